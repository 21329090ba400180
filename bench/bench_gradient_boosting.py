"""GradientBoosting against scikit-learn's GradientBoostingRegressor/Classifier.

Same data, same settings (rounds, depth 3, learning rate 0.1, all rows per round), one run.
Prints one RESULT line per workload: fit time, then predict time, with held-out
R^2 (regression) or accuracy (classification) as the scores.

    python bench/bench_gradient_boosting.py            # 50,000 x 20, 100 rounds
    python bench/bench_gradient_boosting.py --quick    # 2,000 x 20, 20 rounds

Workloads: continuous regression, binary and 5-class data; the same kind rounded to 16 levels per
feature (tied values); and scikit-learn's digits (1,797 x 64 pixel counts, 10 classes, every size).
"""

import argparse
import time

import numpy as np
from sklearn.datasets import load_digits, make_classification, make_regression
from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor
from sklearn.metrics import accuracy_score, r2_score

import torvo


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def datasets(n_rows, n_test):
    total = n_rows + n_test
    x, y = make_regression(n_samples=total, n_features=20, n_informative=10, noise=10.0, random_state=0)
    yield "regression", x, y, False
    x, y = make_classification(n_samples=total, n_features=20, n_informative=10, random_state=0)
    yield "binary", x, y.astype(np.int64), True
    x, y = make_classification(n_samples=total, n_features=20, n_informative=10, n_classes=5,
                               n_clusters_per_class=1, random_state=0)
    yield "multiclass5", x, y.astype(np.int64), True
    # Tied values: every feature rounded to 16 levels, and the digits' pixel counts (0..16).
    x, y = make_regression(n_samples=total, n_features=20, n_informative=10, noise=10.0, random_state=1)
    yield "rounded16_regression", rounded(x, 16), y, False
    x, y = make_classification(n_samples=total, n_features=20, n_informative=10, random_state=1)
    yield "rounded16_binary", rounded(x, 16), y.astype(np.int64), True


def rounded(x, levels):
    lo, hi = x.min(axis=0), x.max(axis=0)
    return np.round((x - lo) / (hi - lo) * (levels - 1))


def digits_split():
    """scikit-learn's digits (1,797 x 64, 10 classes): the first 1,500 rows train, the rest test."""
    x, y = load_digits(return_X_y=True)
    return x[:1500], x[1500:], y[:1500].astype(np.int64), y[1500:].astype(np.int64)


def report(name, ours_s, peer_s, ours_score, peer_score):
    print(f"RESULT workload={name} ours_s={ours_s:.4f} peer_s={peer_s:.4f} ratio={ours_s / peer_s:.3f} "
          f"ours_score={ours_score:.5f} peer_score={peer_score:.5f}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="2,000 rows and 20 rounds")
    args = parser.parse_args()
    n_rows, rounds = (2_000, 20) if args.quick else (50_000, 100)
    n_test = n_rows // 5

    splits = []
    for name, x, y, is_classif in datasets(n_rows, n_test):
        splits.append((name, x[:n_rows], x[n_rows:], y[:n_rows], y[n_rows:], is_classif))
    splits.append(("digits", *digits_split(), True))
    for name, x_train, x_test, y_train, y_test, is_classif in splits:
        x_train = np.ascontiguousarray(x_train, dtype=np.float64)
        x_test = np.ascontiguousarray(x_test, dtype=np.float64)
        ours = torvo.GradientBoosting(n_estimators=rounds, learning_rate=0.1, max_depth=3, seed=0)
        peer_cls = GradientBoostingClassifier if is_classif else GradientBoostingRegressor
        peer = peer_cls(n_estimators=rounds, learning_rate=0.1, max_depth=3, subsample=1.0,
                        random_state=0)

        ours_fit, _ = timed(lambda: ours.fit(x_train, y_train))
        peer_fit, _ = timed(lambda: peer.fit(x_train, y_train))
        ours_pred_s, ours_pred = timed(lambda: ours.predict(x_test))
        peer_pred_s, peer_pred = timed(lambda: peer.predict(x_test))
        if is_classif:
            ours_score = accuracy_score(y_test, ours_pred.astype(np.int64))
            peer_score = accuracy_score(y_test, peer_pred)
        else:
            ours_score = r2_score(y_test, ours_pred)
            peer_score = r2_score(y_test, peer_pred)
        report(f"{name}_fit", ours_fit, peer_fit, ours_score, peer_score)
        report(f"{name}_predict", ours_pred_s, peer_pred_s, ours_score, peer_score)


if __name__ == "__main__":
    main()
