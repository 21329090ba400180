"""ThresholdedClassifier against scikit-learn's TunedThresholdClassifierCV: the same cheap base
(Gaussian naive Bayes) on both sides, one 70/30 tuning split, macro-F1 tuned, base refitted on all
rows; so the ratio measures the wrapper and the tuning. Ours scores every held-out probability as a
candidate, the peer 100 thresholds.

Data: make_classification(200,000 x 20, weights=[0.8], random_state=0), 80/20 split, one run;
macro-F1 on the test rows (in %). The tuning step alone (48,000 held-out rows) is timed in C++ by
bench/cpp/bench_threshold_tuning.cpp.

    python bench/bench_threshold.py           # 200,000 rows
    python bench/bench_threshold.py --quick   # 20,000 rows
"""
import argparse

import numpy as np

from best_of import timed


def make_data(n_rows):
    from sklearn.datasets import make_classification
    from sklearn.model_selection import train_test_split

    x, y = make_classification(n_rows, 20, weights=[0.8], random_state=0)
    return train_test_split(np.ascontiguousarray(x), y.astype(np.int64), test_size=0.2, random_state=0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    from sklearn.metrics import f1_score
    from sklearn.model_selection import StratifiedShuffleSplit, TunedThresholdClassifierCV
    from sklearn.naive_bayes import GaussianNB

    import torvo

    x, x_test, y, y_test = make_data(20_000 if args.quick else 200_000)

    def ours():
        model = torvo.ThresholdedClassifier("gaussian_nb")
        model.fit(x, y)
        return model.predict(x_test)

    def peer():
        model = TunedThresholdClassifierCV(GaussianNB(), scoring="f1_macro",
                                           cv=StratifiedShuffleSplit(1, test_size=0.3, random_state=0), refit=True)
        model.fit(x, y)
        return model.predict(x_test)

    ours_s, ours_pred = timed(ours)
    peer_s, peer_pred = timed(peer)
    ours_f1 = 100.0 * f1_score(y_test, ours_pred.astype(np.int64), average="macro")
    peer_f1 = 100.0 * f1_score(y_test, peer_pred, average="macro")
    print(f"RESULT workload=gaussian_nb_f1 ours_s={ours_s:.4f} peer_s={peer_s:.4f} ratio={ours_s / peer_s:.3f} "
          f"ours_score={ours_f1:.3f} peer_score={peer_f1:.3f}", flush=True)


if __name__ == "__main__":
    main()
