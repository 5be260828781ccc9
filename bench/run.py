"""Runs every benchmark of this folder, one after the other (``make bench``)."""
import pathlib
import subprocess
import sys


def main():
    folder = pathlib.Path(__file__).resolve().parent
    failed = []
    for script in sorted(folder.glob("*.py")):
        if script.name == "run.py" or script.name.startswith("_"):
            continue
        print(f"== {script.name}", flush=True)
        if subprocess.run([sys.executable, str(script)]).returncode != 0:
            failed.append(script.name)
        print(flush=True)
    if failed:
        print("failed:", ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
