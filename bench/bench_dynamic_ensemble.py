"""DynamicEnsemble (KNORA-Eliminate) against a NumPy / scikit-learn reference of the same rule.

The reference holds out the same share of the training rows as the selection set (DSEL), trains
GaussianNB, KNeighborsClassifier(5) and DecisionTreeClassifier on the rest, keeps their DSEL labels,
finds each row's 7 nearest DSEL rows with NearestNeighbors and votes with the models right on all of
them (all models when none is), vectorised. Ours: DynamicEnsemble(["gaussian_nb", "knn",
"decision_tree"]). Prints RESULT lines for fit and predict (accuracy %).

    python bench/bench_dynamic_ensemble.py           # 25,000 rows x 20: 20,000 to train, 5,000 to predict
    python bench/bench_dynamic_ensemble.py --quick   # 2,500 rows
"""
import argparse
import os
import time

import numpy as np

import torvo

POOL = ["gaussian_nb", "knn", "decision_tree"]
K_NEIGHBORS = 7
DSEL_FRACTION = 0.3


class ReferenceKnoraE:
    def fit(self, x, y):
        from sklearn.naive_bayes import GaussianNB
        from sklearn.neighbors import KNeighborsClassifier, NearestNeighbors
        from sklearn.tree import DecisionTreeClassifier

        order = np.random.default_rng(0).permutation(len(y))
        m = int(round(len(y) * DSEL_FRACTION))
        dsel, train = order[:m], order[m:]
        self.models = [GaussianNB(), KNeighborsClassifier(5), DecisionTreeClassifier()]
        for model in self.models:
            model.fit(x[train], y[train])
        self.n_classes = int(y.max()) + 1
        self.correct = np.stack([model.predict(x[dsel]) == y[dsel] for model in self.models], axis=1)
        self.search = NearestNeighbors(n_neighbors=K_NEIGHBORS).fit(x[dsel])
        return self

    def predict(self, x):
        neighbours = self.search.kneighbors(x, return_distance=False)
        competent = self.correct[neighbours].all(axis=1)  # rows x models
        competent[~competent.any(axis=1)] = True
        labels = np.stack([model.predict(x) for model in self.models], axis=1)
        votes = np.zeros((len(x), self.n_classes))
        for b in range(len(self.models)):
            np.add.at(votes, (np.arange(len(x)), labels[:, b]), competent[:, b])
        return self.n_classes - 1 - np.argmax(votes[:, ::-1], axis=1)


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def report(name, ours_s, peer_s, ours_score, peer_score):
    print(f"RESULT workload={name} ours_s={ours_s:.4f} peer_s={peer_s:.4f} ratio={ours_s / peer_s:.3f} "
          f"ours_score={ours_score:.3f} peer_score={peer_score:.3f}", flush=True)


def main():
    from sklearn.datasets import make_classification

    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="2,500 rows")
    args = parser.parse_args()
    n_rows = 2_500 if args.quick else 25_000
    x, y = make_classification(n_rows, 20, random_state=0)
    y = y.astype(np.int64)
    n_train = n_rows * 4 // 5
    x_train, y_train, x_test, y_test = x[:n_train], y[:n_train], x[n_train:], y[n_train:]
    print(f"# {n_train} training rows (DSEL {int(round(n_train * DSEL_FRACTION))}), {len(y_test)} predicted, "
          f"{len(os.sched_getaffinity(0))} cores, load {os.getloadavg()[0]:.1f}; score = accuracy %")
    ours = torvo.DynamicEnsemble(POOL, k_neighbors=K_NEIGHBORS, dsel_fraction=DSEL_FRACTION)
    peer = ReferenceKnoraE()
    ours_fit, _ = timed(lambda: ours.fit(x_train, y_train))
    peer_fit, _ = timed(lambda: peer.fit(x_train, y_train))
    ours_pred_s, ours_pred = timed(lambda: ours.predict(x_test))
    peer_pred_s, peer_pred = timed(lambda: peer.predict(x_test))
    ours_score = 100.0 * np.mean(ours_pred.astype(np.int64) == y_test)
    peer_score = 100.0 * np.mean(peer_pred == y_test)
    report("knora_e_fit", ours_fit, peer_fit, ours_score, peer_score)
    report("knora_e_predict", ours_pred_s, peer_pred_s, ours_score, peer_score)


if __name__ == "__main__":
    main()
