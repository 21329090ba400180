"""The tuners against their peers, on the same data in one run:
- AutoTuner grid and random search over a random forest against scikit-learn's GridSearchCV and
  RandomizedSearchCV (tuning plus the refit of the winner; the best inner-CV RMSE each found);
- BayesianOptimizer's overhead over a ridge against optuna's TPE sampler driving scikit-learn's
  cross_val_score(Ridge), and its search quality over a forest against optuna TPE driving the same
  torvo forest on the same folds (median best RMSE over seeds);
- AutoTuner's Hyperband over a forest against scikit-learn's HalvingRandomSearchCV.

    python bench/bench_tuning.py           # full sizes (several minutes on a quiet machine)
    python bench/bench_tuning.py --quick   # small sizes
    python bench/bench_tuning.py --only bayes_overhead bayes_quality hyperband
"""
from __future__ import annotations

import argparse
import time

import numpy as np

GRID = {"n_estimators": [50, 100], "max_depth": [6, 10, 14]}
RANGES = {"n_estimators": (50, 100), "max_depth": (6, 14)}


def use_quick_spaces():
    """Smaller forests for --quick, on both sides: the run checks the wiring, not the ratio."""
    GRID.update({"n_estimators": [10, 20], "max_depth": [3, 6, 8]})
    RANGES.update({"n_estimators": (10, 20), "max_depth": (3, 8)})


def peer_ranges():
    from scipy.stats import randint

    return {name: randint(low, high + 1) for name, (low, high) in RANGES.items()}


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
    from sklearn.ensemble import RandomForestRegressor
    from sklearn.model_selection import GridSearchCV, KFold, RandomizedSearchCV

    forest = RandomForestRegressor(max_features=1.0, random_state=0)
    folds = KFold(5, shuffle=True, random_state=0)
    if tuner == "grid":
        search = GridSearchCV(forest, GRID, cv=folds, scoring="neg_root_mean_squared_error", n_jobs=-1, refit=True)
    else:
        space = peer_ranges()
        search = RandomizedSearchCV(forest, space, n_iter=n_iter, cv=folds, scoring="neg_root_mean_squared_error",
                                    n_jobs=-1, refit=True, random_state=0)
    search.fit(x, y)
    return -search.best_score_, search.best_params_


def report(name, t_ours, t_peer, score_ours, score_peer):
    print(f"RESULT workload={name} ours_s={t_ours:.4f} peer_s={t_peer:.4f} ratio={t_ours / t_peer:.3f} "
          f"ours_score={score_ours:.4f} peer_score={score_peer:.4f}", flush=True)


def regression_set(n_rows, n_features, seed=0):
    from sklearn.datasets import make_regression

    x, y = make_regression(n_rows, n_features, n_informative=max(2, n_features // 2), noise=10.0, random_state=seed)
    return np.ascontiguousarray(x, dtype=np.float64), y


def bayes_overhead(quick: bool):
    """100 TPE trials of a ridge on 500 x 10: the optimiser's own cost dominates."""
    import optuna
    import torvo
    from sklearn.linear_model import Ridge
    from sklearn.model_selection import KFold, cross_val_score

    n_iter = 30 if quick else 100
    x, y = regression_set(500, 10)
    space = {"alpha": {"type": "loguniform", "low": 1e-4, "high": 10.0}}
    opt = torvo.BayesianOptimizer(n_iter=n_iter, seed=0)
    t_ours, out = timed(lambda: opt.optimize("ridge", space, x, y, n_folds=5, cv_seed=0))

    optuna.logging.set_verbosity(optuna.logging.WARNING)
    folds = KFold(5, shuffle=True, random_state=0)

    def objective(trial):
        alpha = trial.suggest_float("alpha", 1e-4, 10.0, log=True)
        return -cross_val_score(Ridge(alpha=alpha), x, y, cv=folds, scoring="neg_root_mean_squared_error").mean()

    def run_peer():
        study = optuna.create_study(direction="minimize", sampler=optuna.samplers.TPESampler(seed=0))
        study.optimize(objective, n_trials=n_iter)
        return study.best_value

    t_peer, best_peer = timed(run_peer)
    report(f"bayesian_ridge_{n_iter}_trials_500x10", t_ours, t_peer, out["best_score"], best_peer)
    # Per-proposal cost: the whole run less the same trials scored without a search.
    ridge_only = torvo.BayesianOptimizer(n_iter=n_iter, n_initial=n_iter, seed=0)
    t_random, _ = timed(lambda: ridge_only.optimize("ridge", space, x, y, n_folds=5, cv_seed=0))
    per_proposal_ms = max(t_ours - t_random, 0.0) / max(n_iter - 5, 1) * 1000
    print(f"  TPE proposal overhead: about {per_proposal_ms:.3f} ms per model-guided trial", flush=True)


def bayes_quality(quick: bool):
    """TPE over a forest: torvo's search against optuna TPE driving the same torvo forest and folds."""
    import optuna
    import torvo

    n_rows = 500 if quick else 5000
    seeds = [0] if quick else [0, 1, 2, 3, 4]
    n_iter = 6 if quick else 30
    x, y = regression_set(n_rows, 20)
    space = {"n_estimators": (10, 60), "max_depth": (3, 14)}
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    ours_best, peer_best, t_ours, t_peer = [], [], 0.0, 0.0
    for seed in seeds:
        t, out = timed(lambda: torvo.BayesianOptimizer(n_iter=n_iter, seed=seed).optimize(
            "rf", space, x, y, n_folds=5, cv_seed=seed))
        t_ours += t
        ours_best.append(out["best_score"])
        folds = torvo.CrossValidation(5, seed).splits(n_rows)

        def objective(trial):
            forest = torvo.RandomForest(n_estimators=int(trial.suggest_float("n_estimators", 10, 60)),
                                        max_depth=int(trial.suggest_float("max_depth", 3, 14)), seed=42)
            errors = []
            for train, test in folds:
                forest.fit(x[train], y[train])
                errors.append(float(np.sqrt(np.mean((forest.predict(x[test]) - y[test]) ** 2))))
            return float(np.mean(errors))

        def run_peer():
            study = optuna.create_study(direction="minimize", sampler=optuna.samplers.TPESampler(seed=seed))
            study.optimize(objective, n_trials=n_iter)
            return study.best_value

        t, best = timed(run_peer)
        t_peer += t
        peer_best.append(best)
    report(f"bayesian_rf_{n_iter}_trials_{n_rows}x20_median_of_{len(seeds)}", t_ours, t_peer,
           float(np.median(ours_best)), float(np.median(peer_best)))


def hyperband(quick: bool):
    """Hyperband over a forest (cv=9: 22 trials of 2 to 9 folds) against successive halving."""
    import torvo
    from sklearn.ensemble import RandomForestRegressor
    from sklearn.experimental import enable_halving_search_cv  # noqa: F401
    from sklearn.model_selection import HalvingRandomSearchCV, KFold

    n_rows = 1000 if quick else 20000
    x, y = regression_set(n_rows, 20)
    model = torvo.AutoTuner("rf", RANGES, tuner="hb", cv=9, eta=3, metric="rmse", seed=0)
    t_ours, _ = timed(lambda: model.fit(x, y))
    # A like budget: the 17 distinct configurations Hyperband draws, reduced by 3 per rung.
    search = HalvingRandomSearchCV(RandomForestRegressor(max_features=1.0, random_state=0),
                                   peer_ranges(),
                                   n_candidates=17, factor=3, cv=KFold(5, shuffle=True, random_state=0),
                                   scoring="neg_root_mean_squared_error", n_jobs=-1, random_state=0)
    t_peer, _ = timed(lambda: search.fit(x, y))
    report(f"autotuner_hyperband_rf_{n_rows}x20", t_ours, t_peer, model.best_score_, -search.best_score_)
    print(f"  best configuration: ours {model.best_params_}, peer {search.best_params_}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", nargs="*", default=None,
                        help="workloads: grid_random, bayes_overhead, bayes_quality, hyperband")
    args = parser.parse_args()
    if args.quick:
        use_quick_spaces()
    chosen = set(args.only or ["grid_random", "bayes_overhead", "bayes_quality", "hyperband"])
    if "bayes_overhead" in chosen:
        bayes_overhead(args.quick)
    if "bayes_quality" in chosen:
        bayes_quality(args.quick)
    if "hyperband" in chosen:
        hyperband(args.quick)
    if "grid_random" in chosen:
        grid_random(args.quick)


def grid_random(quick: bool):
    n_rows = 1000 if quick else 20000
    x, y = regression_set(n_rows, 20)
    for tuner, n_iter in (("grid", 0), ("random", 6 if quick else 20)):
        t_ours, (rmse_ours, best_ours) = timed(lambda: ours(x, y, tuner, n_iter))
        t_peer, (rmse_peer, best_peer) = timed(lambda: peer(x, y, tuner, n_iter))
        name = f"autotuner_{tuner}_rf_{n_rows}x20" + (f"_{n_iter}_draws" if tuner == "random" else "")
        report(name, t_ours, t_peer, rmse_ours, rmse_peer)
        print(f"  best configuration: ours {best_ours}, peer {best_peer}; "
              f"RMSE ours / peer = {rmse_ours / rmse_peer:.4f}", flush=True)


if __name__ == "__main__":
    main()
