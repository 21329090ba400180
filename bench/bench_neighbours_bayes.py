"""KNearestNeighbors and GaussianNB against scikit-learn on the same data in one run.

k-nearest neighbours (k=5): 20,000 x 16 stored rows, 2,000 queries, against KNeighborsClassifier and
KNeighborsRegressor(5, algorithm="brute", n_jobs=-1); the timed part is prediction (fitting stores the
rows). Gaussian naive Bayes: 1,000,000 x 50 with 10 classes, fit and predict. Scores are held-out
accuracy or R²; `agreement` is the share of rows where both predict the same (for regression: within 1e-9).
Every workload runs on all cores and again pinned to one core (the `_1thread` rows).

    python bench/bench_neighbours_bayes.py           # full size
    python bench/bench_neighbours_bayes.py --quick   # a tenth of the rows
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time

import numpy as np


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def report(workload, t_ours, t_peer, s_ours, s_peer, agreement):
    print(f"RESULT workload={workload} ours_s={t_ours:.4f} peer_s={t_peer:.4f} ratio={t_ours / t_peer:.3f} "
          f"ours_score={s_ours:.4f} peer_score={s_peer:.4f} agreement={agreement:.5f}", flush=True)


def r2(y, pred):
    return 1.0 - np.sum((y - pred) ** 2) / np.sum((y - y.mean()) ** 2)


def neighbours(scale, n_jobs, suffix):
    import torvo
    from sklearn.neighbors import KNeighborsClassifier, KNeighborsRegressor

    rng = np.random.default_rng(0)
    n, p, q = 20_000 // scale, 16, 2_000 // scale
    x = rng.normal(size=(n + q, p))
    y_cls = (x[:, 0] + x[:, 1] * x[:, 2] > 0).astype(np.int64)
    y_reg = np.sin(x[:, 0]) + x[:, 1] * x[:, 2]
    xs, xq = x[:n], x[n:]
    for kind, y, peer_cls in (("classif", y_cls, KNeighborsClassifier), ("regress", y_reg, KNeighborsRegressor)):
        ours = torvo.KNearestNeighbors(5)
        ours.fit(xs, y[:n])
        peer = peer_cls(5, algorithm="brute", n_jobs=n_jobs).fit(xs, y[:n])
        t_ours, p_ours = timed(lambda: ours.predict(xq))
        t_peer, p_peer = timed(lambda: peer.predict(xq))
        if kind == "classif":
            scores = np.mean(p_ours == y[n:]), np.mean(p_peer == y[n:])
            agreement = np.mean(p_ours == p_peer)
        else:
            scores = r2(y[n:], p_ours), r2(y[n:], p_peer)
            agreement = np.mean(np.abs(p_ours - p_peer) <= 1e-9)
        report(f"knn_{kind}_predict_{n}x{p}_q{q}{suffix}", t_ours, t_peer, *scores, agreement)


def naive_bayes(scale, suffix):
    import torvo
    from sklearn.naive_bayes import GaussianNB

    rng = np.random.default_rng(1)
    n, p, k = 1_000_000 // scale, 50, 10
    centres = rng.normal(size=(k, p))
    y = rng.integers(0, k, size=n)
    x = centres[y] + rng.normal(scale=2.5, size=(n, p))
    split = int(n * 0.8)
    ours, peer = torvo.GaussianNB(), GaussianNB()
    t_ours, _ = timed(lambda: ours.fit(x[:split], y[:split]))
    t_peer, _ = timed(lambda: peer.fit(x[:split], y[:split]))
    xt, yt = x[split:], y[split:]
    p_ours, p_peer = ours.predict(xt), peer.predict(xt)
    scores = np.mean(p_ours == yt), np.mean(p_peer == yt)
    agreement = np.mean(p_ours == p_peer)
    report(f"gaussian_nb_fit_{split}x{p}_c{k}{suffix}", t_ours, t_peer, *scores, agreement)
    t_ours, _ = timed(lambda: ours.predict(xt))
    t_peer, _ = timed(lambda: peer.predict(xt))
    report(f"gaussian_nb_predict_{n - split}x{p}_c{k}{suffix}", t_ours, t_peer, *scores, agreement)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--one-thread", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    scale = 10 if args.quick else 1
    if args.one_thread:
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        from threadpoolctl import threadpool_limits

        with threadpool_limits(1):
            neighbours(scale, 1, "_1thread")
            naive_bayes(scale, "_1thread")
        return
    neighbours(scale, -1, "")
    naive_bayes(scale, "")
    # Pinned before torvo's pool and the BLAS threads start: a fresh process.
    again = [sys.executable, __file__, "--one-thread"] + (["--quick"] if args.quick else [])
    subprocess.run(again, check=True)


if __name__ == "__main__":
    main()
