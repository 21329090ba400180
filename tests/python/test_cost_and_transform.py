"""CostSensitiveClassifier and TargetTransformRegressor: the least-cost labels over the base's
probabilities, the target transforms and their inverses, parameters, refusals and the save/load pair."""
import math
from functools import partial

import numpy as np
import pytest

import meta_fixtures
import torvo
from meta_fixtures import fit, weights_text

NOT_FITTED = f"^{meta_fixtures.NOT_FITTED}$"
PROBA_NEEDED = ("incompatible prediction: CostSensitiveClassifier requires a base learner that produces "
                "probabilities (e.g. logistic_regression, random_forest, gaussian_nb)")
REGRESSION_ONLY = ("invalid parameter: TargetTransformRegressor is a regression-only wrapper (target transforms "
                   "like log/sqrt have no meaning for class labels); fit reads an integer y as class labels: pass a "
                   "regression target as floats, e.g. y.astype(float)")
UNKNOWN_TRANSFORM = 'unknown transform "{}"; valid transforms: log, log1p, sqrt, standardize'
COST = [[0.0, 1.0], [5.0, 0.0]]
classif = partial(meta_fixtures.classif, classes=2)


def positive(n=120, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    return x, np.exp(x[:, 0] + 0.1 * rng.normal(size=n))


# --- cost-sensitive labels ------------------------------------------------------------------------

def test_least_expected_cost_overrides_the_most_probable_class():
    # Five neighbours of which one is class 1: every row has probabilities [0.8, 0.2], so
    # E_0 = 0.2 * 5 = 1.0 and E_1 = 0.8 * 1 = 0.8 pick class 1 though class 0 is likelier.
    model, x, _ = fit(torvo.CostSensitiveClassifier("knn", COST), five_neighbours())
    assert model.predict_proba(x).tolist() == [[0.8, 0.2]] * 5
    assert model.predict(x).tolist() == [1.0] * 5


def test_probabilities_pass_through_and_labels_are_the_cost_argmin():
    model, x, y = fit(torvo.CostSensitiveClassifier("gaussian_nb", [[0, 1, 4], [3, 0, 1], [9, 2, 0]]),
                      classif(classes=3))
    base, _, _ = fit(torvo.GaussianNB(), (x, y))
    proba = model.predict_proba(x)
    assert proba.tolist() == base.predict_proba(x).tolist()
    expected = np.argmin(proba @ np.array([[0, 1, 4], [3, 0, 1], [9, 2, 0]]), axis=1)
    assert model.predict(x).tolist() == expected.astype(float).tolist()


@pytest.mark.parametrize("matrix", [[[0, 0, 0]] * 3, [[1, 1, 1]] * 3, np.full((3, 3), 2.5)],
                         ids=["zero", "equal", "ndarray"])
def test_equal_expected_costs_pick_the_lowest_class(matrix):
    model, x, _ = fit(torvo.CostSensitiveClassifier("random_forest", matrix), classif(classes=3))
    assert set(model.predict(x).tolist()) == {0.0}


def five_neighbours():
    return np.arange(5.0).reshape(-1, 1), np.array([0, 0, 0, 0, 1])


@pytest.mark.parametrize("matrix, label", [
    ([[math.inf, 0], [math.inf, 0]], 1.0),     # E_0 = inf
    ([[0, math.inf], [1, 0]], 0.0),            # E_1 = 0.8 * inf: class 1 is forbidden here
    ([[0, -1], [0, 0]], 1.0),                  # a negative cost: E_1 = -0.8 < E_0 = 0
], ids=["inf", "inf later", "negative"])
def test_infinite_and_negative_costs_are_accepted(matrix, label):
    model, x, _ = fit(torvo.CostSensitiveClassifier("knn", matrix), five_neighbours())
    assert model.predict(x).tolist() == [label] * 5


@pytest.mark.parametrize("matrix, cell", [
    ([[0, 1], [math.nan, 0]], "[1][0]"),
    ([[0, math.nan], [math.nan, 0]], "[0][1]"),  # the first in row order
    (np.array([[math.nan, math.inf], [1, 0]]), "[0][0]"),
], ids=["one", "first of two", "ndarray"])
def test_a_nan_cost_is_refused_at_fit_naming_its_cell(matrix, cell):
    model, x, y = fit(torvo.CostSensitiveClassifier("knn", COST), five_neighbours())
    before = model.predict(x).tolist()
    model.set_params(cost_matrix=matrix)
    with pytest.raises(ValueError) as caught:
        model.fit(x, y)
    assert str(caught.value) == (f"invalid parameter: cost matrix entry {cell} is NaN; costs must be numbers "
                                 "(inf is allowed)")
    assert model.predict(x).tolist() == before  # the earlier model stays


def test_a_class_that_cannot_occur_adds_nothing_to_an_expected_cost():
    # The tree is sure of every training row, so each row's other class has probability 0: an
    # infinite cost for that class must not turn the row's expected costs into NaN.
    x = np.arange(20.0).reshape(-1, 1)
    y = (x[:, 0] >= 8).astype(np.int64)
    for matrix in ([[0, math.inf], [1, 0]], [[0, 1], [math.inf, 0]], [[0, math.inf], [math.inf, 0]]):
        model, _, _ = fit(torvo.CostSensitiveClassifier("decision_tree", matrix), (x, y))
        assert model.predict(x).tolist() == y.astype(float).tolist()
    # Where class 1 is possible, an infinite cost of predicting 0 for it does forbid label 0.
    model, _, _ = fit(torvo.CostSensitiveClassifier("knn", [[0, 1], [math.inf, 0]]), five_neighbours())
    assert model.predict(five_neighbours()[0]).tolist() == [1.0] * 5


@pytest.mark.parametrize("matrix, classes, text", [
    ([[0, 1], [1, 0]], 3, "cost matrix must be 3x3 (task has 3 classes), got 2 rows of lengths [2, 2]"),
    ([[0, 1, 1]] * 3, 2, "cost matrix must be 2x2 (task has 2 classes), got 3 rows of lengths [3, 3, 3]"),
    ([[0, 1], [1]], 2, "cost matrix must be 2x2 (task has 2 classes), got 2 rows of lengths [2, 1]"),
    ([], 2, "cost matrix must be 2x2 (task has 2 classes), got 0 rows of lengths []"),
], ids=["2x2 for 3", "3x3 for 2", "ragged", "empty"])
def test_the_shape_is_checked_at_fit(matrix, classes, text):
    model = torvo.CostSensitiveClassifier("gaussian_nb", matrix)
    with pytest.raises(ValueError) as caught:
        model.fit(*classif(classes=classes))
    assert str(caught.value) == "invalid parameter: " + text


def test_cost_sensitive_refusals_at_fit_and_predict():
    x, y = classif()
    model = torvo.CostSensitiveClassifier("gaussian_nb", [[0]])  # the weights come before the shape
    with pytest.raises(ValueError) as caught:
        model.fit(x, y, sample_weight=np.ones(len(y)))
    assert str(caught.value) == weights_text("CostSensitiveClassifier")
    with pytest.raises(ValueError) as caught:
        model.fit(x, y.astype(float))
    assert str(caught.value).startswith("invalid parameter: cost_sensitive does not support regression")
    with pytest.raises(ValueError, match="does not support classification"):
        torvo.CostSensitiveClassifier("linear_regression", COST).fit(x, y)
    without = [i for i in torvo.registered_learner_ids()
               if torvo.learner_properties(i)["supports_classification"]
               and not torvo.learner_properties(i)["supports_proba"]]
    for base in without:  # trains, then the first predict says what it needs
        model, _, _ = fit(torvo.CostSensitiveClassifier(base, COST), (x, y))
        with pytest.raises(RuntimeError) as caught:
            model.predict(x)
        assert str(caught.value) == PROBA_NEEDED


@pytest.mark.parametrize("matrix", ["ab", ["ab", "cd"], [[0, 1], "ab"], 3, [[0, "a"]]],
                         ids=["str", "str rows", "one str row", "int", "str entry"])
def test_a_matrix_that_is_not_rows_of_numbers_is_a_type_error(matrix):
    with pytest.raises(TypeError, match="cost_matrix"):
        torvo.CostSensitiveClassifier("knn", matrix)
    with pytest.raises(TypeError):
        torvo.CostSensitiveClassifier("knn", COST).set_params(cost_matrix=matrix)


# --- target transforms ----------------------------------------------------------------------------

@pytest.mark.parametrize("transform, y", [
    ("log", np.array([0.5, 1.0, 2.0, 7.0])),
    ("log1p", np.array([-0.999, 0.0, 3.0, 10.0])),
    ("sqrt", np.array([0.0, -0.0, 4.0, 9.0])),
    ("standardize", np.array([-3.0, 1.0, 2.0, 40.0])),
])
def test_each_transform_predicts_back_on_the_targets_scale(transform, y):
    x = np.arange(len(y), dtype=float).reshape(-1, 1)
    model = torvo.TargetTransformRegressor("decision_tree", transform=transform)
    model.fit(x, y)
    np.testing.assert_allclose(model.predict(x), y, rtol=1e-12, atol=1e-12)


def test_a_constant_target_under_standardize_predicts_the_constant():
    x = np.random.default_rng(0).normal(size=(30, 2))
    model = torvo.TargetTransformRegressor("decision_tree", "standardize")
    model.fit(x, np.full(30, 7.25))
    assert model.predict(x).tolist() == [7.25] * 30


@pytest.mark.parametrize("transform, y, text", [
    ("log", [1.0, 0.0, -1.0], "target value 0 at index 1 is outside the transform's domain (requires y > 0)"),
    ("log1p", [0.0, -1.0], "target value -1 at index 1 is outside the transform's domain (requires y > -1)"),
    ("sqrt", [1.0, 2.0, -0.5], "target value -0.5 at index 2 is outside the transform's domain (requires y >= 0)"),
    ("standardize", [1e308, 1e308], "the mean of the target is not finite (inf); rescale y"),
    ("standardize", [1e200, -1e200, 0.0], "the variance of the target is not finite (inf); rescale y"),
])
def test_targets_outside_the_domain_or_overflowing_are_refused(transform, y, text):
    model = torvo.TargetTransformRegressor("ridge", transform)
    with pytest.raises(ValueError) as caught:
        model.fit(np.ones((len(y), 1)), np.array(y))
    assert str(caught.value) == f"invalid parameter: target_transform({transform}): {text}"


def test_transform_refusals_at_fit_keep_the_earlier_model():
    x, y = positive()
    model, _, _ = fit(torvo.TargetTransformRegressor("random_forest"), (x, y))
    before = model.predict(x)
    for args, kwargs, text in [
        ((x, (y * 10).astype(np.int64)), {}, REGRESSION_ONLY),
        ((x, y), {"sample_weight": np.ones(len(y))}, weights_text("TargetTransformRegressor")),
    ]:
        with pytest.raises(ValueError) as caught:
            model.fit(*args, **kwargs)
        assert str(caught.value) == text
    with pytest.raises(ValueError, match="does not support regression"):
        torvo.TargetTransformRegressor("logistic_regression").fit(x, y)
    assert model.predict(x).tolist() == before.tolist()
    assert not hasattr(model, "predict_proba")


# --- both classes -----------------------------------------------------------------------------------

def test_construction_parameters_and_capabilities():
    cost = torvo.CostSensitiveClassifier("knn", np.array([[0, 1], [2, 0]]))
    assert cost.get_params() == {"base": "knn", "cost_matrix": [[0.0, 1.0], [2.0, 0.0]]}
    assert all(type(v) is float for row in cost.get_params()["cost_matrix"] for v in row)
    cost.get_params()["cost_matrix"][0][0] = 9.0  # a new list on every call
    assert cost.get_params()["cost_matrix"][0][0] == 0.0
    assert torvo.CostSensitiveClassifier.__text_signature__ == "(base, cost_matrix)"
    assert (cost.supports_classification, cost.supports_regression) == (True, False)
    transform = torvo.TargetTransformRegressor("knn")
    assert transform.get_params() == {"base": "knn", "transform": "log"}
    assert torvo.TargetTransformRegressor.__text_signature__ == "(base, transform=...)"
    assert "median" in torvo.TargetTransformRegressor.__doc__
    assert (transform.supports_classification, transform.supports_regression) == (False, True)
    for model in (cost, transform):
        for absent in ("properties", "supports_sample_weight"):
            assert not hasattr(model, absent)
        with pytest.raises(TypeError):
            model.get_params(1)
    with pytest.raises(TypeError, match="cost_matrix"):
        torvo.CostSensitiveClassifier("knn")
    with pytest.raises(TypeError, match="base"):
        torvo.TargetTransformRegressor()


@pytest.mark.parametrize("cls, args, text", [
    (torvo.TargetTransformRegressor, ("nope", "Log"), 'unknown base learner id "nope"'),
    (torvo.TargetTransformRegressor, ("knn", "Log"), UNKNOWN_TRANSFORM.format("Log")),
    (torvo.CostSensitiveClassifier, ("nope", "ab"), "argument 'cost_matrix'"),
    (torvo.CostSensitiveClassifier, ("nope", COST), 'unknown base learner id "nope"'),
])
def test_the_base_is_checked_before_the_transform(cls, args, text):
    with pytest.raises((ValueError, TypeError)) as caught:
        cls(*args)
    assert str(caught.value).startswith(text)


def test_set_params_checks_identifiers_and_transforms_and_keeps_old_values():
    transform = torvo.TargetTransformRegressor("knn", "sqrt")
    with pytest.raises(ValueError) as caught:
        transform.set_params(transform="Log")
    assert str(caught.value) == UNKNOWN_TRANSFORM.format("Log")
    transform.set_params(base="ridge", transform="standardize")
    with pytest.raises(ValueError, match='unknown base learner id "nope"'):
        transform.set_params(transform="log1p", base="nope")
    assert transform.get_params() == {"base": "ridge", "transform": "log1p"}
    cost = torvo.CostSensitiveClassifier("knn", COST)
    cost.set_params(cost_matrix=((1, 2, 3),))  # any shape is stored; fit checks it
    assert cost.get_params()["cost_matrix"] == [[1.0, 2.0, 3.0]]
    with pytest.raises(ValueError, match="invalid parameter 'transform' for this estimator"):
        cost.set_params(transform="log")


@pytest.mark.parametrize("make, data", [
    (lambda base: torvo.CostSensitiveClassifier(base, COST), classif),
    (lambda base: torvo.TargetTransformRegressor(base, "log"), positive),
], ids=["cost", "transform"])
def test_importances_unfitted_errors_and_save_load(make, data, tmp_path):
    knn, tree = make("knn"), make("random_forest")
    x, y = data()
    for call in (lambda: knn.predict(x), lambda: knn.feature_importances_):
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            call()
    with pytest.raises(TypeError, match="argument 'x'"):
        knn.predict(x.tolist())
    path = tmp_path / "model.json"
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        knn.save(str(path))
    knn.fit(x, y)
    tree.fit(x, y)
    assert knn.feature_importances_ is None
    forest = torvo.RandomForest()
    forest.fit(x, y)
    assert [name for name, _ in tree.feature_importances_] == ["x0", "x1", "x2", "x3"]
    with pytest.raises(NotImplementedError, match="factory-built composite"):
        tree.save(str(path))
    assert not path.exists()
    forest.save(str(path))
    name = type(tree).__name__
    with pytest.raises(ValueError) as caught:
        type(tree).load(str(path), is_classif=True)
    assert str(caught.value) == f"expected a '{name}' model in {path}, found 'RandomForest'"
    with pytest.raises(TypeError, match="is_classif"):
        type(tree).load(str(tmp_path / "missing.json"), is_classif=1)
