"""AutoTuner against scikit-learn's GridSearchCV and RandomizedSearchCV over a random forest, on the
same data in one run: tuning plus the refit of the winner, and the best inner-CV RMSE each found.

    python bench/bench_tuning.py           # 20,000 rows, 20 columns, 5 folds; grid of 6, random of 20
    python bench/bench_tuning.py --quick   # 4,000 rows, random of 6
"""
from __future__ import annotations

import argparse
import time

import numpy as np

GRID = {"n_estimators": [50, 100], "max_depth": [6, 10, 14]}
RANGES = {"n_estimators": (50, 100), "max_depth": (6, 14)}


def make_data(n_rows: int):
    from sklearn.datasets import make_regression

    x, y = make_regression(n_rows, 20, n_informative=10, noise=10.0, random_state=0)
    return np.ascontiguousarray(x, dtype=np.float64), y


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def ours(x, y, tuner: str, n_iter: int):
    import torvo

    space = GRID if tuner == "grid" else RANGES
    model = torvo.AutoTuner("rf", space, tuner=tuner, n_iter=n_iter, cv=5, metric="rmse", seed=0)
    model.fit(x, y)
    return model.best_score_, model.best_params_


def peer(x, y, tuner: str, n_iter: int):
    from scipy.stats import randint
    from sklearn.ensemble import RandomForestRegressor
    from sklearn.model_selection import GridSearchCV, KFold, RandomizedSearchCV

    forest = RandomForestRegressor(max_features=1.0, random_state=0)
    folds = KFold(5, shuffle=True, random_state=0)
    if tuner == "grid":
        search = GridSearchCV(forest, GRID, cv=folds, scoring="neg_root_mean_squared_error", n_jobs=-1, refit=True)
    else:
        space = {"n_estimators": randint(50, 101), "max_depth": randint(6, 15)}
        search = RandomizedSearchCV(forest, space, n_iter=n_iter, cv=folds, scoring="neg_root_mean_squared_error",
                                    n_jobs=-1, refit=True, random_state=0)
    search.fit(x, y)
    return -search.best_score_, search.best_params_


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    n_rows = 4000 if args.quick else 20000
    x, y = make_data(n_rows)
    for tuner, n_iter in (("grid", 0), ("random", 6 if args.quick else 20)):
        t_ours, (rmse_ours, best_ours) = timed(lambda: ours(x, y, tuner, n_iter))
        t_peer, (rmse_peer, best_peer) = timed(lambda: peer(x, y, tuner, n_iter))
        name = f"autotuner_{tuner}_rf_{n_rows}x20" + (f"_{n_iter}_draws" if tuner == "random" else "")
        print(f"RESULT workload={name} ours_s={t_ours:.4f} peer_s={t_peer:.4f} ratio={t_ours / t_peer:.3f} "
              f"ours_score={rmse_ours:.4f} peer_score={rmse_peer:.4f}", flush=True)
        print(f"  best configuration: ours {best_ours}, peer {best_peer}; "
              f"RMSE ours / peer = {rmse_ours / rmse_peer:.4f}", flush=True)


if __name__ == "__main__":
    main()
