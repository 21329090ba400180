"""MondrianForest against scikit-learn's RandomForestClassifier (the batch peer, one core and all cores)
and river's AMFClassifier (the streaming peer), on the same data in one run; then save and load of a
500-row forest against joblib on a scikit-learn forest. Scores are held-out accuracy.

    python bench/bench_mondrian.py           # make_classification(25,000 x 10), 20,000 rows to train
    python bench/bench_mondrian.py --quick   # a tenth of the rows, river on 500 rows
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

ONE_CORE = r"""
import os, sys, time, numpy as np, torvo
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
x = np.load(sys.argv[1] + "/x.npy"); y = np.load(sys.argv[1] + "/y.npy")
m = torvo.MondrianForest(n_trees=10)
start = time.perf_counter(); m.fit(x, y); print(time.perf_counter() - start)
"""


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def report(workload, t_ours, t_peer, s_ours, s_peer, peer):
    print(f"RESULT workload={workload} ours_s={t_ours:.4f} peer_s={t_peer:.4f} ratio={t_ours / t_peer:.4f} "
          f"ours_score={s_ours:.4f} peer_score={s_peer:.4f} peer={peer}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    import joblib
    import torvo
    from sklearn.datasets import make_classification
    from sklearn.ensemble import RandomForestClassifier

    scale = 10 if args.quick else 1
    n = 25_000 // scale
    x, y = make_classification(n, 10, n_informative=5, random_state=0)
    split = n * 4 // 5
    xt, yt, x, y = x[split:], y[split:], x[:split], y[:split]
    ours = torvo.MondrianForest(n_trees=10)
    t_fit, _ = timed(lambda: ours.fit(x, y))
    s_ours = np.mean(ours.predict(xt) == yt)
    with tempfile.TemporaryDirectory() as folder:
        np.save(folder + "/x.npy", x)
        np.save(folder + "/y.npy", y)
        out = subprocess.run([sys.executable, "-c", ONE_CORE, folder], capture_output=True, text=True, check=True)
        t_one = float(out.stdout.split()[-1])
    for jobs, t in ((1, t_one), (-1, t_fit)):
        rf = RandomForestClassifier(n_estimators=10, n_jobs=jobs, random_state=0)
        t_rf, _ = timed(lambda: rf.fit(x, y))
        report(f"mondrian_fit_{split}x10_jobs{jobs}", t, t_rf, s_ours, np.mean(rf.predict(xt) == yt), "sklearn")
    try:
        from river import forest
        n_river = 500 if args.quick else split
        amf = forest.AMFClassifier(n_estimators=10, seed=42)
        names = [f"f{j}" for j in range(10)]

        def river_fit():
            for row, label in zip(x[:n_river].tolist(), y[:n_river].tolist()):
                amf.learn_one(dict(zip(names, row)), label)

        t_river, _ = timed(river_fit)
        s_river = np.mean(np.array([amf.predict_one(dict(zip(names, r))) for r in xt.tolist()]) == yt)
        sub = torvo.MondrianForest(n_trees=10)
        t_sub, _ = timed(lambda: sub.fit(x[:n_river], y[:n_river]))
        report(f"mondrian_fit_{n_river}x10_river", t_sub, t_river, np.mean(sub.predict(xt) == yt), s_river, "river")
    except ImportError:
        pass
    # Save and load of a 500-row forest against joblib.
    small = torvo.MondrianForest(n_trees=10)
    small.fit(x[:500], y[:500])
    rf = RandomForestClassifier(n_estimators=10, random_state=0).fit(x[:500], y[:500])
    with tempfile.TemporaryDirectory() as folder:
        path, peer_path = folder + "/m.json", folder + "/rf.joblib"
        t_save, _ = timed(lambda: small.save(path))
        t_load, _ = timed(lambda: torvo.MondrianForest.load(path, True))
        p_save, _ = timed(lambda: joblib.dump(rf, peer_path))
        p_load, _ = timed(lambda: joblib.load(peer_path))
        size = os.path.getsize(path)
        print(f"# file {size / 1e6:.1f} MB ({size / 500:.0f} bytes per training row), save {size / 1e6 / t_save:.0f} "
              f"MB/s, load {size / 1e6 / t_load:.0f} MB/s; joblib file {os.path.getsize(peer_path) / 1e6:.2f} MB",
              flush=True)
        report("mondrian_save_500x10", t_save, p_save, 0, 0, "joblib")
        report("mondrian_load_500x10", t_load, p_load, 0, 0, "joblib")


if __name__ == "__main__":
    main()
