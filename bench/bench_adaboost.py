"""AdaBoost against scikit-learn's AdaBoostClassifier over depth-1 trees (SAMME).

Same data and settings (50 rounds, learning rate 1.0), one run each. Prints RESULT lines for fit and
predict with held-out accuracy as the score, and the fit on one core and on all cores. Their stumps
split on Gini, ours on the weighted error, so the two accuracies differ a little.

    python bench/bench_adaboost.py            # make_classification 250,000 x 20, 5 classes; 200,000 train
    python bench/bench_adaboost.py --quick    # 25,000 rows
"""
import argparse
import inspect

import numpy as np
from sklearn.datasets import make_classification
from sklearn.ensemble import AdaBoostClassifier
from sklearn.metrics import accuracy_score
from sklearn.tree import DecisionTreeClassifier

import torvo
from best_of import timed
from pinned_fit import print_scaling


def report(name, ours_s, peer_s, ours_score, peer_score):
    print(f"RESULT workload={name} ours_s={ours_s:.4f} peer_s={peer_s:.4f} ratio={ours_s / peer_s:.3f} "
          f"ours_score={ours_score:.5f} peer_score={peer_score:.5f}", flush=True)


def peer_model():
    kwargs = {"estimator": DecisionTreeClassifier(max_depth=1), "n_estimators": 50, "learning_rate": 1.0}
    if "algorithm" in inspect.signature(AdaBoostClassifier).parameters:
        kwargs["algorithm"] = "SAMME"
    return AdaBoostClassifier(**kwargs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="5,000 rows")
    args = parser.parse_args()
    n = 5_000 if args.quick else 250_000
    x, y = make_classification(n, 20, n_informative=10, n_classes=5, random_state=0)
    y = y.astype(np.int64)
    n_train = n * 4 // 5
    xt, yt, xh, yh = x[:n_train], y[:n_train], x[n_train:], y[n_train:]
    ours = torvo.AdaBoost(n_estimators=50, learning_rate=1.0)
    peer = peer_model()
    ours_fit, _ = timed(lambda: ours.fit(xt, yt))
    peer_fit, _ = timed(lambda: peer.fit(xt, yt))
    ours_pred_s, ours_pred = timed(lambda: ours.predict(xh))
    peer_pred_s, peer_pred = timed(lambda: peer.predict(xh))
    ours_acc = accuracy_score(yh, ours_pred.astype(np.int64))
    peer_acc = accuracy_score(yh, peer_pred)
    report("multiclass5_fit", ours_fit, peer_fit, ours_acc, peer_acc)
    report("multiclass5_predict", ours_pred_s, peer_pred_s, ours_acc, peer_acc)
    print_scaling("multiclass5_fit", "AdaBoost", {"n_estimators": 50, "learning_rate": 1.0}, xt, yt)


if __name__ == "__main__":
    main()
