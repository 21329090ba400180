"""Fit time of a torvo booster and of its peer on one core and on all cores, on the same data, for the
boosters' one-core and all-core ratio lines. Not a benchmark itself (run_all.py runs bench_*.py).

print_core_ratios runs each timing in a child process pinned to the core count (the peer also told that
many threads, with OMP_WAIT_POLICY=PASSIVE so idle OpenMP threads do not spin unless told otherwise), and
takes the best of `repeat` fits. The one-minute load average before each timing goes next to it: other
work on the machine slows the all-core figures most. print_narrow_table measures as users run a fit
(users_protocol.py)."""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
from sklearn.datasets import make_friedman1

from users_protocol import BOOSTERS, NARROW_SHAPES, measure, summarize, verdict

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


def print_narrow_table(booster, quick, before=None, processes=4, cpu=None):
    """The boosters' narrow table: friedman1 at each NARROW_SHAPES size, regression and binary, timed by
    users_protocol (normal scheduling, no environment settings, the peer at its defaults; the median of
    `processes` processes of the best of 3 fits after a warm one); `quick` times 20,000 x 10 regression
    in one process of one fit. Prints CORES lines per shape, build and core count (with the CPU seconds
    per fit and the kernel's part), then one NARROW table with a CPU column beside each time.

    `booster` is "xgboost" or "lightgbm"; `before`, when given, a folder holding another torvo install
    timed in the same rounds."""
    shapes = [(20_000, 10, "regression")] if quick else [
        (r, c, kind) for kind in ("regression", "binary") for r, c in NARROW_SHAPES]
    builds = ["after"] + (["before"] if before else [])
    table = {}
    for rows, cols, kind in shapes:
        records = measure(booster, rows, cols, kind, before=before, processes=1 if quick else processes,
                          repeat=1 if quick else 3, cpu=cpu, raw=False)
        table[rows, cols, kind] = s = summarize(records)
        workload = f"narrow_{kind}_{rows}x{cols}"
        for cores in sorted({1, ALL}):
            peer = s["peer", cores]
            for label in builds:
                ours = s[label, cores]
                print(f"CORES workload={workload}_{label} cores={cores} ours_s={ours['s']:.4f} peer_s={peer['s']:.4f} "
                      f"ratio={ours['s'] / peer['s']:.3f} ours_cpu_s={ours['cpu_s']:.3f} ours_sys_s={ours['sys_s']:.3f} "
                      f"peer_cpu_s={peer['cpu_s']:.3f} peer_sys_s={peer['sys_s']:.3f} "
                      f"slowest_s={ours['slowest_s']:.4f} load={ours['load']:.2f} others_busy={ours['others']:.2f} "
                      f"processes={ours['processes']}", flush=True)
        for label in builds:
            print(f"CORES workload={workload}_{label} fit_speedup_1_to_{ALL}="
                  f"{s[label, 1]['s'] / s[label, ALL]['s']:.2f} peer_speedup={s['peer', 1]['s'] / s['peer', ALL]['s']:.2f}",
                  flush=True)
    title = BOOSTERS[booster]["title"]
    print(f"NARROW table: torvo.{title} against {booster} (seconds: median of the processes' best fits; CPU: seconds "
          f"per fit, the kernel's part in brackets; slowest: the slowest {ALL}-core process / the median one-core fit; "
          f"load now {os.getloadavg()[0]:.2f})")
    print("NARROW " + " | ".join(["fit", "cores"] + [f"{b} s | {b} CPU s" for b in builds] + ["peer s | peer CPU s"]
                                 + [f"{b} / peer" for b in builds] + [f"{b} slowest" for b in builds]))
    for (rows, cols, kind), s in table.items():
        for cores in sorted({ALL, 1}, reverse=True):
            cells = []
            for side in builds + ["peer"]:
                cells += [f"{s[side, cores]['s']:.3f}", f"{s[side, cores]['cpu_s']:.2f} ({s[side, cores]['sys_s']:.2f})"]
            cells += [f"{s[b, cores]['s'] / s['peer', cores]['s']:.2f}" for b in builds]
            cells += [verdict(s[b, ALL]['slowest_s'], s[b, 1]['s']) if cores == ALL else "" for b in builds]
            print("NARROW " + " | ".join([f"{kind} {rows:,} x {cols}", str(cores)] + cells))
