"""AutoTuner: settings, search-space dictionaries and their messages, grid and random search, the
refitted winner."""
import math
import re

import numpy as np
import pytest

import torvo

NOT_FITTED = "Model not fitted. Call fit() first."
UNKNOWN_TUNER = "unknown tuner '{}'; valid tuners: grid, random, bayesian, hyperband"
GRID_RANGE = ("tuner='grid' requires every parameter to be a discrete list of values; parameter 'max_depth' is a "
              "continuous range \u2014 pass it as a list (e.g. [2, 4, 8]) or switch to tuner='random'/'bayesian'")
HUBER_DELTA = ("'huber_delta' only takes effect when 'objective' is tuned to include \"huber\"; add e.g. "
               "\"objective\": [\"huber\"] (or [\"squared_error\", \"huber\"]) to the param space, or remove "
               "'huber_delta' -- otherwise every trial trains the identical model and its value is ignored")
NO_CANDIDATES = "invalid parameter: tuning produced no candidates to select from (n_iter=0 or an empty grid?)"


def regression_data(n=60, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    return x, 3.0 * x[:, 0] - x[:, 1] + 0.1 * rng.normal(size=n)


def classification_data(n=60, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    return x, (x[:, 0] + 0.3 * x[:, 1] > 0).astype(np.int64)


def fitted(*args, data=regression_data, sample_weight=None, **kwargs):
    x, y = data()
    tuner = torvo.AutoTuner(*args, **kwargs)
    tuner.fit(x, y, sample_weight=sample_weight)
    return tuner


# --- settings -------------------------------------------------------------------------------------

def test_get_params_gives_the_nine_settings_and_the_very_space():
    space = {"n_estimators": [50, 100]}
    params = torvo.AutoTuner("rf", space).get_params()
    assert list(params) == ["learner", "param_space", "tuner", "n_iter", "n_initial", "eta", "cv", "metric", "seed"]
    assert params == {"learner": "rf", "param_space": space, "tuner": "random", "n_iter": 20, "n_initial": 5,
                      "eta": 3, "cv": 5, "metric": "rmse", "seed": 42}
    assert params["param_space"] is space
    assert torvo.AutoTuner(learner="knn", param_space=42, tuner="bo", seed=7).get_params()["tuner"] == "bo"


@pytest.mark.parametrize("args, kwargs, error, message", [
    (("svm", {}), {}, ValueError, "Unknown learner type: svm"),
    (("RF", {}), {}, ValueError, "Unknown learner type: RF"),
    (("rf", {}), {"tuner": "Grid"}, ValueError, UNKNOWN_TUNER.format("Grid")),
    (("nope", {}), {"tuner": "nope"}, ValueError, "Unknown learner type: nope"),  # the learner first
    ((3, {}), {}, TypeError, "argument 'learner'"),
    (("rf", {}), {"n_iter": 1.5}, TypeError, "argument 'n_iter'"),
    (("rf", {}), {"seed": -1}, OverflowError, ""),
    (("rf",), {}, TypeError, ""),
    (("rf", {}), {"depth": 3}, TypeError, ""),
])
def test_construction_refusals(args, kwargs, error, message):
    with pytest.raises(error) as info:
        torvo.AutoTuner(*args, **kwargs)
    assert str(info.value).startswith(message)


def test_construction_takes_every_documented_alias_and_leaves_the_rest_to_fit():
    for learner in ("xgboost", "lightgbm", "catboost", "rf", "random_forest", "et", "extra_trees", "dt",
                    "decision_tree", "ridge", "knn"):
        for tuner in ("grid", "random", "bayesian", "bo", "hyperband", "hb"):
            torvo.AutoTuner(learner, 42, tuner=tuner, metric="nope", eta=0, cv=0, n_iter=2**64 - 1)


def test_set_params_applies_keys_in_order_and_stops_at_the_first_failure():
    tuner = torvo.AutoTuner("rf", {})
    assert tuner.set_params() is None
    with pytest.raises(ValueError, match="^invalid parameter 'bogus' for this estimator$"):
        tuner.set_params(n_iter=5, bogus=1, cv=9)
    assert tuner.get_params()["n_iter"] == 5 and tuner.get_params()["cv"] == 5
    with pytest.raises(OverflowError):
        tuner.set_params(seed=-1)
    assert tuner.get_params()["seed"] == 42
    with pytest.raises(ValueError, match="^Unknown learner type: svm$"):
        tuner.set_params(learner="svm")
    with pytest.raises(ValueError, match=r"^unknown tuner 'x'; valid tuners"):
        tuner.set_params(tuner="x")
    with pytest.raises(TypeError):
        tuner.set_params(metric=3)
    space = {"k": [1]}
    tuner.set_params(learner="knn", param_space=space, tuner="hb", metric="anything", eta=1, cv=3, n_initial=0)
    params = tuner.get_params()
    assert params["param_space"] is space
    assert (params["learner"], params["tuner"], params["metric"], params["eta"], params["cv"]) == (
        "knn", "hb", "anything", 1, 3)


def test_unfitted_members_raise():
    tuner = torvo.AutoTuner("rf", {"max_depth": [2]})
    x, _ = regression_data()
    for member in ("best_params_", "best_score_", "feature_importances_"):
        with pytest.raises(RuntimeError, match=f"^{re.escape(NOT_FITTED)}$"):
            getattr(tuner, member)
    for method in (tuner.predict, tuner.predict_proba):
        with pytest.raises(TypeError, match="argument 'x'"):
            method(x.tolist())
        with pytest.raises(RuntimeError, match=f"^{re.escape(NOT_FITTED)}$"):
            method(x)
    with pytest.raises(TypeError, match="argument 'path'"):
        tuner.save(3)
    with pytest.raises(RuntimeError, match=f"^{re.escape(NOT_FITTED)}$"):
        tuner.save("unused.json")


# --- what fit refuses -----------------------------------------------------------------------------

SPACE_REFUSALS = [
    ("rf", 42, ValueError, "param_space must be a dict"),
    ("rf", [("max_depth", [2])], ValueError, "param_space must be a dict"),
    ("rf", {1: [2]}, TypeError, ""),
    ("rf", {"max_depth": {"low": 1}}, ValueError, "Missing 'type' for param 'max_depth'"),
    ("rf", {"max_depth": {"type": 3}}, TypeError, ""),
    ("rf", {"max_depth": {"type": "choice"}}, ValueError, "param 'max_depth' of type 'choice' requires 'values'"),
    ("rf", {"max_depth": {"type": "uniform", "high": 1}}, ValueError,
     "param 'max_depth' of type 'uniform' requires 'low'"),
    ("rf", {"max_depth": {"type": "log_uniform", "low": 1}}, ValueError,
     "param 'max_depth' of type 'log_uniform' requires 'high'"),
    ("rf", {"max_depth": {"type": "Uniform", "low": 1, "high": 2}}, ValueError, "Unknown param type: Uniform"),
    ("rf", {"max_depth": {"type": "choice", "values": 3}}, TypeError, ""),
    ("rf", {"max_depth": {"type": "choice", "values": "ab"}}, TypeError, ""),
    ("rf", {"max_depth": {"type": "uniform", "low": "a", "high": 2}}, TypeError, ""),
    ("rf", {"max_depth": "abc"}, ValueError,
     "Invalid param spec for 'max_depth'. Use dict, tuple (low, high), or list [choices]"),
    ("rf", {"max_depth": 3}, ValueError,
     "Invalid param spec for 'max_depth'. Use dict, tuple (low, high), or list [choices]"),
    ("rf", {"max_depth": [2, None]}, ValueError, "choice values must be bool, int, float, or str"),
    ("rf", {"max_depth": [2], "gamma": [1]}, ValueError,
     "parameter 'gamma' is not tunable for learner 'rf'; tunable parameters are: n_estimators, max_depth"),
    ("rf", {"zeta": [1], "beta": [1]}, ValueError,
     "parameter 'beta' is not tunable for learner 'rf'; tunable parameters are: n_estimators, max_depth"),
    ("lightgbm", {"depth": [1]}, ValueError, "parameter 'depth' is not tunable for learner 'lightgbm'; tunable "
     "parameters are: n_estimators, num_leaves, learning_rate, max_depth"),
    ("xgboost", {"huber_delta": (0.5, 2.0)}, ValueError, HUBER_DELTA),
    ("xgboost", {"huber_delta": [1.0], "objective": ["squared_error"]}, ValueError, HUBER_DELTA),
    ("xgboost", {"objective": (1, 2)}, ValueError,
     "'objective' must be a choice list of strings, e.g. [\"squared_error\", \"huber\"]"),
    ("xgboost", {"objective": ["squared_error", "hinge"]}, ValueError,
     "unknown objective 'hinge'; expected one of: squared_error, huber, poisson"),
    ("xgboost", {"objective": ["huber", 0.5]}, ValueError,
     "invalid parameter: expected a string parameter value, got Float(0.5)"),
    ("rf", {"max_depth": (1, 0)}, ValueError,
     "invalid parameter: param 'max_depth': Uniform bounds must be finite with low <= high, got (1, 0)"),
    ("rf", {"max_depth": (True, False)}, ValueError,
     "invalid parameter: param 'max_depth': Uniform bounds must be finite with low <= high, got (1, 0)"),
    ("rf", {"max_depth": (2, math.inf)}, ValueError,
     "invalid parameter: param 'max_depth': Uniform bounds must be finite with low <= high, got (2, inf)"),
    ("rf", {"max_depth": (-1e308, 1e308)}, ValueError,
     "invalid parameter: param 'max_depth': Uniform bounds must be finite with low <= high, got (-1"),
    ("rf", {"max_depth": {"type": "loguniform", "low": 0, "high": 1}}, ValueError,
     "invalid parameter: param 'max_depth': LogUniform bounds must be finite with 0 < low <= high, got (0, 1)"),
    ("rf", {"max_depth": {"type": "choice", "values": []}}, ValueError,
     "invalid parameter: param 'max_depth': Choice requires at least one value"),
    ("rf", {"n_estimators": ["many"]}, RuntimeError,
     "invalid value for parameter 'n_estimators': invalid parameter: expected a numeric parameter value, got "
     "string \"many\""),
]


@pytest.mark.parametrize("learner, space, error, message", SPACE_REFUSALS)
def test_fit_refuses_bad_spaces_with_their_messages(learner, space, error, message):
    tuner = torvo.AutoTuner(learner, space, n_iter=2, cv=2)
    x, y = regression_data()
    with pytest.raises(error) as info:
        tuner.fit(x, y)
    assert str(info.value).startswith(message), str(info.value)
    if message and error is not TypeError and "e+308" not in repr(space):
        assert str(info.value) == message


@pytest.mark.parametrize("kwargs, space, error, message", [
    ({"tuner": "grid"}, {"max_depth": (2, 8)}, ValueError, GRID_RANGE),
    ({"tuner": "grid"}, {"max_depth": []}, ValueError, NO_CANDIDATES),
    ({"n_iter": 0}, {"max_depth": [2]}, ValueError, NO_CANDIDATES),
    ({"metric": "nope"}, {}, ValueError, "Unknown metric: nope"),
    ({"cv": 1}, {}, ValueError, "invalid parameter: CrossValidation requires at least 2 folds, got 1"),
    ({"tuner": "hb", "eta": 1}, {"max_depth": (3, 1)}, ValueError,
     "invalid parameter: Hyperband eta must be >= 2, got 1"),  # eta before the space
    ({"tuner": "hyperband", "cv": 61}, {}, ValueError,
     "invalid parameter: CrossValidation with 61 folds requires at least 61 samples, got 60"),
    ({"tuner": "hb", "cv": 10**9}, {}, ValueError, "invalid parameter: CrossValidation with "),  # at once
    ({"tuner": "bo", "n_iter": 0}, {}, ValueError, NO_CANDIDATES),
])
def test_fit_refuses_bad_settings(kwargs, space, error, message):
    x, y = regression_data()
    with pytest.raises(error) as info:
        torvo.AutoTuner("dt", space, **kwargs).fit(x, y)
    assert str(info.value).startswith(message), str(info.value)


def test_fit_refuses_bad_data_and_weights():
    x, y = regression_data()
    tuner = torvo.AutoTuner("ridge", {"alpha": [1.0]}, cv=2)
    with pytest.raises(ValueError, match="sample_weight has 3 element"):
        tuner.fit(x, y, sample_weight=[1.0, 1.0, 1.0])
    with pytest.raises(ValueError, match="regression target contains non-finite value"):
        tuner.fit(x, np.where(y > 0, np.nan, y))
    with pytest.raises(ValueError, match="negative class label"):
        tuner.fit(x, -np.ones(len(y), dtype=np.int64))
    with pytest.raises(TypeError, match="argument 'x'"):
        tuner.fit(x.astype(np.float32), y)
    with pytest.raises(TypeError, match="argument 'sample_weight'"):
        tuner.fit(x, y, sample_weight="w")
    with pytest.raises(ValueError, match="^invalid parameter: KNearestNeighbors does not support sample weights yet; "
                                         "remove sample_weight or use a weight-aware learner$"):
        torvo.AutoTuner("knn", {"k": [3]}, cv=2).fit(x, y, sample_weight=np.ones(len(y)))
    # One weighted row: the fold that leaves it out has nothing to train on.
    with pytest.raises(ValueError, match="^invalid parameter: sample_weight: all [0-9]+ weights are zero — at "
                                         "least one sample must have positive weight$"):
        tuner.fit(x, y, sample_weight=np.eye(len(y))[0])


def test_a_failed_fit_keeps_the_earlier_model():
    x, y = regression_data()
    tuner = fitted("ridge", {"alpha": [0.5, 2.0]}, tuner="grid", cv=3)
    before = (tuner.best_params_, tuner.best_score_, tuner.predict(x))
    tuner.set_params(param_space={"alpha": ["big"]})
    with pytest.raises(RuntimeError, match="invalid value for parameter 'alpha'"):
        tuner.fit(x, y)
    assert tuner.best_params_ == before[0] and tuner.best_score_ == before[1]
    np.testing.assert_array_equal(tuner.predict(x), before[2])


# --- the search and the refit ---------------------------------------------------------------------

def test_grid_search_picks_the_best_and_refits_it_as_the_learner_itself_would_train():
    x, y = regression_data()
    w = np.random.default_rng(3).uniform(0.5, 2.0, size=len(y))
    for seed in (1, 2):
        tuner = fitted("ridge", {"alpha": [1000.0, 0.01, 50.0]}, tuner="grid", cv=4, seed=seed, sample_weight=w)
        assert tuner.best_params_ == {"alpha": 0.01}
        direct = torvo.Ridge(alpha=0.01)
        direct.fit(x, y, sample_weight=w)
        np.testing.assert_array_equal(tuner.predict(x), direct.predict(x))
    forest = fitted("rf", {"n_estimators": [3], "max_depth": [1, 5]}, tuner="grid", cv=3, seed=9)
    assert forest.best_params_ == {"max_depth": 5, "n_estimators": 3}
    direct = torvo.RandomForest(n_estimators=3, max_depth=5, seed=42)
    direct.fit(*regression_data())
    np.testing.assert_array_equal(forest.predict(x), direct.predict(x))
    assert forest.feature_importances_ == direct.feature_importances_


def test_equal_scores_follow_the_tie_rule():
    # Trees deeper than the data allows are the same tree: every configuration scores the same.
    space = {"max_depth": [40, 50, 60]}
    assert fitted("dt", space, tuner="grid", cv=3).best_params_ == {"max_depth": 40}  # rmse: the first
    assert fitted("dt", space, tuner="grid", cv=3, metric="r2").best_params_ == {"max_depth": 60}  # the last


def test_best_score_is_the_inner_cv_score_in_the_measure_direction():
    tuner = fitted("ridge", {"alpha": [0.01, 100.0]}, tuner="grid", cv=3, metric="mae")
    small = fitted("ridge", {"alpha": [0.01]}, tuner="grid", cv=3, metric="mae")
    assert tuner.best_score_ == small.best_score_ > 0
    r2 = fitted("ridge", {"alpha": [0.01, 100.0]}, tuner="grid", cv=3, metric="r2")
    assert r2.best_params_ == {"alpha": 0.01} and 0.9 < r2.best_score_ <= 1.0


def test_random_search_is_reproducible_and_reports_ints_for_integer_names():
    space = {"max_depth": (2, 12), "n_estimators": {"type": "uniform", "low": 2, "high": 6}}
    a = fitted("rf", space, n_iter=4, cv=3, seed=5)
    b = fitted("rf", space, n_iter=4, cv=3, seed=5)
    assert a.best_params_ == b.best_params_ and a.best_score_ == b.best_score_
    assert all(type(v) is int for v in a.best_params_.values())
    x, _ = regression_data()
    np.testing.assert_array_equal(a.predict(x), b.predict(x))
    booster = fitted("xgboost", {"learning_rate": {"type": "loguniform", "low": 0.05, "high": 0.5},
                                 "n_estimators": [5], "objective": ["huber"], "huber_delta": [0.5, 1.5]},
                     n_iter=3, cv=2)
    params = booster.best_params_
    assert type(params["learning_rate"]) is float and 0.05 <= params["learning_rate"] <= 0.5
    assert params["objective"] == "huber" and type(params["n_estimators"]) is int


def test_integer_targets_make_a_classification_whatever_the_metric():
    x, y = classification_data()
    tuner = fitted("dt", {"max_depth": [1, 3]}, data=classification_data, tuner="grid", cv=3, metric="accuracy")
    assert set(np.unique(tuner.predict(x))) <= {0.0, 1.0}
    assert tuner.predict_proba(x).shape == (len(y), 2)
    assert 0.5 < tuner.best_score_ <= 1.0
    with pytest.raises(RuntimeError, match="RMSE requires regression prediction"):
        fitted("dt", {"max_depth": [2]}, data=classification_data, cv=3, n_iter=1)
    regressor = fitted("dt", {"max_depth": [2]}, n_iter=1, cv=3)
    with pytest.raises(RuntimeError, match="^No probabilities available$"):
        regressor.predict_proba(x)


def test_the_space_object_is_read_at_every_fit_and_save_always_fails():
    space = {}
    tuner = torvo.AutoTuner("ridge", space, tuner="grid", cv=3)
    x, y = regression_data()
    tuner.fit(x, y)
    assert tuner.best_params_ == {}  # the factory's defaults, scored once
    space["alpha"] = [0.01]
    tuner.fit(x, y)
    assert tuner.best_params_ == {"alpha": 0.01}
    with pytest.raises(NotImplementedError, match="does not support save"):
        tuner.save("never_written.json")


NAN_ALPHA = r"^invalid parameter: ridge alpha is NaN; the model's coefficients would not be finite$"


@pytest.mark.parametrize("kwargs", [{"tuner": "grid", "cv": 3}, {"tuner": "random", "n_iter": 6, "cv": 3},
                                    {"tuner": "hb", "cv": 9}, {"tuner": "bo", "n_iter": 10, "cv": 3}],
                         ids=["grid", "random", "hyperband", "bayesian"])
def test_a_trial_refused_for_a_non_finite_model_scores_nan_and_the_search_goes_on(kwargs):
    # Ridge refuses a NaN alpha at fit (its coefficients would be NaN): such a trial could only have
    # predicted NaN, so it scores NaN and loses to every number.
    x, y = regression_data()
    for values in ([math.nan, 5.0], [5.0, math.nan, math.nan]):
        tuner = fitted("ridge", {"alpha": values}, seed=3, **kwargs)
        assert tuner.best_params_ == {"alpha": 5.0}
        if kwargs["tuner"] == "grid":
            assert tuner.best_score_ == fitted("ridge", {"alpha": [5.0]}, tuner="grid", cv=3, seed=3).best_score_
        direct = torvo.Ridge(alpha=5.0)
        direct.fit(x, y)
        np.testing.assert_array_equal(tuner.predict(x), direct.predict(x))
    # A booster refuses a learning_rate that is not finite the same way.
    booster = fitted("xgboost", {"learning_rate": [math.inf, 0.3], "n_estimators": [3]}, tuner="grid", cv=3)
    assert booster.best_params_ == {"learning_rate": 0.3, "n_estimators": 3}


def test_when_every_trial_is_refused_the_winner_refit_is_refused():
    with pytest.raises(ValueError, match=NAN_ALPHA):
        fitted("ridge", {"alpha": [math.nan]}, tuner="grid", cv=3)


# Nine rows and no usable split: every tree is one leaf, the residuals' mean, which is exactly 0 over
# all rows (the mean of 0 to 8 is exact) and not over a fold's rows, where a learning_rate of 1e300
# drives the next leaf past the double range. Every trial is refused; the refit on all rows trains.
LEAF_ROWS = (np.ones((9, 2)), np.arange(9.0))
HUGE_RATE = "invalid parameter: lightgbm learning_rate is {}; the model's predictions would not be finite"


@pytest.mark.parametrize("tuner", ["grid", "random", "hyperband", "bo"])
def test_when_every_trial_is_refused_the_search_raises_the_winners_refusal(tuner):
    x, y = LEAF_ROWS
    torvo.LightGBM(learning_rate=1e300).fit(x, y)
    with pytest.raises(ValueError) as caught:
        torvo.AutoTuner("lightgbm", {"learning_rate": [1e300, -1e300]}, tuner=tuner, cv=3).fit(x, y)
    assert re.fullmatch(re.escape(HUGE_RATE).replace(r"\{\}", "-?10{300}"), str(caught.value)), str(caught.value)
    # With one value every search names it, in the very words of the Bayesian optimizer.
    with pytest.raises(ValueError) as tuned:
        torvo.AutoTuner("lightgbm", {"learning_rate": [1e300]}, tuner=tuner, cv=3).fit(x, y)
    with pytest.raises(ValueError) as optimized:
        torvo.BayesianOptimizer(n_iter=6).optimize("lightgbm", {"learning_rate": [1e300]}, x, y, n_folds=3)
    assert str(tuned.value) == str(optimized.value) == HUGE_RATE.format("1" + "0" * 300)
    # One trial that trains is enough for the search to go on.
    ok = torvo.AutoTuner("lightgbm", {"learning_rate": [1e300, 0.1]}, tuner=tuner, cv=3)
    ok.fit(x, y)
    assert ok.best_params_ == {"learning_rate": 0.1} and not math.isnan(ok.best_score_)


@pytest.mark.parametrize("kwargs", [{"tuner": "grid"}, {"tuner": "random", "n_iter": 6}, {"tuner": "hb"},
                                    {"tuner": "bo", "n_iter": 6}])
def test_any_other_trial_failure_stops_the_search(kwargs):
    with pytest.raises(ValueError, match=r"^invalid parameter: knn k must be at least 1 \(got 0\)"):
        fitted("knn", {"k": [3, 0]}, seed=3, cv=3, **kwargs)


# --- Hyperband and Bayesian search ----------------------------------------------------------------

def test_hyperband_and_bayesian_agree_with_grid_on_the_same_folds():
    # One value to try: every trial scores it, so the best score is the grid's on the same folds.
    space = {"alpha": [0.3]}
    grid = fitted("ridge", space, tuner="grid", cv=2, seed=4)
    for tuner in ("bayesian", "bo"):
        bo = fitted("ridge", space, tuner=tuner, n_iter=6, n_initial=2, cv=2, seed=4)
        assert (bo.best_params_, bo.best_score_) == (grid.best_params_, grid.best_score_)
    hb = fitted("ridge", space, tuner="hb", cv=2, seed=4)  # R = 2: one bracket, one trial of 2 folds
    assert (hb.best_params_, hb.best_score_) == (grid.best_params_, grid.best_score_)


def test_hyperband_and_bayesian_tune_reproducibly_and_refit_the_winner():
    x, y = regression_data()
    space = {"alpha": {"type": "loguniform", "low": 1e-3, "high": 100.0}}
    for kwargs in ({"tuner": "hyperband", "cv": 5, "eta": 3}, {"tuner": "bayesian", "n_iter": 8, "cv": 3}):
        a = fitted("ridge", space, seed=11, **kwargs)
        b = fitted("ridge", space, seed=11, **kwargs)
        assert a.best_params_ == b.best_params_ and a.best_score_ == b.best_score_
        direct = torvo.Ridge(alpha=a.best_params_["alpha"])
        direct.fit(x, y)
        np.testing.assert_array_equal(a.predict(x), direct.predict(x))
