"""EBM against interpret's explainable boosting machines set to the same algorithm (one-feature trees
cycled over the features, 100 rounds, learning rate 0.01, no interactions, bagging, greedy rounds,
smoothing or early stopping, one job), on the same data in one run. Scores: held-out RMSE (regression)
and AUC (binary classification).

    python bench/bench_ebm.py           # 20,000 x 10 regression, 100,000 x 10 binary
    python bench/bench_ebm.py --quick   # a tenth of the rows
"""

from __future__ import annotations

import argparse
import time

import numpy as np

N_ROUNDS, LEARNING_RATE = 100, 0.01


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def peer(kind):
    from interpret.glassbox import ExplainableBoostingClassifier, ExplainableBoostingRegressor

    cls = ExplainableBoostingRegressor if kind == "regress" else ExplainableBoostingClassifier
    return cls(interactions=0, outer_bags=1, max_rounds=N_ROUNDS, learning_rate=LEARNING_RATE, greedy_ratio=0,
               smoothing_rounds=0, n_jobs=1, early_stopping_rounds=0, validation_size=0)


def data(kind, n):
    from sklearn.datasets import make_classification, make_regression
    from sklearn.model_selection import train_test_split

    if kind == "regress":
        x, y = make_regression(n, 10, n_informative=6, noise=5.0, random_state=0)
    else:
        x, y = make_classification(n, 10, n_informative=6, random_state=0)
        y = y.astype(np.int64)
    return train_test_split(np.ascontiguousarray(x, dtype=np.float64), y, test_size=0.2, random_state=0)


def score(kind, y_true, ours_or_peer, x):
    from sklearn.metrics import roc_auc_score

    if kind == "regress":
        return float(np.sqrt(np.mean((ours_or_peer.predict(x) - y_true) ** 2)))
    return float(roc_auc_score(y_true, ours_or_peer.predict_proba(x)[:, 1]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    import torvo

    scale = 10 if args.quick else 1
    for kind, n in (("regress", 20_000 // scale), ("classif", 100_000 // scale)):
        x_train, x_test, y_train, y_test = data(kind, n)
        ours = torvo.EBM(n_rounds=N_ROUNDS, learning_rate=LEARNING_RATE, max_depth=3, seed=0)
        other = peer(kind)
        ours_fit, _ = timed(lambda: ours.fit(x_train, y_train))
        peer_fit, _ = timed(lambda: other.fit(x_train, y_train))
        ours_score, peer_score = score(kind, y_test, ours, x_test), score(kind, y_test, other, x_test)
        label = "rmse" if kind == "regress" else "auc"
        print(f"RESULT workload=ebm_{kind}_fit ours_s={ours_fit:.4f} peer_s={peer_fit:.4f} "
              f"ratio={ours_fit / peer_fit:.3f} ours_score={ours_score:.4f} peer_score={peer_score:.4f} "
              f"score={label}", flush=True)
        x_pred = np.ascontiguousarray(np.resize(x_test, (100_000 // scale, x_test.shape[1])))
        ours_pred, _ = timed(lambda: ours.predict(x_pred))
        peer_pred, _ = timed(lambda: other.predict(x_pred))
        print(f"RESULT workload=ebm_{kind}_predict ours_s={ours_pred:.4f} peer_s={peer_pred:.4f} "
              f"ratio={ours_pred / peer_pred:.3f} ours_score={ours_score:.4f} peer_score={peer_score:.4f} "
              f"score={label}", flush=True)


if __name__ == "__main__":
    main()
