"""The meta-learners against scikit-learn's: Bagging over an unlimited-depth decision tree against
BaggingClassifier / BaggingRegressor over DecisionTreeClassifier / DecisionTreeRegressor.

Same data, one run each (classification: make_classification, accuracy %; regression: make_regression
with 10 informative columns and noise 10, R^2; 80/20 split). Prints RESULT lines for fit and
predict, the fit on one core and on all cores, and the peak memory each fit adds above the loaded
data (a fresh child process per fit), ours and the peer's.

    python bench/bench_meta.py           # 100,000 rows x 20, 100 members
    python bench/bench_meta.py --quick   # 10,000 rows, 20 members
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


def our_bagging(n_members):
    import torvo

    return torvo.Bagging("decision_tree", n_members)


def peer_bagging(kind, n_members):
    from sklearn.ensemble import BaggingClassifier, BaggingRegressor
    from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

    if kind == "classif":
        return BaggingClassifier(DecisionTreeClassifier(), n_estimators=n_members, n_jobs=-1, random_state=0)
    return BaggingRegressor(DecisionTreeRegressor(), n_estimators=n_members, n_jobs=-1, random_state=0)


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="10,000 rows and 20 members")
    parser.add_argument("--memory-child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        lib, kind, data_path, n_members = args.memory_child
        memory_child(lib, kind, data_path, int(n_members))
        return
    n_rows, n_members = (10_000, 20) if args.quick else (100_000, 100)
    print(f"# {n_rows} rows x {N_FEATURES} columns, {n_members} members, {len(os.sched_getaffinity(0))} cores, "
          f"load {os.getloadavg()[0]:.1f}; classification score = accuracy %, regression = R^2")
    for kind in ("classif", "regress"):
        x_train, x_test, y_train, y_test = make_data(kind, n_rows)
        ours, peer = our_bagging(n_members), peer_bagging(kind, n_members)
        ours_fit, _ = timed(lambda: ours.fit(x_train, y_train))
        peer_fit, _ = timed(lambda: peer.fit(x_train, y_train))
        ours_pred_s, ours_pred = timed(lambda: ours.predict(x_test))
        peer_pred_s, peer_pred = timed(lambda: peer.predict(x_test))
        ours_score, peer_score = score(kind, y_test, ours_pred), score(kind, y_test, peer_pred)
        report(f"bagging_tree_{kind}_fit", ours_fit, peer_fit, ours_score, peer_score)
        report(f"bagging_tree_{kind}_predict", ours_pred_s, peer_pred_s, ours_score, peer_score)
        print_scaling(f"bagging_tree_{kind}_fit", "Bagging", {"base": "decision_tree", "n_estimators": n_members},
                      x_train, y_train)
        run_memory(kind, x_train, y_train, n_members)


if __name__ == "__main__":
    main()
