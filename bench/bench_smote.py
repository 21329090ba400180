"""Smote().balance against imbalanced-learn's SMOTE(k_neighbors=5) on the same 9:1 data, in one run.

Score: the mean distance of each synthetic row to its nearest original minority row (both sides).
"""
import argparse
import time

import numpy as np
from imblearn.over_sampling import SMOTE
from sklearn.neighbors import NearestNeighbors

import torvo


def best_time(fn, repeats):
    best, result = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def synthetic_distance(x, y, xb, n):
    minority = x[y == 1]
    nn = NearestNeighbors(n_neighbors=1).fit(minority)
    dist, _ = nn.kneighbors(xb[n:])
    return float(dist.mean())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="50,000 rows only")
    args = parser.parse_args()
    sizes = [50_000] if args.quick else [50_000, 200_000]
    for n in sizes:
        rng = np.random.default_rng(0)
        x = rng.normal(size=(n, 20))
        y = (rng.random(n) < 0.1).astype(np.int64)
        ours_s, (xb, _) = best_time(lambda: torvo.Smote(k_neighbors=5, seed=42).balance(x, y), 3)
        peer_s, (xp, _) = best_time(lambda: SMOTE(k_neighbors=5, random_state=42).fit_resample(x, y), 3)
        ours_score = synthetic_distance(x, y, xb, n)
        peer_score = synthetic_distance(x, y, xp, n)
        print(f"RESULT workload=smote_{n}x20_9to1 ours_s={ours_s:.6f} peer_s={peer_s:.6f} "
              f"ratio={ours_s / peer_s:.4f} ours_score={ours_score:.4f} peer_score={peer_score:.4f}", flush=True)


if __name__ == "__main__":
    main()
