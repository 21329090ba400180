"""MondrianForest against scikit-learn's RandomForestClassifier (the batch peer, one core and all cores)
and river's AMFClassifier (the streaming peer), on the same data in one run, with the peak memory of
each fit (a fresh child process each); then save and load of a 500-row forest against joblib on a
scikit-learn forest, per node. Scores are held-out accuracy.

    python bench/bench_mondrian.py           # make_classification(25,000 x 10), 20,000 rows to train
    python bench/bench_mondrian.py --quick   # a 40th of the rows (river on the same 500)
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
from best_of import timed
from save_load_per_node import compare_with_joblib

ONE_CORE = r"""
import os, sys, time
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})  # before the pool starts
import numpy as np, torvo
x = np.load(sys.argv[1] + "/x.npy"); y = np.load(sys.argv[1] + "/y.npy")
m = torvo.MondrianForest(n_trees=10)
best = float("inf")
for _ in range(3):
    start = time.perf_counter(); m.fit(x, y); best = min(best, time.perf_counter() - start)
print(best)
"""

# One fit in a fresh process: its time, the resident size before it and the peak (VmHWM) during it.
# The peak is restarted at the loaded data (clear_refs 5), so it measures the fit, not the loading.
MEMORY_CHILD = r"""
import json, sys, time
import numpy as np
lib, folder, rows = sys.argv[1], sys.argv[2], int(sys.argv[3])
x = np.load(folder + "/x.npy")[:rows]; y = np.load(folder + "/y.npy")[:rows]
if lib == "ours":
    import torvo
    model = torvo.MondrianForest(n_trees=10)
    fit = lambda: model.fit(x, y)
elif lib == "sklearn":
    from sklearn.ensemble import RandomForestClassifier
    model = RandomForestClassifier(n_estimators=10, n_jobs=-1, random_state=0)
    fit = lambda: model.fit(x, y)
else:
    from river import forest
    model = forest.AMFClassifier(n_estimators=10, seed=42)
    names = [f"f{j}" for j in range(x.shape[1])]
    rows_as_dicts = [dict(zip(names, r)) for r in x.tolist()]
    labels = y.tolist()
    def fit():
        for row, label in zip(rows_as_dicts, labels):
            model.learn_one(row, label)

def kb(field):
    return next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith(field + ":"))

with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = kb("VmRSS")
start = time.perf_counter()
fit()
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "before_mb": before / 1024, "peak_mb": kb("VmHWM") / 1024}))
"""


def report(workload, t_ours, t_peer, s_ours, s_peer, peer):
    print(f"RESULT workload={workload} ours_s={t_ours:.4f} peer_s={t_peer:.4f} ratio={t_ours / t_peer:.4f} "
          f"ours_score={s_ours:.4f} peer_score={s_peer:.4f} peer={peer}", flush=True)


def memory_child(lib, folder, rows):
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, lib, folder, str(rows)], capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def print_memory(workload, rows, ours, peer, name):
    print(f"MEMORY workload={workload} rows={rows} ours_mb={ours['peak_mb'] - ours['before_mb']:.1f} "
          f"peer_mb={peer['peak_mb'] - peer['before_mb']:.1f} ours_peak_mb={ours['peak_mb']:.1f} "
          f"peer_peak_mb={peer['peak_mb']:.1f} peer={name}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    import torvo
    from sklearn.datasets import make_classification
    from sklearn.ensemble import RandomForestClassifier

    scale = 40 if args.quick else 1
    n = 25_000 // scale
    x, y = make_classification(n, 10, n_informative=5, random_state=0)
    split = n * 4 // 5
    xt, yt, x, y = x[split:], y[split:], x[:split], y[:split]
    ours = torvo.MondrianForest(n_trees=10)
    t_fit, _ = timed(lambda: ours.fit(x, y))
    s_ours = np.mean(ours.predict(xt) == yt)
    folder_holder = tempfile.TemporaryDirectory()
    folder = folder_holder.name
    np.save(folder + "/x.npy", x)
    np.save(folder + "/y.npy", y)
    out = subprocess.run([sys.executable, "-c", ONE_CORE, folder], capture_output=True, text=True, check=True)
    t_one = float(out.stdout.split()[-1])
    for jobs, t in ((1, t_one), (-1, t_fit)):
        rf = RandomForestClassifier(n_estimators=10, n_jobs=jobs, random_state=0)
        t_rf, _ = timed(lambda: rf.fit(x, y))
        report(f"mondrian_fit_{split}x10_jobs{jobs}", t, t_rf, s_ours, np.mean(rf.predict(xt) == yt), "sklearn")
    # Each memory figure takes a child process; a quick run keeps only river's, which also times its fit.
    ours_memory = None if args.quick else memory_child("ours", folder, split)
    if ours_memory is not None:
        print_memory(f"mondrian_fit_{split}x10", split, ours_memory, memory_child("sklearn", folder, split),
                     "sklearn")
    try:
        from river import forest
        n_river = 500 if args.quick else split
        # river's fit runs once, in its memory child: its time is that child's.
        river_memory = memory_child("river", folder, n_river)
        amf = forest.AMFClassifier(n_estimators=10, seed=42)
        names = [f"f{j}" for j in range(10)]
        for row, label in zip(x[:n_river].tolist(), y[:n_river].tolist()):
            amf.learn_one(dict(zip(names, row)), label)
        s_river = np.mean(np.array([amf.predict_one(dict(zip(names, r))) for r in xt.tolist()]) == yt)
        sub = torvo.MondrianForest(n_trees=10)
        t_sub, _ = timed(lambda: sub.fit(x[:n_river], y[:n_river]))
        report(f"mondrian_fit_{n_river}x10_river", t_sub, river_memory["seconds"], np.mean(sub.predict(xt) == yt),
               s_river, "river")
        if not args.quick:
            sub_memory = ours_memory if n_river == split else memory_child("ours", folder, n_river)
            print_memory(f"mondrian_fit_{n_river}x10", n_river, sub_memory, river_memory, "river")
    except ImportError:
        pass
    folder_holder.cleanup()
    # Save and load of a 500-row forest against joblib.
    small = torvo.MondrianForest(n_trees=10)
    small.fit(x[:500], y[:500])
    rf = RandomForestClassifier(n_estimators=10, random_state=0).fit(x[:500], y[:500])
    compare_with_joblib("mondrian_500x10", small, lambda path: torvo.MondrianForest.load(path, True), '"kind"', rf,
                        500)

if __name__ == "__main__":
    main()
