"""The meta-learners against the peers a user would otherwise pick, same data, one run each
(classification: make_classification, accuracy %; regression: make_regression with 10 informative
columns and noise 10, R^2; 80/20 split). Prints RESULT lines for fit and predict.

- bagging: Bagging("decision_tree", 100) against scikit-learn's BaggingClassifier / BaggingRegressor
  over an unlimited-depth decision tree, 100,000 rows x 20; also the fit on one core and on all cores,
  and the peak memory each fit adds above the loaded data (a fresh child process per fit).
- stacking: Stacking(["random_forest", "gaussian_nb"]) (classification) and
  Stacking(["random_forest", "ridge"], meta="linear_regression") against StackingClassifier /
  StackingRegressor with the same bases and meta learner, 5 folds, 50,000 rows x 20.
- des: DynamicEnsemble(["gaussian_nb", "knn", "decision_tree"]) against a NumPy / scikit-learn
  reference of the same KNORA-Eliminate rule (no maintained library runs on current scikit-learn):
  the same DSEL share, the same three models trained on the rest, their DSEL labels,
  NearestNeighbors(7) and vectorised competence and votes; 20,000 training rows, 5,000 predicted.

    python bench/bench_meta.py                  # all three at full size
    python bench/bench_meta.py --quick          # small sizes, 20 bagging members
    python bench/bench_meta.py --only stacking  # one of bagging, stacking, des
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from pinned_fit import print_scaling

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


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def score(kind, y_true, y_pred):
    from sklearn.metrics import accuracy_score, r2_score

    if kind == "classif":
        return 100.0 * accuracy_score(y_true, np.asarray(y_pred).astype(np.int64))
    return r2_score(y_true, y_pred)


def compare(name, kind, ours, peer, x_train, x_test, y_train, y_test):
    """Fits and predicts both on the same data and prints the two RESULT lines."""
    ours_fit, _ = timed(lambda: ours.fit(x_train, y_train))
    peer_fit, _ = timed(lambda: peer.fit(x_train, y_train))
    ours_pred_s, ours_pred = timed(lambda: ours.predict(x_test))
    peer_pred_s, peer_pred = timed(lambda: peer.predict(x_test))
    scores = score(kind, y_test, ours_pred), score(kind, y_test, peer_pred)
    for step, ours_s, peer_s in (("fit", ours_fit, peer_fit), ("predict", ours_pred_s, peer_pred_s)):
        print(f"RESULT workload={name}_{step} ours_s={ours_s:.4f} peer_s={peer_s:.4f} ratio={ours_s / peer_s:.3f} "
              f"ours_score={scores[0]:.4f} peer_score={scores[1]:.4f}", flush=True)


# --- bagging ------------------------------------------------------------------------------------

def our_bagging(n_members):
    import torvo

    return torvo.Bagging("decision_tree", n_members)


def peer_bagging(kind, n_members):
    from sklearn.ensemble import BaggingClassifier, BaggingRegressor
    from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

    if kind == "classif":
        return BaggingClassifier(DecisionTreeClassifier(), n_estimators=n_members, n_jobs=-1, random_state=0)
    return BaggingRegressor(DecisionTreeRegressor(), n_estimators=n_members, n_jobs=-1, random_state=0)


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def memory_child(lib, kind, data_path, n_members):
    data = np.load(data_path)
    x, y = np.ascontiguousarray(data["x"]), np.array(data["y"])
    model = our_bagging(n_members) if lib == "ours" else peer_bagging(kind, n_members)
    # A new high-water mark from here on: the fit's own peak, not the loading's.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kb("VmRSS")
    if lib == "ours":
        model.fit(x, y)
    else:
        # The peer's members run in worker processes by default, whose memory this process does not
        # see: threads keep every member's memory in the one process measured.
        from joblib import parallel_backend

        with parallel_backend("threading"):
            model.fit(x, y)
    print(json.dumps({"mb": (status_kb("VmHWM") - before) / 1024.0}))


def run_memory(kind, x, y, n_members):
    with tempfile.TemporaryDirectory() as folder:
        data_path = os.path.join(folder, "data.npz")
        np.savez(data_path, x=x, y=y)
        mb = {}
        for lib in ("ours", "peer"):
            out = subprocess.run([sys.executable, __file__, "--memory-child", lib, kind, data_path, str(n_members)],
                                 check=True, capture_output=True, text=True)
            mb[lib] = json.loads(out.stdout.strip().splitlines()[-1])["mb"]
    print(f"MEMORY workload=bagging_tree_{kind}_fit rows={len(y)} ours_mb={mb['ours']:.1f} peer_mb={mb['peer']:.1f} "
          f"ratio={mb['ours'] / max(mb['peer'], 1.0):.2f}", flush=True)


def run_bagging(quick):
    n_rows, n_members = (3_000, 20) if quick else (100_000, 100)
    print(f"# bagging: {n_rows} rows x {N_FEATURES} columns, {n_members} members")
    for kind in ("classif", "regress"):
        x_train, x_test, y_train, y_test = make_data(kind, n_rows)
        compare(f"bagging_tree_{kind}", kind, our_bagging(n_members), peer_bagging(kind, n_members),
                x_train, x_test, y_train, y_test)
        if quick:  # the scaling and memory runs start child processes; full runs only
            continue
        print_scaling(f"bagging_tree_{kind}_fit", "Bagging", {"base": "decision_tree", "n_estimators": n_members},
                      x_train, y_train)
        run_memory(kind, x_train, y_train, n_members)


# --- stacking -----------------------------------------------------------------------------------

def stacking_pair(kind):
    import torvo
    from sklearn.ensemble import (RandomForestClassifier, RandomForestRegressor, StackingClassifier,
                                  StackingRegressor)
    from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge
    from sklearn.naive_bayes import GaussianNB

    if kind == "classif":
        return (torvo.Stacking(["random_forest", "gaussian_nb"]),
                StackingClassifier([("rf", RandomForestClassifier(n_jobs=-1)), ("nb", GaussianNB())],
                                   final_estimator=LogisticRegression(), cv=5))
    return (torvo.Stacking(["random_forest", "ridge"], meta="linear_regression"),
            StackingRegressor([("rf", RandomForestRegressor(n_jobs=-1)), ("ridge", Ridge())],
                              final_estimator=LinearRegression(), cv=5))


def run_stacking(quick):
    n_rows = 1_500 if quick else 50_000
    print(f"# stacking: {n_rows} rows x {N_FEATURES} columns, 5 folds")
    for kind in ("classif", "regress"):
        ours, peer = stacking_pair(kind)
        compare(f"stacking_{kind}", kind, ours, peer, *make_data(kind, n_rows))


# --- dynamic ensemble selection -----------------------------------------------------------------

DES_POOL = ["gaussian_nb", "knn", "decision_tree"]
DES_NEIGHBOURS = 7
DES_FRACTION = 0.3


class ReferenceKnoraE:
    """KNORA-Eliminate with a fixed neighbourhood, in NumPy over scikit-learn models."""

    def fit(self, x, y):
        from sklearn.naive_bayes import GaussianNB
        from sklearn.neighbors import KNeighborsClassifier, NearestNeighbors
        from sklearn.tree import DecisionTreeClassifier

        order = np.random.default_rng(0).permutation(len(y))
        m = int(round(len(y) * DES_FRACTION))
        dsel, train = order[:m], order[m:]
        self.models = [GaussianNB(), KNeighborsClassifier(5), DecisionTreeClassifier()]
        for model in self.models:
            model.fit(x[train], y[train])
        self.n_classes = int(y.max()) + 1
        self.correct = np.stack([model.predict(x[dsel]) == y[dsel] for model in self.models], axis=1)
        self.search = NearestNeighbors(n_neighbors=DES_NEIGHBOURS).fit(x[dsel])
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


def run_des(quick):
    import torvo
    from sklearn.datasets import make_classification

    n_rows = 2_500 if quick else 25_000
    x, y = make_classification(n_rows, N_FEATURES, random_state=0)
    y = y.astype(np.int64)
    n_train = n_rows * 4 // 5
    print(f"# des: {n_train} training rows (DSEL {int(round(n_train * DES_FRACTION))}), {n_rows - n_train} predicted")
    ours = torvo.DynamicEnsemble(DES_POOL, k_neighbors=DES_NEIGHBOURS, dsel_fraction=DES_FRACTION)
    compare("knora_e", "classif", ours, ReferenceKnoraE(), x[:n_train], x[n_train:], y[:n_train], y[n_train:])


RUNS = {"bagging": run_bagging, "stacking": run_stacking, "des": run_des}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="small sizes, 20 bagging members")
    parser.add_argument("--only", choices=sorted(RUNS), help="run one workload only")
    parser.add_argument("--memory-child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        lib, kind, data_path, n_members = args.memory_child
        memory_child(lib, kind, data_path, int(n_members))
        return
    print(f"# {len(os.sched_getaffinity(0))} cores, load {os.getloadavg()[0]:.1f}; "
          f"classification score = accuracy %, regression = R^2")
    for name, run in RUNS.items():
        if args.only in (None, name):
            run(args.quick)


if __name__ == "__main__":
    main()
