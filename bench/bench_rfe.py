"""Recursive feature elimination against scikit-learn's RFE over the same learner, in one run.

rfe(x, y, learner, 5) vs RFE(estimator, n_features_to_select=5, step=1) on make_classification with 5
informative columns; the score is how many of those 5 each kept. Rows: "decision_tree" vs
DecisionTreeClassifier(), "random_forest" vs RandomForestClassifier(100, n_jobs=-1), "xgboost" vs
xgboost.XGBClassifier(n_estimators=100, learning_rate=0.3, max_depth=6).
"""
import argparse
import warnings

import numpy as np

import torvo
from best_of import timed

warnings.filterwarnings("ignore")


def report(workload, ours_s, peer_s, ours_score, peer_score):
    print(f"RESULT workload={workload} ours_s={ours_s:.6f} peer_s={peer_s:.6f} ratio={ours_s / peer_s:.4f} "
          f"ours_score={ours_score} peer_score={peer_score}", flush=True)


def informative_columns(n, m, n_informative):
    """The data and the positions its shuffle gave the informative columns: each shuffled column is
    matched to its unshuffled one by its sorted values (the row shuffle does not change them)."""
    from sklearn.datasets import make_classification
    x, y = make_classification(n, m, n_informative=n_informative, random_state=0)
    plain, _ = make_classification(n, m, n_informative=n_informative, random_state=0, shuffle=False)
    keys = {np.sort(plain[:, j]).tobytes(): j for j in range(m)}
    origin = [keys[np.sort(x[:, j]).tobytes()] for j in range(m)]
    return x, y, {j for j in range(m) if origin[j] < n_informative}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="a smaller data set")
    args = parser.parse_args()
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.feature_selection import RFE
    from sklearn.tree import DecisionTreeClassifier
    from xgboost import XGBClassifier

    n, m = (1_000, 10) if args.quick else (5_000, 30)
    x, y, informative = informative_columns(n, m, 5)
    peers = {
        "decision_tree": lambda: DecisionTreeClassifier(),
        "random_forest": lambda: RandomForestClassifier(100, n_jobs=-1),
        "xgboost": lambda: XGBClassifier(n_estimators=100, learning_rate=0.3, max_depth=6),
    }
    for learner, make_peer in peers.items():
        ours_s, kept = timed(lambda: torvo.rfe(x, y, learner, 5), repeats=1)
        peer_s, selector = timed(lambda: RFE(make_peer(), n_features_to_select=5, step=1).fit(x, y), repeats=1)
        ours_score = len({index for _, index in kept} & informative)
        peer_score = len(set(np.flatnonzero(selector.support_)) & informative)
        report(f"rfe_{learner}_{n}x{m}", ours_s, peer_s, f"informative_kept={ours_score}/5",
               f"informative_kept={peer_score}/5")


if __name__ == "__main__":
    main()
