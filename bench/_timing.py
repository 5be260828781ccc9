"""What the benchmarks share. Not a benchmark itself (``run.py`` skips names that start with
``_``).

Every comparison goes through :func:`interleaved`: one untimed warm-up round, then at least
three rounds in which each side runs once in turn (ours, peer, ours, peer...), so that a busy
machine slows both alike; the fastest run of each side is kept, the figure load disturbs
least. Nothing is scaled. Every ratio is printed one way, peer time / our time: above 1 means
we are faster.

Thread settings: :func:`per_thread_setting` runs a script again in a child process for each
number of threads, with OpenMP (ours and Open3D's) and OpenCV's pool (ours and cv2's: both
use the same OpenCV library) limited to it; the child calls :func:`apply_thread_limit`.
"""
import concurrent.futures
import os
import pathlib
import subprocess
import sys
import time

sys.dont_write_bytecode = True

REPEATS = 3
CORES = os.cpu_count() or 1
THREADS_VARIABLE = "TERVALON_BENCH_THREADS"

_pool = None


def interleaved(*jobs, repeats=REPEATS, warm_up=1):
    """[(fastest seconds, value of the last run)] of each job, run in turns after
    ``warm_up`` untimed rounds; at least three timed rounds. A job is a callable, or a pair
    (prepare, job) whose untimed ``prepare()`` makes the argument of each ``job`` call (a
    fresh copy for a job that changes its input)."""
    jobs = [job if isinstance(job, tuple) else (None, job) for job in jobs]

    def run(prepare, job):
        argument = prepare() if prepare else None
        started = time.perf_counter()
        value = job(argument) if prepare else job()
        return time.perf_counter() - started, value

    for _ in range(warm_up):
        for job in jobs:
            run(*job)
    best = [float("inf")] * len(jobs)
    values = [None] * len(jobs)
    for _ in range(max(3, repeats)):
        for k, job in enumerate(jobs):
            seconds, values[k] = run(*job)
            best[k] = min(best[k], seconds)
    return list(zip(best, values))


def row(label, ours, peer, peer_name="peer", note="", width=46):
    """One line: both times (seconds) and peer / ours."""
    print(f"  {label:{width}} ours {_ms(ours)}  {peer_name:>16} {_ms(peer)}  peer/ours {peer / ours:6.2f}"
          f"{'   ' + note if note else ''}", flush=True)


def _ms(seconds):
    return f"{seconds * 1000:9.1f} ms"


def pool():
    """A pool of as many threads as cores, made once and kept, as a user of a library that
    releases the interpreter lock (cv2 does) runs a set of images."""
    global _pool
    if _pool is None:
        _pool = concurrent.futures.ThreadPoolExecutor(CORES)
    return _pool


def in_pool(function, *items):
    """``[function(*item) for item in zip(*items)]`` on :func:`pool`."""
    return list(pool().map(function, *items))


def thread_limit():
    """The number of threads a child process runs with, None in the parent."""
    value = os.environ.get(THREADS_VARIABLE)
    return int(value) if value else None


def apply_thread_limit():
    """Limits OpenCV's pool to :func:`thread_limit` (OpenMP reads its variable at start)."""
    threads = thread_limit()
    if threads is not None:
        import cv2
        cv2.setNumThreads(threads)
    return threads


def per_thread_setting(script, settings=(1, CORES)):
    """Runs ``script`` in a child process for each number of threads; False if one failed."""
    ok = True
    for threads in settings:
        environment = dict(os.environ, OMP_NUM_THREADS=str(threads), PYTHONDONTWRITEBYTECODE="1")
        environment[THREADS_VARIABLE] = str(threads)
        print(f" -- {threads} thread{'s' if threads > 1 else ''} (OpenMP and OpenCV's pool, both sides)", flush=True)
        ok &= subprocess.run([sys.executable, "-B", str(pathlib.Path(script).resolve())], env=environment).returncode == 0
    return ok
