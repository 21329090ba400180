"""CalibratedClassifier against the same scheme in scikit-learn: the base fitted on 70 % of the
training rows, CalibratedClassifierCV over the frozen base on the other 30 %, and the base refitted on
all training rows (the calibrators fitted on the first base are applied to the refit one).

Workloads: a random forest with isotonic calibration, and Gaussian naive Bayes with Platt / sigmoid
calibration (a cheap base, so the ratio measures the calibration machinery). Data:
make_classification(100,000 x 20, random_state=0), 80/20 split, one run; Brier score on the test rows.

    python bench/bench_calibration.py           # 100,000 rows
    python bench/bench_calibration.py --quick   # 10,000 rows
"""
import argparse
import time

import numpy as np


def make_data(n_rows):
    from sklearn.datasets import make_classification
    from sklearn.model_selection import train_test_split

    x, y = make_classification(n_rows, 20, random_state=0)
    return train_test_split(np.ascontiguousarray(x), y.astype(np.int64), test_size=0.2, random_state=0)


def brier(y, proba):
    return float(np.mean((proba[:, 1] - y) ** 2))


def ours(base, method, x, y, x_test):
    import torvo

    start = time.perf_counter()
    model = torvo.CalibratedClassifier(base, method=method)
    model.fit(x, y)
    proba = model.predict_proba(x_test)
    return time.perf_counter() - start, proba


def peer(make_base, method, x, y, x_test):
    from sklearn.calibration import CalibratedClassifierCV
    from sklearn.frozen import FrozenEstimator
    from sklearn.model_selection import train_test_split

    start = time.perf_counter()
    x_fit, x_cal, y_fit, y_cal = train_test_split(x, y, test_size=0.3, random_state=42)
    calibrated = CalibratedClassifierCV(FrozenEstimator(make_base().fit(x_fit, y_fit)), method=method)
    calibrated.fit(x_cal, y_cal)
    refit = make_base().fit(x, y)
    # The calibrators of the held-out fit, applied to the refit base.
    calibrated.calibrated_classifiers_[0].estimator = refit
    proba = calibrated.predict_proba(x_test)
    return time.perf_counter() - start, proba


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.naive_bayes import GaussianNB

    x, x_test, y, y_test = make_data(10_000 if args.quick else 100_000)
    workloads = [
        ("random_forest_isotonic", "random_forest", "isotonic", lambda: RandomForestClassifier(n_jobs=-1),
         "isotonic"),
        ("gaussian_nb_platt", "gaussian_nb", "platt", GaussianNB, "sigmoid"),
    ]
    for name, our_base, our_method, make_base, peer_method in workloads:
        ours_s, ours_p = ours(our_base, our_method, x, y, x_test)
        peer_s, peer_p = peer(make_base, peer_method, x, y, x_test)
        print(f"RESULT workload={name} ours_s={ours_s:.4f} peer_s={peer_s:.4f} ratio={ours_s / peer_s:.3f} "
              f"ours_score={brier(y_test, ours_p):.5f} peer_score={brier(y_test, peer_p):.5f}", flush=True)


if __name__ == "__main__":
    main()
