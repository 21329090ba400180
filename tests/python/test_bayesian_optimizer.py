"""BayesianOptimizer: its one member, the result dictionary, reproducible trials and its refusals."""
import inspect
import math

import numpy as np
import pytest

import torvo

NO_CANDIDATES = "invalid parameter: tuning produced no candidates to select from (n_iter=0 or an empty grid?)"


def regression_data(n=60, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    return x, 3.0 * x[:, 0] - x[:, 1] + 0.1 * rng.normal(size=n)


def test_signatures_and_the_only_member():
    cls = torvo.BayesianOptimizer
    assert cls.__text_signature__ == "(n_iter=30, n_initial=5, seed=42)"
    assert cls.__doc__ is None
    assert set(vars(cls)) - {"__doc__", "__module__", "__new__"} == {"optimize"}
    assert cls.optimize.__text_signature__ == (
        '($self, learner_type, param_space, x, y, metric="rmse", n_folds=5, cv_seed=42)')
    assert cls.optimize.__doc__.splitlines()[0] == "Optimize hyperparameters using Bayesian TPE."
    assert list(inspect.signature(cls().optimize).parameters) == [
        "learner_type", "param_space", "x", "y", "metric", "n_folds", "cv_seed"]
    for kwargs, error in (({"n_iter": -1}, OverflowError), ({"seed": 1.5}, TypeError), ({"depth": 2}, TypeError)):
        with pytest.raises(error):
            cls(**kwargs)


def test_result_dictionary_and_repeated_calls():
    x, y = regression_data()
    space = {"alpha": {"type": "log_uniform", "low": 1e-3, "high": 100.0}, "k": [1]}
    opt = torvo.BayesianOptimizer(n_iter=9, n_initial=2, seed=5)
    with pytest.raises(ValueError, match="parameter 'k' is not tunable for learner 'ridge'"):
        opt.optimize("ridge", space, x, y)
    del space["k"]
    out = opt.optimize("ridge", space, x, y, n_folds=3, cv_seed=7)
    assert list(out) == ["best_params", "best_score", "measure", "all_results"]
    assert out["measure"] == "regr.rmse"
    assert len(out["all_results"]) == 9
    scores = [score for _, score in out["all_results"]]
    assert out["best_score"] == min(scores) > 0
    assert (out["best_params"], out["best_score"]) in out["all_results"]
    for params, score in out["all_results"]:
        assert list(params) == ["alpha"] and 1e-3 <= params["alpha"] <= 100.0 and type(score) is float
    assert opt.optimize("ridge", space, x, y, n_folds=3, cv_seed=7) == out
    r2 = opt.optimize("ridge", space, x, y, metric="r2", n_folds=3, cv_seed=7)
    assert r2["measure"] == "regr.rsq" and r2["best_score"] == max(s for _, s in r2["all_results"])


def test_the_first_trials_are_the_random_search_draws():
    # With n_iter <= 4 every trial is a random draw from the seeded stream, as random search draws.
    x, y = regression_data()
    space = {"alpha": (0.01, 10.0)}
    out = torvo.BayesianOptimizer(n_iter=4, n_initial=0, seed=21).optimize("ridge", space, x, y, n_folds=3,
                                                                          cv_seed=21)
    tuner = torvo.AutoTuner("ridge", space, n_iter=4, cv=3, seed=21)
    tuner.fit(x, y)
    assert (out["best_params"], out["best_score"]) == (tuner.best_params_, tuner.best_score_)


def test_task_kind_follows_the_type_of_y():
    x, y = regression_data()
    labels = (y > 0).astype(np.int64)
    opt = torvo.BayesianOptimizer(n_iter=5)
    with pytest.raises(RuntimeError, match="RMSE requires regression prediction"):
        opt.optimize("dt", {"max_depth": [2, 3]}, x, labels)
    out = opt.optimize("dt", {"max_depth": [2, 3]}, x, labels, metric="accuracy", n_folds=3)
    assert out["measure"] == "classif.accuracy" and type(out["best_params"]["max_depth"]) is int
    whole = opt.optimize("dt", {"max_depth": [2]}, x, labels.astype(float), n_folds=3)
    assert whole["measure"] == "regr.rmse" and len(whole["all_results"]) == 5


@pytest.mark.parametrize("args, kwargs, error, message", [
    (("svm", {}), {}, ValueError, "Unknown learner type: svm"),
    (("ridge", 3), {}, ValueError, "param_space must be a dict"),
    (("ridge", {"alpha": "x"}), {}, ValueError, "Invalid param spec for 'alpha'"),
    (("ridge", {}), {"metric": "nope"}, ValueError, "Unknown metric: nope"),
    (("ridge", {"alpha": (2, 1)}), {}, ValueError, "invalid parameter: param 'alpha': Uniform bounds"),
    (("ridge", {}), {"n_folds": 100}, ValueError, "invalid parameter: CrossValidation with 100 folds"),
    (("ridge", {"alpha": ["big"]}), {}, RuntimeError, "invalid value for parameter 'alpha'"),
    ((3, {}), {}, TypeError, "argument 'learner_type'"),
    (("ridge", {}), {"n_folds": -1}, OverflowError, ""),
    (("ridge", {}), {"cv_seed": "s"}, TypeError, "argument 'cv_seed'"),
])
def test_refusals(args, kwargs, error, message):
    x, y = regression_data()
    with pytest.raises(error) as info:
        torvo.BayesianOptimizer(n_iter=3).optimize(*args, x, y, **kwargs)
    assert str(info.value).startswith(message), str(info.value)


def test_bad_data_and_zero_trials():
    x, y = regression_data()
    opt = torvo.BayesianOptimizer(n_iter=0)
    with pytest.raises(ValueError, match=f"^{NO_CANDIDATES.replace('(', '[(]').replace(')', '[)]').replace('?', '[?]')}$"):
        opt.optimize("ridge", {}, x, y)
    with pytest.raises(TypeError, match="argument 'x'"):
        opt.optimize("ridge", {}, x.astype(np.float32), y)
    with pytest.raises(ValueError, match="negative class label"):
        opt.optimize("ridge", {}, x, -np.ones(60, dtype=np.int64))
    with pytest.raises(ValueError, match="non-finite value"):
        opt.optimize("ridge", {}, x, np.full(60, math.inf))


def test_a_single_value_is_scored_every_trial_and_a_refused_trial_scores_nan_or_refuses_the_search():
    x, y = regression_data()
    out = torvo.BayesianOptimizer(n_iter=6).optimize("ridge", {"alpha": [0.5]}, x, y, n_folds=3)
    assert [p for p, _ in out["all_results"]] == [{"alpha": 0.5}] * 6
    assert len({s for _, s in out["all_results"]}) == 1
    # Ridge refuses a NaN alpha at fit (its coefficients would be NaN): the trial scores NaN.
    out = torvo.BayesianOptimizer(n_iter=8).optimize("ridge", {"alpha": [math.nan, 0.5]}, x, y, n_folds=3)
    scores = {math.isnan(p["alpha"]): s for p, s in out["all_results"]}
    assert math.isnan(scores[True]) and not math.isnan(scores[False])
    assert out["best_params"] == {"alpha": 0.5}
    # Any other refusal still stops the search.
    with pytest.raises(ValueError, match=r"^invalid parameter: knn k must be at least 1 \(got 0\)"):
        torvo.BayesianOptimizer(n_iter=8).optimize("knn", {"k": [3, 0]}, x, y, n_folds=3)


@pytest.mark.parametrize("learner, space, metric, message", [
    ("ridge", {"alpha": [math.nan]}, "rmse",
     "invalid parameter: ridge alpha is NaN; the model's coefficients would not be finite"),
    ("xgboost", {"learning_rate": [math.inf]}, "rmse",
     "invalid parameter: xgboost learning_rate is inf; the model's predictions would not be finite"),
    ("xgboost", {"learning_rate": [math.nan]}, "accuracy",
     "invalid parameter: xgboost learning_rate is NaN; the model's predictions would not be finite"),
])
def test_a_search_whose_every_trial_is_refused_raises_the_refusal_as_the_auto_tuner_does(learner, space, metric,
                                                                                         message):
    x, y = regression_data()
    if metric == "accuracy":
        y = (y > 0).astype(np.int64)
    for n_iter in (1, 6):
        with pytest.raises(ValueError) as caught:
            torvo.BayesianOptimizer(n_iter=n_iter).optimize(learner, space, x, y, metric=metric, n_folds=3)
        assert str(caught.value) == message
    with pytest.raises(ValueError) as tuned:
        torvo.AutoTuner(learner, space, tuner="bo", n_iter=6, cv=3, metric=metric).fit(x, y)
    assert str(tuned.value) == message
