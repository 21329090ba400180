"""DecisionTree(max_depth=10) against scikit-learn's DecisionTreeClassifier/Regressor(max_depth=10):
fit and predict times on the same data in one run, with held-out accuracy (classification) and R^2
(regression).

Usage: python bench/bench_decision_tree.py [--quick] [--rows N] [--predict-rows N]
--rows sets the rows made (default 100,000; a fifth held out): --rows 1250000 trains on 1,000,000.
With --predict-rows, prediction runs on N held-out rows of the same data (N + the rows made).
"""
import argparse

import numpy as np
from sklearn.datasets import make_classification, make_regression
from sklearn.metrics import accuracy_score, r2_score
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import torvo
from best_of import timed


def report(workload, ours_s, peer_s, ours_score, peer_score):
    print(f"RESULT workload={workload} ours_s={ours_s:.4f} peer_s={peer_s:.4f} ratio={ours_s / peer_s:.3f} "
          f"ours_score={ours_score:.4f} peer_score={peer_score:.4f}", flush=True)


def run(name, x, y, peer_cls, score, repeats, test_size=0.2):
    x_tr, x_te, y_tr, y_te = train_test_split(x, y, test_size=test_size, random_state=0)
    ours, peer = torvo.DecisionTree(max_depth=10), peer_cls(max_depth=10, random_state=0)
    ours_fit, _ = timed(lambda: ours.fit(x_tr, y_tr), repeats)
    peer_fit, _ = timed(lambda: peer.fit(x_tr, y_tr), repeats)
    ours_pred_s, ours_pred = timed(lambda: ours.predict(x_te), repeats * 3)
    peer_pred_s, peer_pred = timed(lambda: peer.predict(x_te), repeats * 3)
    ours_score, peer_score = score(y_te, ours_pred), score(y_te, peer_pred)
    report(f"{name}_fit", ours_fit, peer_fit, ours_score, peer_score)
    report(f"{name}_predict", ours_pred_s, peer_pred_s, ours_score, peer_score)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rows", type=int, default=0, help="rows made (default 100,000; 10,000 quick)")
    parser.add_argument("--predict-rows", type=int, default=0, help="predict on this many held-out rows")
    args = parser.parse_args()
    n = args.rows or (10_000 if args.quick else 100_000)
    repeats = 3 if args.quick else (1 if n > 300_000 else 2)
    # Without --predict-rows a fifth of the n rows is held out; with it, n rows train and N predict.
    total, test_size = (n, 0.2) if not args.predict_rows else (n + args.predict_rows, args.predict_rows)
    x, y = make_classification(total, 20, random_state=0)
    run("classif", np.ascontiguousarray(x, dtype=np.float64), y.astype(np.int64), DecisionTreeClassifier,
        accuracy_score, repeats, test_size)
    xr, yr = make_regression(total, 20, n_informative=10, noise=10.0, random_state=0)
    run("regress", np.ascontiguousarray(xr, dtype=np.float64), yr.astype(np.float64), DecisionTreeRegressor,
        r2_score, repeats, test_size)


if __name__ == "__main__":
    main()
