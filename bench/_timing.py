"""What the benchmarks share: timing by the best of several runs, the figure a busy machine
disturbs least. Not a benchmark itself (``run.py`` skips names that start with ``_``)."""
import time


def best_of(repeats, function, *arguments):
    """(fastest time in seconds, value of the last run) of ``repeats`` calls."""
    best, value = float("inf"), None
    for _ in range(repeats):
        started = time.perf_counter()
        value = function(*arguments)
        best = min(best, time.perf_counter() - started)
    return best, value
