"""Learners whose trained parameters are plain numbers (coefficients, output weights, per-class
statistics) refuse a fit that would leave one of them not finite -- such a model could only predict
NaN -- naming the first infinite cell of x, else the setting that led there, and keep the model they
had."""

import re

import numpy as np
import pytest

import torvo
from learner_catalog import available, available_spatial

RNG = np.random.default_rng(5)
X = RNG.normal(size=(30, 3))
LABELS = (X[:, 0] + X[:, 1] > 0).astype(np.int64)
TARGETS = X @ np.array([1.0, -2.0, 0.5]) + 0.3

# A later cell of the other sign shows that the first infinite cell in row order is the one named.
X_INF = X.copy()
X_INF[4, 1] = np.inf
X_INF[17, 0] = -np.inf

COEFFICIENTS = "coefficients"
# (class, settings, classification task, what the refusal calls the parameters)
LEARNERS = [
    ("LinearRegression", {}, False, COEFFICIENTS),
    ("Ridge", {"alpha": 0.5}, False, COEFFICIENTS),
    ("Lasso", {"alpha": 0.01}, False, COEFFICIENTS),
    ("ElasticNet", {"alpha": 0.01, "l1_ratio": 0.5}, False, COEFFICIENTS),
    ("LogisticRegression", {}, True, COEFFICIENTS),
    ("LinearSVM", {"max_iter": 20, "seed": 3}, True, COEFFICIENTS),
    ("ExtremeLearningMachine", {"n_hidden": 8, "seed": 3}, True, "output weights"),
    ("ExtremeLearningMachine", {"n_hidden": 8, "seed": 3}, False, "output weights"),
    ("GaussianNB", {}, True, "per-class statistics"),
]


def _id(case):
    name, _, classify, _ = case
    return f"{name}-{'classif' if classify else 'regress'}"


def _refit_refused(model, x, y, settings=None):
    """Fits good data, then (with `settings` set) `x`: returns the refusal's text once the first model
    is seen to predict as before."""
    model.fit(X, y)
    before = model.predict(X)
    if settings:
        model.set_params(**settings)
    with pytest.raises(ValueError) as info:
        model.fit(x, y)
    np.testing.assert_array_equal(model.predict(X), before)
    return str(info.value)


@pytest.mark.parametrize("case", LEARNERS, ids=_id)
def test_an_infinite_cell_is_refused_naming_it_and_the_model_is_kept(case):
    name, settings, classify, parameters = case
    message = _refit_refused(getattr(torvo, name)(**settings), X_INF, LABELS if classify else TARGETS)
    assert message == f"invalid parameter: infinite value found at row 4, column 1; the model's {parameters} would " \
                      "not be finite"


# Each learner's own test file has its other settings that give parameters that are not finite.
@pytest.mark.parametrize("name, settings, classify, message", [
    ("Ridge", {"alpha": float("nan")}, False, "ridge alpha is NaN; the model's coefficients would not be finite"),
    # c is sound here: the first setting at fault is named, not the first one listed.
    ("LinearSVM", {"learning_rate": float("inf")}, True,
     "linear_svm learning_rate is inf; the model's coefficients would not be finite"),
], ids=["Ridge-nan-alpha", "LinearSVM-inf-rate"])
def test_a_setting_that_leaves_parameters_not_finite_is_named(name, settings, classify, message):
    refusal = _refit_refused(getattr(torvo, name)(), X, LABELS if classify else TARGETS, settings)
    assert refusal == f"invalid parameter: {message}"


@pytest.mark.parametrize("name, x, y, message", [
    # The squares of the deviations overflow: the variances are infinite.
    ("GaussianNB", np.array([[1e300], [-1e300], [2e300], [-1.5e300]]), np.array([0, 0, 1, 1]),
     "the model's per-class statistics would not be finite: training overflows on these values; rescale x"),
    # The squared deviations overflow: the scale statistics are infinite.
    ("LogisticRegression", np.array([[1e308], [-1e308], [1.7e308], [-1.7e308]]), np.array([0, 1, 0, 1]),
     "the model's coefficients would not be finite: training overflows on these values; rescale x"),
    # The sums x·y of the normal equations overflow.
    ("LinearRegression", np.array([[1.0], [2.0], [3.0], [4.0]]), np.array([1e308, 1.5e308, 1.7e308, 1.7e308]),
     "the model's coefficients would not be finite: training overflows on these values; rescale x and y"),
], ids=["GaussianNB", "LogisticRegression", "LinearRegression"])
def test_finite_values_that_overflow_ask_for_rescaling(name, x, y, message):
    with pytest.raises(ValueError) as info:
        getattr(torvo, name)().fit(x, y)
    assert str(info.value) == f"invalid parameter: {message}"


@pytest.mark.parametrize("make, classify, parameters", [
    (lambda: torvo.Bagging("ridge", n_estimators=3), False, COEFFICIENTS),
    (lambda: torvo.Bagging("gaussian_nb", n_estimators=3), True, "per-class statistics"),
    (lambda: torvo.Stacking(["linear_regression", "decision_tree"], meta="ridge", cv_folds=3), False, COEFFICIENTS),
    (lambda: torvo.DynamicEnsemble(("logistic_regression", "decision_tree")), True, COEFFICIENTS),
], ids=["Bagging-ridge", "Bagging-gaussian_nb", "Stacking", "DynamicEnsemble"])
def test_meta_learners_refuse_through_their_bases(make, classify, parameters):
    # The row counts within the base's own training rows (a bootstrap sample, a fold), so it is not fixed here.
    message = _refit_refused(make(), X_INF, LABELS if classify else TARGETS)
    assert re.fullmatch(rf"invalid parameter: infinite value found at row \d+, column 1; the model's {parameters} "
                        "would not be finite", message), message


# Boosters scale every leaf they add by learning_rate: one that is not finite leaves nothing but NaN
# or infinite predictions, so the fit is refused naming it.
BOOSTERS = [
    ("XGBoost", "xgboost", True), ("XGBoost", "xgboost", False),
    ("LightGBM", "lightgbm", True), ("LightGBM", "lightgbm", False),
    ("CatBoost", "catboost", True), ("CatBoost", "catboost", False),
    ("GradientBoosting", "gradient_boosting", True), ("GradientBoosting", "gradient_boosting", False),
    ("QuantileGB", "quantile_gb", False),
    ("AdaBoost", "adaboost", True),
    ("EBM", "ebm", True), ("EBM", "ebm", False),
]


@pytest.mark.parametrize("name, learner, classify", BOOSTERS, ids=[f"{b[0]}-{b[2]}" for b in BOOSTERS])
@pytest.mark.parametrize("rate", [float("nan"), float("inf"), -float("inf")])
def test_a_booster_refuses_a_learning_rate_that_is_not_finite(name, learner, classify, rate):
    settings = {"n_rounds" if name == "EBM" else "n_estimators": 3}
    message = _refit_refused(getattr(torvo, name)(**settings), X, LABELS if classify else TARGETS,
                             {"learning_rate": rate})
    value = "NaN" if rate != rate else ("inf" if rate > 0 else "-inf")
    assert message == f"invalid parameter: {learner} learning_rate is {value}; the model's predictions would not be " \
                      "finite"


@pytest.mark.parametrize("rate", [float("nan"), float("inf")])
def test_geo_xgboost_refuses_a_learning_rate_that_is_not_finite_under_its_own_name(rate):
    rng = np.random.default_rng(2)
    x, coords = rng.normal(size=(40, 2)), rng.uniform(0.0, 10.0, size=(40, 2))
    model = torvo.GeoXGBoost(n_estimators=3, learning_rate=rate)
    with pytest.raises(ValueError) as info:
        model.fit(x, x[:, 0], coords)
    assert str(info.value) == f"invalid parameter: geo_xgboost learning_rate is {'NaN' if rate != rate else 'inf'}; " \
                              "the model's predictions would not be finite"


# ---- every learner on finite inputs: a model that fits predicts finite values ----
# Finite targets near the float limit overflow a mean or a sum of leaves; a learning rate far past one
# step, or a negative L2 weight that cancels a leaf's hessian sum, drives scores past it. Each case
# either trains a model whose every prediction is finite, or is refused naming the setting or the
# targets' scale.

BIG = 1e308
N_ROWS = 60
SWEEP_X = np.random.default_rng(11).normal(size=(N_ROWS, 3))
WIDE_X = np.random.default_rng(12).normal(size=(200, 3)) * 3
SWEEP_COORDS = np.random.default_rng(13).uniform(0.0, 10.0, size=(N_ROWS, 2))
WIDE_COORDS = np.random.default_rng(14).uniform(0.0, 10.0, size=(200, 2))
_SHARES = np.random.default_rng(15).uniform(0.9, 1.0, size=N_ROWS)
HUGE_TARGETS = {
    "constant-minus": np.full(N_ROWS, -BIG),
    "constant-plus": np.full(N_ROWS, BIG),
    "near-plus": BIG * _SHARES,
    "near-minus": -BIG * _SHARES,
    # Both signs near the limit: sums overflow on the way even where the mean would not.
    "spanning": np.where(np.arange(N_ROWS) % 2 == 0, -BIG, BIG) * np.linspace(0.5, 1.0, N_ROWS),
}
ORDINARY_TARGETS = SWEEP_X[:, 0] + 0.5 * SWEEP_X[:, 1]
SWEEP_LABELS = (SWEEP_X[:, 0] > 0).astype(np.int64)

# The refusal of a fit whose trained numbers would not be finite; the target transform refuses a
# target whose own statistics overflow in its own words.
NON_FINITE_FIT = re.compile(r"invalid parameter: (.*would not be finite.*|target_transform\(\w+\): the \w+ of the "
                            r"target is not finite \(.*\); rescale y)")

REGRESSORS = [e for e in available() if e.regression]
SPATIAL = available_spatial()


def _fits_finite_or_refuses(entry, y, task, spatial=False, **settings):
    model = entry.make(task, y, **settings)
    try:
        if spatial:
            model.fit(SWEEP_X, y, SWEEP_COORDS)
        else:
            model.fit(SWEEP_X, y)
    except ValueError as refusal:
        assert NON_FINITE_FIT.fullmatch(str(refusal)), str(refusal)
        return str(refusal)
    if spatial:
        outputs = [model.predict(SWEEP_X, SWEEP_COORDS), model.predict(WIDE_X, WIDE_COORDS)]
    else:
        outputs = [model.predict(SWEEP_X), model.predict(WIDE_X)]
        if task == "classif" and entry.has_proba:
            outputs += [model.predict_proba(SWEEP_X), model.predict_proba(WIDE_X)]
    for out in outputs:
        assert np.all(np.isfinite(np.asarray(out, dtype=np.float64))), out
    return None


@pytest.mark.parametrize("targets", HUGE_TARGETS, ids=list(HUGE_TARGETS))
@pytest.mark.parametrize("entry", REGRESSORS + SPATIAL, ids=str)
def test_targets_near_the_float_limit_fit_finite_or_are_refused(entry, targets):
    _fits_finite_or_refuses(entry, HUGE_TARGETS[targets], "regress", spatial=entry in SPATIAL)


def _with_setting(setting):
    return [e for e in available() + SPATIAL if setting in e.make("regress" if e.regression else "classif").get_params()]


# A learning rate far past one step, and a negative L2 weight, on ordinary data.
SETTING_CASES = [(entry, name, value)
                 for name, values in [("learning_rate", [1e6, 1e300, -1e300]), ("lambda_", [-0.5, -1.0, -5.0])]
                 for entry in _with_setting(name) for value in values]


@pytest.mark.parametrize("entry, name, value", SETTING_CASES, ids=[f"{e}-{n}-{v:g}" for e, n, v in SETTING_CASES])
def test_a_finite_setting_that_drives_scores_far_fits_finite_or_is_refused(entry, name, value):
    if entry.regression:
        _fits_finite_or_refuses(entry, ORDINARY_TARGETS, "regress", spatial=entry in SPATIAL, **{name: value})
    if entry.classification:
        _fits_finite_or_refuses(entry, SWEEP_LABELS, "classif", **{name: value})


# The texts: a setting at fault is named with its value, else the targets' scale.
@pytest.mark.parametrize("make, y, message", [
    (lambda: torvo.DecisionTree(), np.full(N_ROWS, -BIG),
     "the model's predictions would not be finite: training overflows on targets as large as 1e+308; rescale y"),
    (lambda: torvo.KNearestNeighbors(k=3), HUGE_TARGETS["near-plus"],
     "the model's predictions would not be finite: training overflows on targets as large as "
     f"{np.max(HUGE_TARGETS['near-plus']):.3g}; rescale y"),
    # The targets' sums overflow before any round: no setting of the booster can help.
    (lambda: torvo.XGBoost(n_estimators=5), np.full(N_ROWS, -BIG),
     "the model's predictions would not be finite: training overflows on targets as large as 1e+308; rescale y"),
    (lambda: torvo.CatBoost(n_estimators=5), np.full(N_ROWS, BIG),
     "the model's predictions would not be finite: training overflows on targets as large as 1e+308; rescale y"),
    (lambda: torvo.LightGBM(n_estimators=5, learning_rate=1e300), ORDINARY_TARGETS,
     f"lightgbm learning_rate is {10**300}; the model's predictions would not be finite"),
    (lambda: torvo.XGBoost(n_estimators=10, max_depth=4, lambda_=-1.0), ORDINARY_TARGETS,
     "xgboost lambda_ is -1; the model's predictions would not be finite"),
    (lambda: torvo.XGBoost(n_estimators=5, learning_rate=-1e300), ORDINARY_TARGETS,
     f"xgboost learning_rate is -{10**300}; the model's predictions would not be finite"),
], ids=["DecisionTree-constant", "KNearestNeighbors-near", "XGBoost-constant", "CatBoost-constant",
        "LightGBM-rate", "XGBoost-lambda", "XGBoost-negative-rate"])
def test_the_refusal_names_the_setting_or_the_targets_scale(make, y, message):
    with pytest.raises(ValueError) as info:
        make().fit(SWEEP_X, y)
    assert str(info.value) == f"invalid parameter: {message}"


def test_geo_xgboost_names_its_own_setting_when_a_booster_inside_refuses():
    model = torvo.GeoXGBoost(bandwidth=30, n_estimators=8, max_depth=3, lambda_=-1.0, seed=3)
    with pytest.raises(ValueError) as info:
        model.fit(SWEEP_X, ORDINARY_TARGETS, SWEEP_COORDS)
    assert str(info.value) == "invalid parameter: geo_xgboost lambda_ is -1; the model's predictions would not be finite"


def test_bagging_averages_members_near_the_float_limit_without_overflow():
    # Each member predicts 0.8e308 (two rows sum to 1.6e308, still finite); four members sum past the
    # limit, their mean does not.
    x = np.array([[0.0], [1.0]])
    model = torvo.Bagging("decision_tree", n_estimators=4, seed=3)
    model.fit(x, np.full(2, 0.8 * BIG))
    np.testing.assert_array_equal(model.predict(x), np.full(2, 0.8 * BIG))


# ---- causal learners: effects are differences of outcome predictions ----
CAUSAL_X = np.random.default_rng(16).normal(size=(80, 3))
CAUSAL_T = (np.random.default_rng(17).uniform(size=80) > 0.5).astype(np.int64)
# Each arm's outcomes are finite and near the limit with opposite signs: their difference overflows.
CAUSAL_Y = np.where(CAUSAL_T == 1, BIG, -BIG) * np.random.default_rng(18).uniform(0.9, 1.0, size=80)
FIRST_TREATED = int(np.argmax(CAUSAL_T == 1))
CAUSAL_SCALE = f"{np.max(np.abs(CAUSAL_Y)):.3g}"


# Quantile boosting forms no sum of the outcomes (it starts from an arm's quantile and steps by signs),
# so its models train on them and the effects formed from its predictions overflow.
@pytest.mark.parametrize("make, what, unit", [
    (lambda: torvo.TLearner("quantile_gb", "quantile_gb"), "TLearner: the effect", 0),
    (lambda: torvo.XLearner("quantile_gb", "quantile_gb", "quantile_gb", "quantile_gb",
                            "logistic_regression"), "XLearner: the imputed effect", FIRST_TREATED),
    (lambda: torvo.RLearner("quantile_gb", "logistic_regression", "quantile_gb"),
     "RLearner: the pseudo-outcome", 0),
    (lambda: torvo.DrLearner("quantile_gb", "quantile_gb", "logistic_regression", "quantile_gb"),
     "DrLearner: the pseudo-outcome", 0),
], ids=["TLearner", "XLearner", "RLearner", "DrLearner"])
def test_a_causal_effect_that_overflows_is_refused_naming_the_outcomes_scale(make, what, unit):
    with pytest.raises(ValueError) as info:
        make().estimate(CAUSAL_X, CAUSAL_T, CAUSAL_Y)
    assert str(info.value) == f"invalid parameter: {what} of unit {unit} would not be finite: training overflows " \
                              f"on outcomes as large as {CAUSAL_SCALE}; rescale y"


# A tree's sums of an arm's outcomes overflow before any effect is formed: the base learner's refusal
# is the causal learner's, in its own terms.
@pytest.mark.parametrize("make, name", [
    (lambda: torvo.TLearner("decision_tree", "decision_tree"), "TLearner"),
    (lambda: torvo.XLearner("decision_tree", "decision_tree", "decision_tree", "decision_tree",
                            "logistic_regression"), "XLearner"),
    (lambda: torvo.RLearner("decision_tree", "logistic_regression", "decision_tree"), "RLearner"),
    (lambda: torvo.DrLearner("decision_tree", "decision_tree", "logistic_regression", "decision_tree"), "DrLearner"),
    (lambda: torvo.SLearner("decision_tree"), "SLearner"),
], ids=["TLearner", "XLearner", "RLearner", "DrLearner", "SLearner"])
def test_a_base_learner_whose_sums_overflow_is_refused_naming_the_outcomes_scale(make, name):
    with pytest.raises(ValueError) as info:
        make().estimate(CAUSAL_X, CAUSAL_T, CAUSAL_Y)
    assert str(info.value) == f"invalid parameter: {name}: training a base learner overflows on outcomes as large " \
                              f"as {CAUSAL_SCALE}; rescale y"


def test_the_average_effect_of_finite_effects_near_the_limit_is_finite():
    # Every unit's effect is 0.8e308 (an arm of two rows sums to 1.6e308, still finite); four of them
    # sum past the limit, their mean does not.
    x = np.array([[0.0], [1.0], [2.0], [3.0]])
    out = torvo.TLearner("decision_tree", "decision_tree").estimate(x, [1, 1, 0, 0], [0.8 * BIG, 0.8 * BIG, 0.0, 0.0])
    np.testing.assert_array_equal(out["cate"], np.full(4, 0.8 * BIG))
    assert out["ate"] == 0.8 * BIG
