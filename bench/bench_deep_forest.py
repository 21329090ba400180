"""DeepForest against a reference cascade built from scikit-learn's forests, on the same data in one run.

No cascade-forest package installs on Python 3.11 with NumPy 2, so the peer is the cascade written with
scikit-learn: the same layer mix (random forests at even positions, extra trees at odd), folds, depth,
tree count and stopping rule, forests with n_jobs=-1 and max_features="sqrt", out-of-fold
probabilities from cross_val_predict over a shuffled KFold.

    python bench/bench_deep_forest.py           # DeepForest() defaults on 5,000 x 20, 3 classes
    python bench/bench_deep_forest.py --quick   # 2,000 rows, 20 trees per forest, 3 layers at most
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np


def make_data(n_rows: int):
    from sklearn.datasets import make_classification
    from sklearn.model_selection import train_test_split

    x, y = make_classification(n_rows, 20, n_informative=10, n_classes=3, random_state=0)
    return train_test_split(np.ascontiguousarray(x, dtype=np.float64), y.astype(np.int64), test_size=0.2,
                            random_state=0)


class ReferenceCascade:
    def __init__(self, n_forests_per_type, n_estimators, max_depth, cv_folds, max_layers, patience, seed):
        self.cfg = (n_forests_per_type, n_estimators, max_depth, cv_folds, max_layers, patience, seed)

    def _forest(self, layer, j):
        from sklearn.ensemble import ExtraTreesClassifier, RandomForestClassifier

        _, trees, depth, _, _, _, seed = self.cfg
        cls = RandomForestClassifier if j % 2 == 0 else ExtraTreesClassifier
        return cls(n_estimators=trees, max_depth=depth, max_features="sqrt", n_jobs=-1,
                   random_state=(seed + 1000 * (layer + 1) + j) % 2**32)

    def fit(self, x, y):
        from sklearn.model_selection import KFold, cross_val_predict

        per_type, _, _, folds, max_layers, patience, seed = self.cfg
        self.layers, best, best_count, without_gain, current = [], -np.inf, 0, 0, x
        for layer in range(max_layers):
            kfold = KFold(folds, shuffle=True, random_state=seed + layer)
            oof, forests = [], []
            for j in range(2 * per_type):
                oof.append(cross_val_predict(self._forest(layer, j), current, y, cv=kfold, method="predict_proba"))
                forests.append(self._forest(layer, j).fit(current, y))
            self.layers.append(forests)
            accuracy = np.mean(np.mean(oof, axis=0).argmax(axis=1) == y)
            if accuracy > best + 1e-6:
                best, best_count, without_gain = accuracy, len(self.layers), 0
            elif without_gain + 1 >= max(patience, 1):
                break
            else:
                without_gain += 1
            current = np.hstack([x] + oof)
        self.layers = self.layers[:max(best_count, 1)]
        return self

    def predict(self, x):
        current = x
        for i, forests in enumerate(self.layers):
            probs = [f.predict_proba(current) for f in forests]
            current = np.hstack([x] + probs)
        return np.mean(probs, axis=0).argmax(axis=1)


def settings(quick: bool):
    # n_forests_per_type, n_estimators_per_forest, max_depth, cv_folds, max_layers, early_stopping_rounds, seed
    return (2, 20, 10, 3, 3, 2, 42) if quick else (2, 100, 10, 3, 10, 2, 42)


def our_model(cfg):
    import torvo

    keys = ("n_forests_per_type", "n_estimators_per_forest", "max_depth", "cv_folds", "max_layers",
            "early_stopping_rounds", "seed")
    return torvo.DeepForest(**dict(zip(keys, cfg)))


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def scaling_child(n_threads: int, data_path: str, quick: bool) -> None:
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:n_threads]))
    data = np.load(data_path)
    model = our_model(settings(quick))
    seconds, _ = timed(lambda: model.fit(data["x"], data["y"]))
    print(json.dumps({"seconds": seconds}))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="2,000 rows, 20 trees per forest, 3 layers")
    parser.add_argument("--no-scaling", action="store_true", help="skip the thread-scaling runs")
    parser.add_argument("--scaling-child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.scaling_child:
        scaling_child(int(args.scaling_child[0]), args.scaling_child[1], args.quick)
        return
    n_rows = 1_000 if args.quick else 5_000
    cfg = settings(args.quick)
    x_train, x_test, y_train, y_test = make_data(n_rows)
    print(f"# {n_rows} rows x 20 columns, 3 classes, settings {cfg}, {len(os.sched_getaffinity(0))} cores; "
          "score = accuracy %")
    ours, peer = our_model(cfg), ReferenceCascade(*cfg)
    ours_s, _ = timed(lambda: ours.fit(x_train, y_train))
    peer_s, _ = timed(lambda: peer.fit(x_train, y_train))
    ours_score = 100.0 * np.mean(ours.predict(x_test).astype(np.int64) == y_test)
    peer_score = 100.0 * np.mean(peer.predict(x_test) == y_test)
    print(f"RESULT workload=deep_forest_fit ours_s={ours_s:.4f} peer_s={peer_s:.4f} ratio={ours_s / peer_s:.3f} "
          f"ours_score={ours_score:.3f} peer_score={peer_score:.3f}", flush=True)
    if args.no_scaling or args.quick:
        return
    cores = len(os.sched_getaffinity(0))
    counts = sorted({1, cores} if args.quick else {c for c in (1, 2, 4, 8, 16, 32) if c < cores} | {cores})
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "data.npz")
        np.savez(path, x=x_train, y=y_train)
        times = {}
        for count in counts:
            cmd = [sys.executable, __file__, "--scaling-child", str(count), path] + (["--quick"] if args.quick else [])
            out = subprocess.run(cmd, check=True, capture_output=True, text=True)
            times[count] = json.loads(out.stdout.strip().splitlines()[-1])["seconds"]
    parts = " ".join(f"{c}:{times[c]:.3f}s(x{times[1] / times[c]:.2f})" for c in counts)
    print(f"SCALING deep_forest fit threads:seconds(speedup) {parts}", flush=True)


if __name__ == "__main__":
    main()
