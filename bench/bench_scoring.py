"""Scoring functions against scikit-learn on the same NumPy arrays, conversion included.

    python bench/bench_scoring.py [--quick]

Prints one RESULT line per workload: our time, scikit-learn's, their ratio (ours / theirs) and both scores.
"""

import argparse
import time

import numpy as np
from sklearn import metrics

import torvo


def best_time(fn, repeats):
    best, value = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        value = fn()
        best = min(best, time.perf_counter() - start)
    return best, value


def workloads(n, seed=0):
    rng = np.random.default_rng(seed)
    y_binary = rng.integers(0, 2, n)
    p_positive = np.clip(0.3 * y_binary + 0.7 * rng.random(n), 0.0, 1.0)  # overlapping classes
    proba = np.column_stack([1.0 - p_positive, p_positive])
    y_multi = rng.integers(0, 5, n)
    y_multi_pred = np.where(rng.random(n) < 0.7, y_multi, rng.integers(0, 5, n))
    y_reg = rng.normal(0.0, 1.0, n)
    y_reg_pred = y_reg + rng.normal(0.0, 0.3, n)
    return [
        ("auc_roc", lambda: torvo.auc_roc_score(y_binary, p_positive),
         lambda: metrics.roc_auc_score(y_binary, p_positive)),
        ("f1_macro", lambda: torvo.f1_score(y_multi, y_multi_pred),
         lambda: metrics.f1_score(y_multi, y_multi_pred, average="macro")),
        ("accuracy", lambda: torvo.accuracy_score(y_multi, y_multi_pred),
         lambda: metrics.accuracy_score(y_multi, y_multi_pred)),
        ("logloss", lambda: torvo.logloss_score(y_binary, proba),
         lambda: metrics.log_loss(y_binary, proba)),
        ("mae", lambda: torvo.mae_score(y_reg, y_reg_pred),
         lambda: metrics.mean_absolute_error(y_reg, y_reg_pred)),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="small sizes, a few seconds in all")
    args = parser.parse_args()
    n, repeats = (20_000, 3) if args.quick else (1_000_000, 5)
    for name, ours, peer in workloads(n):
        ours_s, ours_score = best_time(ours, repeats)
        peer_s, peer_score = best_time(peer, repeats)
        print(
            f"RESULT workload={name}_n{n} ours_s={ours_s:.6f} peer_s={peer_s:.6f} ratio={ours_s / peer_s:.4f} "
            f"ours_score={ours_score:.12g} peer_score={peer_score:.12g}",
            flush=True,
        )


if __name__ == "__main__":
    main()
