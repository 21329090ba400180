"""The spatial buffer splitter against what a scikit-learn user writes, in one run.

Peer: KFold(5, shuffle=True), then BallTree.query_radius around the fold's test points to drop the
training points closer than r, with lists built by .tolist(). Workloads: SpatialBufferCV(5) on
20,000 random points with r about one mean spacing; leave-one-out on 5,000 points (peer: the same
recipe with n folds). The score columns hold the mean training-list length.

SpatialSmote(max_spatial_distance=None) against imbalanced-learn's SMOTE(k_neighbors=5) on 50,000 x 20
at 9:1 (score: rows made); with a radius that admits about half of a base's class mates, its time is
printed beside (no peer offers the radius).

    python bench/bench_spatial.py           # full sizes
    python bench/bench_spatial.py --quick   # a fifth of the points
"""

from __future__ import annotations

import argparse
import math
import resource
import time

import numpy as np
from sklearn.model_selection import KFold
from sklearn.neighbors import BallTree

import torvo


def best_of(repeats: int, fn):
    best, out = math.inf, None
    for _ in range(repeats):
        out = None
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def peer_buffer(pts, n_folds: int, r: float):
    tree = BallTree(pts)
    out = []
    for train, test in KFold(n_folds, shuffle=True, random_state=0).split(pts):
        near = tree.query_radius(pts[test], r)
        drop = np.zeros(len(pts), dtype=bool)
        for hits in near:
            drop[hits] = True
        # query_radius keeps points at distance <= r; the buffer drops only the strictly closer ones,
        # which differs only on exact ties (none in random data).
        out.append((train[~drop[train]].tolist(), test.tolist()))
    return out


def workload(name: str, pts, n_folds: int, r: float, repeats: int):
    ours = torvo.SpatialBufferCV(n_folds, pts, r, 42)
    t_ours, mine = best_of(repeats, lambda: ours.splits(len(pts)))
    t_peer, theirs = best_of(repeats, lambda: peer_buffer(pts, n_folds, r))
    mean_ours = sum(len(t) for t, _ in mine) / len(mine)
    mean_peer = sum(len(t) for t, _ in theirs) / len(theirs)
    print(f"RESULT workload={name} ours_s={t_ours:.4f} peer_s={t_peer:.4f} ratio={t_ours / t_peer:.3f} "
          f"ours_score={mean_ours:.1f} peer_score={mean_peer:.1f}", flush=True)


def smote_workloads(n: int):
    from imblearn.over_sampling import SMOTE

    rng = np.random.default_rng(1)
    x = rng.normal(size=(n, 20))
    y = (rng.random(n) < 0.1).astype(np.int64)
    coords = rng.random((n, 2))
    plain = torvo.SpatialSmote(k_neighbors=5, seed=42)
    t_ours, (xb, _, _) = best_of(3, lambda: plain.balance(x, y, coords))
    t_peer, (xp, _) = best_of(3, lambda: SMOTE(k_neighbors=5, random_state=42).fit_resample(x, y))
    print(f"RESULT workload=spatial_smote_{n}x20_9to1 ours_s={t_ours:.4f} peer_s={t_peer:.4f} "
          f"ratio={t_ours / t_peer:.3f} ours_score={len(xb) - n} peer_score={len(xp) - n}", flush=True)
    # Distances between two uniform points in the unit square have median about 0.51.
    half = torvo.SpatialSmote(k_neighbors=5, seed=42, max_spatial_distance=0.51)
    t_half, (xh, _, _) = best_of(3, lambda: half.balance(x, y, coords))
    print(f"# spatial_smote radius 0.51 (about half admitted): {t_half:.4f} s, {len(xh) - n} rows made", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    scale = 5 if args.quick else 1
    rng = np.random.default_rng(0)
    n = 20_000 // scale
    pts = rng.random((n, 2))
    workload(f"buffer5_n{n}", pts, 5, 1.0 / math.sqrt(n), 3)
    n_loo = 5_000 // scale
    pts_loo = rng.random((n_loo, 2))
    workload(f"buffer_loo_n{n_loo}", pts_loo, n_loo, 1.0 / math.sqrt(n_loo), 1)
    smote_workloads(50_000 // scale)
    print(f"peak_rss_mb={resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f}")


if __name__ == "__main__":
    main()
