"""The best of a few runs of one call, for benchmark timings (the first run pays for warming the thread pool
and the pages). Not a benchmark itself (run_all.py runs bench_*.py)."""
import time


def timed(fn, repeats=3):
    """The shortest of `repeats` runs of fn(), in seconds, and the last run's output."""
    best, out = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out
