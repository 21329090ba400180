"""Fit time of a torvo booster and of its peer on one core and on all cores, on the same data, for the
boosters' one-core and all-core ratio lines. Not a benchmark itself (run_all.py runs bench_*.py).

Each timing runs in a child process pinned to the core count (the peer also told that many
threads, with OMP_WAIT_POLICY=PASSIVE so idle OpenMP threads do not spin), and takes the best of
`repeat` fits. The one-minute load average before each timing goes next to it: other work on the
machine slows the all-core figures most."""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
from sklearn.datasets import make_friedman1

CHILD = r"""
import importlib, json, os, sys, time, numpy as np
cores, spec, folder = int(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3]
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:cores]))
x = np.load(folder + "/x.npy"); y = np.load(folder + "/y.npy")
if spec["side"] == "ours":
    import torvo
    make = lambda: getattr(torvo, spec["cls"])(**spec["kwargs"])
else:
    module, name = spec["cls"].rsplit(".", 1)
    cls = getattr(importlib.import_module(module), name)
    make = lambda: cls(**spec["kwargs"], **{spec["threads_key"]: cores})
best = float("inf")
for _ in range(spec["repeat"]):
    model = make()
    start = time.perf_counter(); model.fit(x, y); best = min(best, time.perf_counter() - start)
print(best)
"""

ALL = len(os.sched_getaffinity(0))


def friedman(rows=200_000, cols=50):
    return make_friedman1(rows, cols, noise=1.0, random_state=0)


def _fit_seconds(cores, spec, folder, torvo_path=None, passive=True):
    env = dict(os.environ, OMP_WAIT_POLICY="PASSIVE")
    if not passive:
        env.pop("OMP_WAIT_POLICY")
    if torvo_path:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (os.path.abspath(torvo_path), env.get("PYTHONPATH")) if p)
    out = subprocess.run([sys.executable, "-c", CHILD, str(cores), json.dumps(spec), folder], capture_output=True,
                         text=True, check=True, env=env)
    return float(out.stdout.split()[-1])


def print_core_ratios(workload, ours, peer, x, y, before=None, repeat=3, passive_peer=True):
    """Prints one CORES line per build and core count (1 and all): our best fit, the peer's, their
    ratio and the load average before and after our timing; then each build's speed-up from one core
    to all.

    `ours` is (torvo class name, keyword arguments); `peer` is (module.Class, keyword arguments, the
    keyword that sets its thread count); `before`, when given, a folder holding another torvo install
    (as the benchmarks' --before option) whose fits are timed too, right after this build's. Returns the
    best seconds by (build label, cores), the peer's under ("peer", cores)."""
    builds = [("after", None)] + ([("before", before)] if before else [])
    with tempfile.TemporaryDirectory() as folder:
        np.save(folder + "/x.npy", x)
        np.save(folder + "/y.npy", y)
        ours_s = {}
        for cores in sorted({1, ALL}):
            peer_s = _fit_seconds(cores, {"side": "peer", "cls": peer[0], "kwargs": peer[1], "threads_key": peer[2],
                                          "repeat": repeat}, folder, passive=passive_peer)
            ours_s["peer", cores] = peer_s
            for label, path in builds:
                load = os.getloadavg()[0]
                spec = {"side": "ours", "cls": ours[0], "kwargs": ours[1], "repeat": repeat}
                ours_s[label, cores] = seconds = _fit_seconds(cores, spec, folder, path)
                print(f"CORES workload={workload}_{label} cores={cores} ours_s={seconds:.4f} peer_s={peer_s:.4f} "
                      f"ratio={seconds / peer_s:.3f} load={load:.2f}/{os.getloadavg()[0]:.2f}", flush=True)
    for label, _ in builds:
        print(f"CORES workload={workload}_{label} fit_speedup_1_to_{ALL}={ours_s[label, 1] / ours_s[label, ALL]:.2f}",
              flush=True)
    return ours_s
