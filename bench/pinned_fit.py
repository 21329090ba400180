"""Fit time of one torvo learner with the process pinned to k cores (a child process per count), for
the benchmarks' one-core versus all-cores lines. Not a benchmark itself (run_all.py runs bench_*.py)."""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

CHILD = r"""
import json, os, sys, time, numpy as np, torvo
k, name, kwargs, folder = int(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3]), sys.argv[4]
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:k]))
x = np.load(folder + "/x.npy"); y = np.load(folder + "/y.npy")
model = getattr(torvo, name)(**kwargs)
start = time.perf_counter(); model.fit(x, y); print(time.perf_counter() - start)
"""


def core_counts():
    total = len(os.sched_getaffinity(0))
    return sorted({1, total})


def print_scaling(workload, name, kwargs, x, y):
    """Prints one SCALING line per core count (1 and all) with the fit time and the speedup over 1.

    A --quick run of the calling benchmark prints nothing: two child processes cost more than its
    workloads."""
    if "--quick" in sys.argv[1:]:
        return
    with tempfile.TemporaryDirectory() as folder:
        np.save(folder + "/x.npy", x)
        np.save(folder + "/y.npy", y)
        times = {}
        for k in core_counts():
            out = subprocess.run([sys.executable, "-c", CHILD, str(k), name, json.dumps(kwargs), folder],
                                 capture_output=True, text=True, check=True)
            times[k] = float(out.stdout.split()[-1])
    for k, seconds in times.items():
        print(f"SCALING workload={workload} cores={k} fit_s={seconds:.4f} speedup={times[1] / seconds:.2f}",
              flush=True)
