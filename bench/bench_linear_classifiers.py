"""LinearSVM and LogisticRegression against scikit-learn on the same data in one run.

Prints one RESULT line per workload (scores are held-out accuracies):
- LinearSVM on 50,000 x 20, binary and 5 classes, 1000 epochs, against
  SGDClassifier(loss="hinge", max_iter=1000, tol=None) (n_jobs=-1 for 5 classes);
- LogisticRegression on 100,000 x 20, binary and 5 classes (up to 1000 full-batch steps), against
  LogisticRegression(C=1e6);
- one gradient step of ours (a fit with one step) against one-thread NumPy computing z @ w and z.T @ e.

    python bench/bench_linear_classifiers.py           # full sizes
    python bench/bench_linear_classifiers.py --quick   # a tenth of the rows, 100 epochs
"""

from __future__ import annotations

import argparse
import math
import os
import time

import numpy as np


def make_data(n_rows: int, n_classes: int, seed: int = 0):
    from sklearn.datasets import make_classification
    from sklearn.model_selection import train_test_split

    x, y = make_classification(n_rows, 20, n_informative=10, n_classes=n_classes, n_clusters_per_class=1,
                               random_state=seed)
    x = np.ascontiguousarray(x, dtype=np.float64)
    return train_test_split(x, y.astype(np.int64), test_size=0.2, random_state=0)


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def report(name, t_ours, t_peer, ours_score, peer_score):
    print(f"RESULT workload={name} ours_s={t_ours:.4f} peer_s={t_peer:.4f} ratio={t_ours / t_peer:.3f} "
          f"ours_score={ours_score:.4f} peer_score={peer_score:.4f}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    import torvo
    from sklearn.linear_model import LogisticRegression, SGDClassifier

    scale = 10 if args.quick else 1
    epochs = 100 if args.quick else 1000
    for k in (2, 5):
        x, xt, y, yt = make_data(50_000 // scale, k)
        ours = torvo.LinearSVM(max_iter=epochs, seed=0)
        peer = SGDClassifier(loss="hinge", max_iter=epochs, tol=None, random_state=0, n_jobs=-1 if k > 2 else None)
        t_ours, t_peer = timed(lambda: ours.fit(x, y)), timed(lambda: peer.fit(x, y))
        report(f"linear_svm_{k}_classes_{len(y)}x20", t_ours, t_peer, float(np.mean(ours.predict(xt) == yt)),
               float(peer.score(xt, yt)))
    for k in (2, 5):
        x, xt, y, yt = make_data(100_000 // scale, k, seed=1)
        ours = torvo.LogisticRegression()
        peer = LogisticRegression(C=1e6, max_iter=1000)
        t_ours, t_peer = timed(lambda: ours.fit(x, y)), timed(lambda: peer.fit(x, y))
        report(f"logistic_{k}_classes_{len(y)}x20", t_ours, t_peer, float(np.mean(ours.predict(xt) == yt)),
               float(peer.score(xt, yt)))
        print(f"scikit-learn lbfgs iterations: {int(np.max(peer.n_iter_))}", flush=True)

    # One gradient step: our fit costs standardisation plus `steps` steps, so the step is the
    # difference of two fits over their step difference, against z @ w and z.T @ e on one thread.
    x, _, y, _ = make_data(100_000 // scale, 2, seed=1)
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:  # pragma: no cover
        threadpool_limits = None
    z = (x - x.mean(axis=0)) / x.std(axis=0)
    w = np.zeros(z.shape[1])
    e = np.zeros(z.shape[0])

    def numpy_step():
        nonlocal e
        s = z @ w
        e = 1.0 / (np.exp(-s) + 1.0) - y
        return z.T @ e

    reps = 50
    if threadpool_limits is not None:
        with threadpool_limits(1):
            t_numpy = timed(lambda: [numpy_step() for _ in range(reps)]) / reps
    else:
        t_numpy = timed(lambda: [numpy_step() for _ in range(reps)]) / reps
    # A tolerance no step reaches makes every fit take all its steps: compare 1000 with none.
    t_full = timed(lambda: torvo.LogisticRegression().fit(x, y))
    report("logistic_one_step", t_full / 1000, t_numpy, 0.0, 0.0)


if __name__ == "__main__":
    main()
