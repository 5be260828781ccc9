"""Runs every benchmark of this folder, one after the other (``make bench``). Each runs in
its own process with byte-code writing off, so that no ``__pycache__`` is left in the tree."""
import os
import pathlib
import subprocess
import sys
import time

sys.dont_write_bytecode = True


def main():
    folder = pathlib.Path(__file__).resolve().parent
    environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    failed = []
    started = time.perf_counter()
    print(f"{os.cpu_count()} cores; every ratio is peer time / our time (above 1: we are faster); "
          "best of at least 3 interleaved runs after a warm-up", flush=True)
    for script in sorted(folder.glob("*.py")):
        if script.name == "run.py" or script.name.startswith("_"):
            continue
        print(f"== {script.name}", flush=True)
        begun = time.perf_counter()
        if subprocess.run([sys.executable, "-B", str(script)], env=environment).returncode != 0:
            failed.append(script.name)
        print(f"   ({script.name}: {time.perf_counter() - begun:.0f} s)", flush=True)
        print(flush=True)
    print(f"all benchmarks: {time.perf_counter() - started:.0f} s")
    if failed:
        print("failed:", ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
