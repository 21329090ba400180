"""The streaming learners against river on the same stream in one run: ours fit/predict the whole
matrix, river learns and predicts row by row (learn_one / predict_one). Scores are accuracy on the
rows after the training rows.

    python bench/bench_streaming.py           # HoeffdingTree: 120,000 x 10, 3 classes (100,000 to train);
                                              # AdaptiveRandomForest: 60,000 x 10, 2 classes, the concept
                                              # flipped halfway (50,000 to train), on all cores and on one
    python bench/bench_streaming.py --quick   # a 25th of the rows
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def stream(n, p, k, seed, flip_at=None):
    """Every feature carries the class, with noise growing from column to column; from `flip_at` on
    the concept is reversed."""
    rng = np.random.default_rng(seed)
    y = rng.integers(0, k, n)
    signal = y * 1.0
    if flip_at is not None:
        signal[flip_at:] = (k - 1) - signal[flip_at:]
    x = signal[:, None] + rng.normal(size=(n, p)) * (0.5 + 0.3 * np.arange(p))
    return x, y


def river_fit_predict(model, x, y, xt):
    names = [f"f{j}" for j in range(x.shape[1])]

    def fit():
        for row, label in zip(x.tolist(), y.tolist()):
            model.learn_one(dict(zip(names, row)), label)

    def predict():
        return np.array([model.predict_one(dict(zip(names, row))) for row in xt.tolist()])

    t_fit, _ = timed(fit)
    t_pred, pred = timed(predict)
    return t_fit, t_pred, pred


def report(workload, t_ours, t_peer, s_ours, s_peer):
    print(f"RESULT workload={workload} ours_s={t_ours:.4f} peer_s={t_peer:.4f} ratio={t_ours / t_peer:.4f} "
          f"ours_score={s_ours:.4f} peer_score={s_peer:.4f}", flush=True)


def hoeffding(scale):
    import torvo
    from river import tree

    n_train, n_test = 100_000 // scale, 20_000 // scale
    x, y = stream(n_train + n_test, 10, 3, seed=0)
    x, xt, y, yt = x[:n_train], x[n_train:], y[:n_train], y[n_train:]
    ours = torvo.HoeffdingTree(grace_period=200, max_depth=10)
    t_fit, _ = timed(lambda: ours.fit(x, y))
    t_pred, pred = timed(lambda: ours.predict(xt))
    peer = tree.HoeffdingTreeClassifier(grace_period=200, delta=1e-7, tau=0.01, leaf_prediction="mc", max_depth=10)
    p_fit, p_pred, peer_pred = river_fit_predict(peer, x, y, xt)
    s_ours, s_peer = np.mean(pred == yt), np.mean(peer_pred == yt)
    report(f"hoeffding_fit_{n_train}x10", t_fit, p_fit, s_ours, s_peer)
    report(f"hoeffding_predict_{n_test}x10", t_pred, p_pred, s_ours, s_peer)


ARF_SETTINGS = dict(grace_period=50)

# The forest fit pinned to one core: the thread pool takes its size from the affinity at first use.
ONE_CORE = r"""
import os, sys, time, numpy as np, torvo
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
x = np.load(sys.argv[1] + "/x.npy"); y = np.load(sys.argv[1] + "/y.npy")
m = torvo.AdaptiveRandomForest(grace_period=50)
start = time.perf_counter(); m.fit(x, y); print(time.perf_counter() - start)
"""


def adaptive_forest(scale):
    import torvo
    from river import forest

    n_train, n_test = 50_000 // scale, 10_000 // scale
    x, y = stream(n_train + n_test, 10, 2, seed=1, flip_at=n_train // 2)
    x, xt, y, yt = x[:n_train], x[n_train:], y[:n_train], y[n_train:]
    ours = torvo.AdaptiveRandomForest(**ARF_SETTINGS)
    t_fit, _ = timed(lambda: ours.fit(x, y))
    t_pred, pred = timed(lambda: ours.predict(xt))
    with tempfile.TemporaryDirectory() as folder:
        np.save(folder + "/x.npy", x)
        np.save(folder + "/y.npy", y)
        out = subprocess.run([sys.executable, "-c", ONE_CORE, folder], capture_output=True, text=True, check=True)
        t_one = float(out.stdout.split()[-1])
    peer = forest.ARFClassifier(n_models=10, lambda_value=6, grace_period=50, max_depth=10, leaf_prediction="mc",
                                seed=42)
    p_fit, p_pred, peer_pred = river_fit_predict(peer, x, y, xt)
    s_ours, s_peer = np.mean(pred == yt), np.mean(peer_pred == yt)
    cores = len(os.sched_getaffinity(0))
    report(f"arf_fit_{n_train}x10_{cores}cores", t_fit, p_fit, s_ours, s_peer)
    report(f"arf_fit_{n_train}x10_1core", t_one, p_fit, s_ours, s_peer)
    report(f"arf_predict_{n_test}x10", t_pred, p_pred, s_ours, s_peer)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    scale = 25 if args.quick else 1
    hoeffding(scale)
    import torvo
    if hasattr(torvo, "AdaptiveRandomForest"):
        adaptive_forest(scale)


if __name__ == "__main__":
    main()
