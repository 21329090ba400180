"""RandomForest and ExtraTrees against scikit-learn's forests, on the same data in one run.

Prints one RESULT line per workload (fit and predict of each forest on classification and
regression), then how our fit time scales from one core to all of them.

    python bench/bench_forests.py           # 100,000 rows, 20 columns, 100 trees, max_depth 10
    python bench/bench_forests.py --quick   # 10,000 rows, 20 trees
"""

from __future__ import annotations

import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

N_FEATURES = 20
MAX_DEPTH = 10


def make_data(kind: str, n_rows: int):
    from sklearn.datasets import make_classification, make_regression
    from sklearn.model_selection import train_test_split

    if kind == "classif":
        x, y = make_classification(n_rows, N_FEATURES, random_state=0)
        y = y.astype(np.int64)
    else:
        x, y = make_regression(n_rows, N_FEATURES, n_informative=10, noise=10.0, random_state=0)
    x = np.ascontiguousarray(x, dtype=np.float64)
    return train_test_split(x, y, test_size=0.2, random_state=0)


def peer_model(forest: str, kind: str, n_trees: int):
    # Our classification forests search ceil(sqrt(p)) features per node, regression forests all p.
    from sklearn.ensemble import (
        ExtraTreesClassifier,
        ExtraTreesRegressor,
        RandomForestClassifier,
        RandomForestRegressor,
    )

    max_features = math.ceil(math.sqrt(N_FEATURES)) if kind == "classif" else 1.0
    cls = {
        ("rf", "classif"): RandomForestClassifier,
        ("rf", "regress"): RandomForestRegressor,
        ("et", "classif"): ExtraTreesClassifier,
        ("et", "regress"): ExtraTreesRegressor,
    }[(forest, kind)]
    return cls(n_estimators=n_trees, max_depth=MAX_DEPTH, max_features=max_features, n_jobs=-1, random_state=0)


def our_model(forest: str, n_trees: int):
    import torvo

    cls = torvo.RandomForest if forest == "rf" else torvo.ExtraTrees
    return cls(n_estimators=n_trees, max_depth=MAX_DEPTH, seed=0)


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def best_of(repeats: int, fn):
    best, out = math.inf, None
    for _ in range(repeats):
        t, out = timed(fn)
        best = min(best, t)
    return best, out


def score(kind: str, y_true, y_pred) -> float:
    from sklearn.metrics import accuracy_score, r2_score

    if kind == "classif":
        return 100.0 * accuracy_score(y_true, np.asarray(y_pred).astype(np.int64))
    return r2_score(y_true, y_pred)


def result_line(name, ours_s, peer_s, ours_score, peer_score) -> str:
    return (
        f"RESULT workload={name} ours_s={ours_s:.4f} peer_s={peer_s:.4f} ratio={ours_s / peer_s:.3f} "
        f"ours_score={ours_score:.3f} peer_score={peer_score:.3f}"
    )


def run_comparison(n_rows: int, n_trees: int, repeats: int) -> None:
    for kind in ("classif", "regress"):
        x_train, x_test, y_train, y_test = make_data(kind, n_rows)
        for forest in ("rf", "et"):
            ours = our_model(forest, n_trees)
            peer = peer_model(forest, kind, n_trees)
            ours_fit, _ = best_of(repeats, lambda: ours.fit(x_train, y_train))
            peer_fit, _ = best_of(repeats, lambda: peer.fit(x_train, y_train))
            ours_pred_s, ours_pred = best_of(repeats, lambda: ours.predict(x_test))
            peer_pred_s, peer_pred = best_of(repeats, lambda: peer.predict(x_test))
            ours_score = score(kind, y_test, ours_pred)
            peer_score = score(kind, y_test, peer_pred)
            name = f"{forest}_{kind}"
            print(result_line(f"{name}_fit", ours_fit, peer_fit, ours_score, peer_score), flush=True)
            print(result_line(f"{name}_predict", ours_pred_s, peer_pred_s, ours_score, peer_score), flush=True)


def scaling_child(n_threads: int, forest: str, data_path: str, n_trees: int) -> None:
    # oneTBB sizes its pool from the process affinity when torvo first runs parallel work.
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:n_threads]))
    data = np.load(data_path)
    model = our_model(forest, n_trees)
    seconds, _ = best_of(2, lambda: model.fit(data["x"], data["y"]))
    print(json.dumps({"seconds": seconds}))


def run_scaling(n_rows: int, n_trees: int, quick: bool) -> None:
    cores = len(os.sched_getaffinity(0))
    steps = (1,) if quick else (1, 2, 4, 8, 16, 32, 64)
    counts = sorted({c for c in steps if c < cores} | {cores})
    x_train, _, y_train, _ = make_data("classif", n_rows)
    with tempfile.TemporaryDirectory() as folder:
        data_path = os.path.join(folder, "data.npz")
        np.savez(data_path, x=x_train, y=y_train)
        for forest in ("rf", "et"):
            times = {}
            for count in counts:
                out = subprocess.run(
                    [sys.executable, __file__, "--scaling-child", str(count), forest, data_path, str(n_trees)],
                    check=True,
                    capture_output=True,
                    text=True,
                )
                times[count] = json.loads(out.stdout.strip().splitlines()[-1])["seconds"]
            parts = " ".join(f"{c}:{times[c]:.3f}s(x{times[1] / times[c]:.2f})" for c in counts)
            print(f"SCALING forest={forest} classif fit threads:seconds(speedup) {parts}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="10,000 rows and 20 trees")
    parser.add_argument("--no-scaling", action="store_true", help="skip the thread-scaling runs")
    parser.add_argument("--scaling-child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.scaling_child:
        threads, forest, data_path, trees = args.scaling_child
        scaling_child(int(threads), forest, data_path, int(trees))
        return
    n_rows, n_trees, repeats = (10_000, 20, 1) if args.quick else (100_000, 100, 2)
    print(f"# {n_rows} rows x {N_FEATURES} columns, {n_trees} trees, max_depth={MAX_DEPTH}, "
          f"{len(os.sched_getaffinity(0))} cores; classification score = accuracy %, regression = R^2")
    run_comparison(n_rows, n_trees, repeats)
    if not args.no_scaling:
        run_scaling(n_rows, n_trees, args.quick)


if __name__ == "__main__":
    main()
