"""The splitter classes against scikit-learn's splitters on the same sample count in one run.

Both sides give plain Python lists: the peer's index arrays are converted with `.tolist()` (its time
without the conversion is printed too). Workloads at 1,000,000 samples:
CrossValidation(5) / KFold(5, shuffle=True); StratifiedCV(5, 3 classes) / StratifiedKFold(5,
shuffle=True); GroupCV(5, 10,000 groups) / GroupKFold(5); TimeSeriesCV(200_000) /
TimeSeriesSplit(n_splits=4, test_size=200_000). The score columns hold the mean test-fold size.

    python bench/bench_splitters.py           # full size
    python bench/bench_splitters.py --quick   # 100,000 samples
"""

from __future__ import annotations

import argparse
import math
import time

import numpy as np
from sklearn.model_selection import GroupKFold, KFold, StratifiedKFold, TimeSeriesSplit

import torvo


def best_of(repeats: int, fn):
    best, out = math.inf, None
    for _ in range(repeats):
        out = None  # free the previous result first
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def peer_lists(splitter, *args):
    return [(train.tolist(), test.tolist()) for train, test in splitter.split(*args)]


def peer_arrays(splitter, *args):
    return list(splitter.split(*args))


def workload(name: str, ours, peer, peer_args, repeats: int):
    t_ours, mine = best_of(repeats, ours)
    t_peer, theirs = best_of(repeats, lambda: peer_lists(peer, *peer_args))
    t_raw, _ = best_of(repeats, lambda: peer_arrays(peer, *peer_args))
    mean_ours = sum(len(t) for _, t in mine) / len(mine)
    mean_peer = sum(len(t) for _, t in theirs) / len(theirs)
    print(f"RESULT workload={name} ours_s={t_ours:.4f} peer_s={t_peer:.4f} ratio={t_ours / t_peer:.3f} "
          f"ours_score={mean_ours:.0f} peer_score={mean_peer:.0f} peer_without_tolist_s={t_raw:.4f}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    n = 100_000 if args.quick else 1_000_000
    repeats = 3
    rng = np.random.default_rng(0)
    x = np.zeros((n, 1))
    labels = rng.integers(0, 3, n)
    groups = rng.integers(0, 10_000, n)
    horizon = n // 5

    cv = torvo.CrossValidation(5, 42)
    workload(f"kfold_n{n}", lambda: cv.splits(n), KFold(5, shuffle=True, random_state=0), (x,), repeats)
    strat = torvo.StratifiedCV(5, labels, 42)
    workload(f"stratified_n{n}", lambda: strat.splits(n), StratifiedKFold(5, shuffle=True, random_state=0),
             (x, labels), repeats)
    grouped = torvo.GroupCV(5, groups, 42)
    workload(f"group_n{n}", lambda: grouped.splits(n), GroupKFold(5), (x, None, groups), repeats)
    series = torvo.TimeSeriesCV(horizon)
    workload(f"time_series_n{n}", lambda: series.splits(n), TimeSeriesSplit(n_splits=4, test_size=horizon), (x,),
             repeats)


if __name__ == "__main__":
    main()
