"""DeepForest: the cascade's class surface, the floors on its counts and its refusals."""
import os

import numpy as np
import pytest

import torvo

SMALL = {"n_estimators_per_forest": 3, "max_depth": 4, "max_layers": 2, "seed": 5}


def classes3(n=90, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    s = x[:, 0] - 0.5 * x[:, 1] + 0.4 * rng.normal(size=n)
    return x, np.digitize(s, [-0.5, 0.5]).astype(np.int64)


def proba(model, x, y, query):
    model.fit(x, y)
    return model.predict_proba(query)


def test_defaults_are_reported_in_order():
    assert list(torvo.DeepForest().get_params().items()) == [
        ("n_forests_per_type", 2), ("n_estimators_per_forest", 100), ("max_depth", 10), ("cv_folds", 3),
        ("max_layers", 10), ("early_stopping_rounds", 2), ("seed", 42)]


@pytest.mark.parametrize("name,given,floor", [
    ("cv_folds", 0, 2), ("cv_folds", 1, 2), ("n_forests_per_type", 0, 1), ("n_estimators_per_forest", 0, 1),
    ("max_layers", 0, 1), ("early_stopping_rounds", 0, 1)])
def test_counts_below_their_floor_fit_as_the_floor_and_are_reported_as_given(name, given, floor):
    x, y = classes3()
    below = torvo.DeepForest(**{**SMALL, name: given})
    at_floor = torvo.DeepForest(**{**SMALL, name: floor})
    np.testing.assert_array_equal(proba(below, x, y, x[:20]), proba(at_floor, x, y, x[:20]))
    assert below.get_params()[name] == given


def test_depth_zero_reaches_the_forests():
    x, y = classes3()
    model = torvo.DeepForest(**{**SMALL, "max_depth": 0})
    model.fit(x, y)
    # Root-only trees: every row gets the same probabilities.
    p = model.predict_proba(x)
    assert np.all(p == p[0])


def test_two_fits_agree_and_a_class_without_rows_keeps_its_column():
    x, y = classes3()
    y = np.where(y == 1, 3, y)  # class 1 has a name but no row
    a, b = torvo.DeepForest(**SMALL), torvo.DeepForest(**SMALL)
    a.fit(x, y)
    b.fit(x, y)
    pa = a.predict_proba(x)
    np.testing.assert_array_equal(pa, b.predict_proba(x))
    assert pa.shape == (len(x), 4)
    assert np.all(pa[:, 1] == 0.0)
    assert 1 not in set(a.predict(x))
    np.testing.assert_allclose(pa.sum(axis=1), 1.0)


def test_too_few_rows_for_the_folds_and_cv_folds_one_lifting_it():
    x, y = np.array([[0.0], [1.0]]), np.array([0, 1])
    with pytest.raises(ValueError, match=r"^invalid parameter: CrossValidation with 3 folds requires at least 3 "
                                         r"samples, got 2$"):
        torvo.DeepForest(**SMALL).fit(x, y)
    torvo.DeepForest(**{**SMALL, "cv_folds": 1}).fit(x, y)


@pytest.mark.parametrize("x_nan,weights,message", [
    (True, True, "DeepForest does not support sample weights yet; remove sample_weight or use a weight-aware "
                 "learner"),
    (True, False, "NaN found at row 4, column 2"),
])
def test_weights_are_refused_before_nan(x_nan, weights, message):
    x, y = classes3()
    if x_nan:
        x[4, 2] = np.nan
    w = np.ones(len(y)) if weights else None
    with pytest.raises(ValueError) as err:
        torvo.DeepForest(**SMALL).fit(x, y, sample_weight=w)
    assert str(err.value) == "invalid parameter: " + message


def test_regression_is_refused():
    x, y = classes3()
    with pytest.raises(ValueError, match=r"^invalid parameter: deep_forest does not support regression; fit reads a float y"):
        torvo.DeepForest(**SMALL).fit(x, y.astype(float))


def test_save_refuses_and_writes_nothing_and_load_names_the_kind(tmp_path):
    x, y = classes3()
    model = torvo.DeepForest(**SMALL)
    path = tmp_path / "cascade.json"
    with pytest.raises(RuntimeError, match="Model not fitted"):
        model.save(str(path))
    model.fit(x, y)
    with pytest.raises(NotImplementedError, match="does not support save"):
        model.save(str(path))
    assert not os.path.exists(path)
    other = tmp_path / "forest.json"
    forest = torvo.RandomForest(n_estimators=2)
    forest.fit(x, y)
    forest.save(str(other))
    with pytest.raises(ValueError, match="expected a 'DeepForest' model"):
        torvo.DeepForest.load(str(other))


def test_capabilities_and_importances():
    model = torvo.DeepForest(**SMALL)
    assert model.properties["serializable"] is False
    assert model.supports_classification and not model.supports_regression
    assert not model.supports_sample_weight
    assert torvo.DeepForest.__doc__ is None
    model.fit(*classes3())
    assert model.feature_importances_ is None


def test_prediction_checks_the_column_count():
    x, y = classes3()
    model = torvo.DeepForest(**SMALL)
    model.fit(x, y)
    with pytest.raises(ValueError):
        model.predict(x[:, :3])
