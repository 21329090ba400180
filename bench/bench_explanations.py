"""Explanation members against their peers, on the same data and the same kind of fitted model:

- permutation_importance (5 repeats, metric r2) against sklearn.inspection.permutation_importance
  (scoring r2) with n_jobs=1 and n_jobs=-1, on a regression forest of 100 trees over 5,000 x 10;
- shap_values (50 background rows) against shap.PermutationExplainer with the same 50 background
  rows, on 100-round gradient boosting over 200 x 10;
- over meta-learners, the peer driving our own fitted model through a thin adapter, so the ratio
  measures the explanation machinery alone: permutation_importance (5 repeats, r2) of a 50-member
  Bagging("decision_tree") regressor over 10,000 x 20 against sklearn.inspection.permutation_importance
  (n_jobs=1, and n_jobs=-1 on joblib's threading backend: our model cannot be pickled to the process
  workers, and its predict releases the interpreter lock), with the top-5 features of both printed;
  shap_values (50 background rows) of a Stacking(["random_forest", "ridge"], meta="linear_regression")
  over 200 x 10 against shap.PermutationExplainer over the same model's predict.

Workloads whose torvo class is not in this build, or whose peer is not installed, are skipped.
Scores: permutation importance reports the top feature's mean R2 drop; SHAP reports the mean absolute
additivity error |sum(phi) - (f(x) - base)| (0 is exact).

Usage: python bench/bench_explanations.py [--quick]
"""
import argparse
import pathlib
import sys

import numpy as np

import torvo
from best_of import timed


def report(name, ours_s, peer_s, ours_score, peer_score):
    print(f"RESULT workload={name} ours_s={ours_s:.4f} peer_s={peer_s:.4f} ratio={ours_s / peer_s:.3f} "
          f"ours_score={ours_score:.6g} peer_score={peer_score:.6g}", flush=True)


def skip(name, reason):
    print(f"SKIP workload={name} reason={reason}", flush=True)


def regression_data(n, p, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    y = 2.0 * x[:, 0] - x[:, 1] + 0.5 * x[:, 2] * x[:, 3] + np.sin(x[:, 4]) + 0.1 * rng.normal(size=n)
    return x, y


def permutation_workloads(quick):
    from sklearn.ensemble import RandomForestRegressor
    from sklearn.inspection import permutation_importance
    from sklearn.tree import DecisionTreeRegressor

    n, trees = (500, 10) if quick else (5000, 100)
    x, y = regression_data(n, 10, 0)
    cases = [
        ("perm_importance_random_forest", "RandomForest", {"n_estimators": trees, "max_depth": 10, "seed": 0},
         lambda: RandomForestRegressor(n_estimators=trees, max_depth=10, random_state=0)),
        ("perm_importance_decision_tree", "DecisionTree", {"max_depth": 10},
         lambda: DecisionTreeRegressor(max_depth=10, random_state=0)),
    ]
    for name, cls_name, kwargs, make_peer in cases:
        if not hasattr(torvo, cls_name):
            skip(name, f"torvo.{cls_name} not in this build")
            continue
        ours = getattr(torvo, cls_name)(**kwargs)
        ours.fit(x, y)
        peer = make_peer().fit(x, y)
        ours_s, result = timed(lambda: ours.permutation_importance(x, y, metric="r2", n_repeats=5, seed=0))
        ours_top = result[0]["importance"]
        # Starting the peer's worker processes costs seconds: a quick run times its one-thread form only.
        for n_jobs in (1,) if quick else (1, -1):
            peer_s, peer_result = timed(
                lambda: permutation_importance(peer, x, y, scoring="r2", n_repeats=5, random_state=0, n_jobs=n_jobs))
            report(f"{name}_njobs{n_jobs}", ours_s, peer_s, ours_top, float(peer_result.importances_mean.max()))


def background_rows(n, n_background):
    """The rows shap_values draws as its background: 0..n-1 shuffled by the seed-42 stream."""
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))
    from reference_chacha import ReferenceStream

    rows = list(range(n))
    ReferenceStream(42).permute(rows)
    return rows[:n_background]


def additivity_error(values, base, predictions):
    return float(np.mean(np.abs(values.sum(axis=1) - (predictions - base))))


# The peer compiles its inner loops on its first call, about ten seconds: a quick run leaves the SHAP
# comparisons out (the test suite checks our values).
QUICK_SHAP_SKIP = "quick run: the peer's first call compiles for seconds"


def shap_workloads(quick):
    if quick:
        skip("shap_values_gradient_boosting", QUICK_SHAP_SKIP)
        skip("shap_values_decision_tree", QUICK_SHAP_SKIP)
        return
    try:
        import shap
    except ImportError:
        skip("shap_values_gradient_boosting", "shap not installed")
        skip("shap_values_decision_tree", "shap not installed")
        return
    from sklearn.ensemble import GradientBoostingRegressor
    from sklearn.tree import DecisionTreeRegressor

    n, rounds, n_background = (30, 10, 10) if quick else (200, 100, 50)
    x, y = regression_data(n, 10, 1)
    cases = [
        ("shap_values_gradient_boosting", "GradientBoosting",
         {"n_estimators": rounds, "learning_rate": 0.1, "max_depth": 3, "seed": 0},
         lambda: GradientBoostingRegressor(n_estimators=rounds, learning_rate=0.1, max_depth=3, random_state=0)),
        ("shap_values_decision_tree", "DecisionTree", {"max_depth": 6},
         lambda: DecisionTreeRegressor(max_depth=6, random_state=0)),
    ]
    for name, cls_name, kwargs, make_peer in cases:
        if not hasattr(torvo, cls_name):
            skip(name, f"torvo.{cls_name} not in this build")
            continue
        ours = getattr(torvo, cls_name)(**kwargs)
        ours.fit(x, y)
        peer = make_peer().fit(x, y)
        # Warm both up first: the peer compiles its inner loops on its first call.
        ours.shap_values(x[:2], y[:2], n_background=2)
        explainer = shap.PermutationExplainer(peer.predict, x[background_rows(n, n_background)], seed=0)
        explainer(x[:2], silent=True)
        ours_s, result = timed(lambda: ours.shap_values(x, y, n_background=n_background))
        ours_err = additivity_error(result["values"], result["base_value"], ours.predict(x))
        peer_s, explanation = timed(lambda: explainer(x, silent=True))
        peer_err = additivity_error(explanation.values, float(np.mean(explanation.base_values)), peer.predict(x))
        report(name, ours_s, peer_s, ours_err, peer_err)


def fitted_adapter(model):
    """Our fitted regressor as scikit-learn's inspection tools see it: its predict, nothing else."""
    from sklearn.base import BaseEstimator, RegressorMixin

    class FittedAdapter(RegressorMixin, BaseEstimator):
        def __init__(self, model=None):
            self.model = model

        def fit(self, x, y):
            return self

        def predict(self, x):
            return self.model.predict(np.ascontiguousarray(x, dtype=np.float64))

    return FittedAdapter(model)


def meta_permutation_workload(quick):
    import joblib
    from sklearn.inspection import permutation_importance

    name = "perm_importance_bagging_meta"
    if not hasattr(torvo, "Bagging"):
        skip(name, "torvo.Bagging not in this build")
        return
    n, members = (1000, 5) if quick else (10000, 50)
    x, y = regression_data(n, 20, 2)
    ours = torvo.Bagging("decision_tree", members)
    ours.fit(x, y)
    adapter = fitted_adapter(ours)
    ours_s, result = timed(lambda: ours.permutation_importance(x, y, metric="r2", n_repeats=5, seed=0))
    ours_top5 = [int(r["feature"][1:]) for r in result[:5]]
    for n_jobs in (1, -1):
        with joblib.parallel_backend("threading"):
            peer_s, peer_result = timed(lambda: permutation_importance(adapter, x, y, scoring="r2", n_repeats=5,
                                                                       random_state=0, n_jobs=n_jobs))
        peer_top5 = [int(i) for i in np.argsort(-peer_result.importances_mean, kind="stable")[:5]]
        report(f"{name}_njobs{n_jobs}", ours_s, peer_s, result[0]["importance"],
               float(peer_result.importances_mean.max()))
        print(f"NOTE workload={name}_njobs{n_jobs} top5_ours={ours_top5} top5_peer={peer_top5} "
              f"same_top5={ours_top5 == peer_top5}", flush=True)


def meta_shap_workload(quick):
    name = "shap_values_stacking_meta"
    if quick:
        skip(name, QUICK_SHAP_SKIP)
        return
    try:
        import shap
    except ImportError:
        skip(name, "shap not installed")
        return
    if not hasattr(torvo, "Stacking"):
        skip(name, "torvo.Stacking not in this build")
        return
    n, n_background = (30, 10) if quick else (200, 50)
    x, y = regression_data(n, 10, 3)
    ours = torvo.Stacking(["random_forest", "ridge"], meta="linear_regression")
    ours.fit(x, y)
    ours.shap_values(x[:2], y[:2], n_background=2)
    explainer = shap.PermutationExplainer(ours.predict, x[background_rows(n, n_background)], seed=0)
    explainer(x[:2], silent=True)
    ours_s, result = timed(lambda: ours.shap_values(x, y, n_background=n_background))
    predictions = ours.predict(x)
    ours_err = additivity_error(result["values"], result["base_value"], predictions)
    peer_s, explanation = timed(lambda: explainer(x, silent=True))
    peer_err = additivity_error(explanation.values, float(np.mean(explanation.base_values)), predictions)
    report(name, ours_s, peer_s, ours_err, peer_err)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, finishes in seconds")
    args = parser.parse_args()
    permutation_workloads(args.quick)
    shap_workloads(args.quick)
    meta_permutation_workload(args.quick)
    meta_shap_workload(args.quick)
    return 0


if __name__ == "__main__":
    sys.exit(main())
