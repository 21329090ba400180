"""Learners whose trained parameters are plain numbers (coefficients, output weights, per-class
statistics) refuse a fit that would leave one of them not finite -- such a model could only predict
NaN -- naming the first infinite cell of x, else the setting that led there, and keep the model they
had."""

import re

import numpy as np
import pytest

import torvo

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
