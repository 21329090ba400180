"""Stacking against scikit-learn's StackingClassifier / StackingRegressor, same bases, same meta
learner, five folds; both sides train each base six times (five folds and the refit).

Classification: random forest and Gaussian naive Bayes under logistic regression (accuracy %).
Regression: random forest and ridge under linear regression (R^2). 80/20 split, one run each; prints
RESULT lines for fit and predict.

    python bench/bench_stacking.py           # 50,000 rows x 20
    python bench/bench_stacking.py --quick   # 5,000 rows
"""
import argparse
import os
import time

import numpy as np

import torvo

N_FEATURES = 20


def make_data(kind, n_rows):
    from sklearn.datasets import make_classification, make_regression
    from sklearn.model_selection import train_test_split

    if kind == "classif":
        x, y = make_classification(n_rows, N_FEATURES, random_state=0)
        y = y.astype(np.int64)
    else:
        x, y = make_regression(n_rows, N_FEATURES, n_informative=10, noise=10.0, random_state=0)
    return train_test_split(np.ascontiguousarray(x), y, test_size=0.2, random_state=0)


def models(kind):
    from sklearn.ensemble import (RandomForestClassifier, RandomForestRegressor, StackingClassifier,
                                  StackingRegressor)
    from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge
    from sklearn.naive_bayes import GaussianNB

    if kind == "classif":
        ours = torvo.Stacking(["random_forest", "gaussian_nb"])
        peer = StackingClassifier([("rf", RandomForestClassifier(n_jobs=-1)), ("nb", GaussianNB())],
                                  final_estimator=LogisticRegression(), cv=5)
    else:
        ours = torvo.Stacking(["random_forest", "ridge"], meta="linear_regression")
        peer = StackingRegressor([("rf", RandomForestRegressor(n_jobs=-1)), ("ridge", Ridge())],
                                 final_estimator=LinearRegression(), cv=5)
    return ours, peer


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def score(kind, y_true, y_pred):
    from sklearn.metrics import accuracy_score, r2_score

    if kind == "classif":
        return 100.0 * accuracy_score(y_true, np.asarray(y_pred).astype(np.int64))
    return r2_score(y_true, y_pred)


def report(name, ours_s, peer_s, ours_score, peer_score):
    print(f"RESULT workload={name} ours_s={ours_s:.4f} peer_s={peer_s:.4f} ratio={ours_s / peer_s:.3f} "
          f"ours_score={ours_score:.4f} peer_score={peer_score:.4f}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="5,000 rows")
    args = parser.parse_args()
    n_rows = 5_000 if args.quick else 50_000
    print(f"# {n_rows} rows x {N_FEATURES} columns, 5 folds, {len(os.sched_getaffinity(0))} cores, "
          f"load {os.getloadavg()[0]:.1f}; classification score = accuracy %, regression = R^2")
    for kind in ("classif", "regress"):
        x_train, x_test, y_train, y_test = make_data(kind, n_rows)
        ours, peer = models(kind)
        ours_fit, _ = timed(lambda: ours.fit(x_train, y_train))
        peer_fit, _ = timed(lambda: peer.fit(x_train, y_train))
        ours_pred_s, ours_pred = timed(lambda: ours.predict(x_test))
        peer_pred_s, peer_pred = timed(lambda: peer.predict(x_test))
        ours_score, peer_score = score(kind, y_test, ours_pred), score(kind, y_test, peer_pred)
        report(f"stacking_{kind}_fit", ours_fit, peer_fit, ours_score, peer_score)
        report(f"stacking_{kind}_predict", ours_pred_s, peer_pred_s, ours_score, peer_score)


if __name__ == "__main__":
    main()
