"""ObliqueForest and ObliqueTree against scikit-learn on a rotated boundary (the sign of a sum of five
features), on the same data in one run; then save and load of a forest against joblib on a scikit-learn
forest. Scores are held-out accuracy.

    python bench/bench_oblique.py               # 20,000 x 20, 16,000 rows to train
    python bench/bench_oblique.py --quick       # a tenth of the rows
    python bench/bench_oblique.py --only fit,io # some workloads: fit, predict, tree, io, size
"""

from __future__ import annotations

import argparse
import os
import tempfile

import numpy as np
from best_of import timed
from save_load_per_node import compare_with_joblib

WORKLOADS = ("fit", "predict", "tree", "io", "size")


def report(workload, t_ours, t_peer, s_ours, s_peer, peer="sklearn"):
    print(f"RESULT workload={workload} ours_s={t_ours:.4f} peer_s={t_peer:.4f} ratio={t_ours / t_peer:.4f} "
          f"ours_score={s_ours:.4f} peer_score={s_peer:.4f} peer={peer}", flush=True)


def rotated(n, p, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    return x, (x[:, :5].sum(axis=1) > 0).astype(np.int64)


def save_load(n, torvo, RandomForestClassifier):
    x, y = rotated(n, 20, 1)
    ours = torvo.ObliqueForest(100, max_depth=10)
    ours.fit(x, y)
    rf = RandomForestClassifier(100, max_depth=10, n_jobs=-1, random_state=0).fit(x, y)
    compare_with_joblib(f"oblique_{n}x20", ours, lambda path: torvo.ObliqueForest.load(path, True),
                        r'"(?:Split|Leaf)"', rf, n)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", default=",".join(WORKLOADS))
    args = parser.parse_args()
    only = set(args.only.split(","))
    import torvo
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.tree import DecisionTreeClassifier

    scale = 10 if args.quick else 1
    n = 20_000 // scale
    x, y = rotated(n, 20, 0)
    split = n * 4 // 5
    xt, yt, x, y = x[split:], y[split:], x[:split], y[:split]
    if only & {"fit", "predict"}:
        ours = torvo.ObliqueForest(100, max_depth=10, n_projections=10)
        rf = RandomForestClassifier(100, max_depth=10, max_features=0.5, n_jobs=-1, random_state=0)
        t_fit, _ = timed(lambda: ours.fit(x, y))
        p_fit, _ = timed(lambda: rf.fit(x, y))
        t_pred, ours_pred = timed(lambda: ours.predict(xt))
        p_pred, peer_pred = timed(lambda: rf.predict(xt))
        s_ours, s_peer = np.mean(ours_pred == yt), np.mean(peer_pred == yt)
        if "fit" in only:
            report(f"oblique_forest_fit_{split}x20", t_fit, p_fit, s_ours, s_peer)
        if "predict" in only:
            report(f"oblique_forest_predict_{n - split}x20", t_pred, p_pred, s_ours, s_peer)
    if "tree" in only:
        tree = torvo.ObliqueTree(max_depth=10)
        dt = DecisionTreeClassifier(max_depth=10, random_state=0)
        t_fit, _ = timed(lambda: tree.fit(x, y))
        p_fit, _ = timed(lambda: dt.fit(x, y))
        report(f"oblique_tree_fit_{split}x20", t_fit, p_fit, np.mean(tree.predict(xt) == yt),
               np.mean(dt.predict(xt) == yt))
    if "io" in only:
        save_load(5_000 // scale, torvo, RandomForestClassifier)
    if "size" in only:
        # The default forest on the full data: its file size against the loader's limit.
        default = torvo.ObliqueForest()
        xs, ys = rotated(n, 20, 2)
        default.fit(xs, ys)
        with tempfile.TemporaryDirectory() as folder:
            try:
                default.save(folder + "/d.json")
                print(f"# default ObliqueForest on {n}x20: {os.path.getsize(folder + '/d.json') / 1e6:.1f} MB",
                      flush=True)
            except RuntimeError as error:
                print(f"# default ObliqueForest on {n}x20: refused at save ({str(error)[:90]}...)", flush=True)


if __name__ == "__main__":
    main()
