"""Bagging: construction and parameters, bootstrap members, how predictions and importances combine,
and the save/load refusals of a composite model."""
import json

import numpy as np
import pytest

import torvo
from member_texts import REGRESSOR_PROBA_PATTERN
from meta_fixtures import COMPOSITE, NOT_FITTED, classif, fit, regress, weights_text

IDS = torvo.registered_learner_ids()
ZERO_MEMBERS = (
    "invalid parameter: bagging n_estimators must be at least 1 (got 0): an ensemble with zero members would "
    "silently predict a constant"
)
WEIGHTS = weights_text("Bagging")


def fitted(*args, data=classif, **kwargs):
    return fit(torvo.Bagging(*args, **kwargs), data())


# --- construction and parameters ------------------------------------------------------------------

def test_construction_defaults_and_signature():
    model = torvo.Bagging("decision_tree")
    assert model.get_params() == {"base": "decision_tree", "n_estimators": 10, "seed": 42}
    assert list(model.get_params()) == ["base", "n_estimators", "seed"]
    assert torvo.Bagging.__text_signature__ == "(base, n_estimators=10, seed=42)"
    assert torvo.Bagging.__doc__ is None or torvo.Bagging.__doc__ == ""
    assert torvo.Bagging(base="knn", seed=7, n_estimators=3).get_params() == {
        "base": "knn", "n_estimators": 3, "seed": 7}
    assert model.supports_classification is True and model.supports_regression is True
    for absent in ("properties", "supports_sample_weight"):
        assert not hasattr(model, absent)


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((), {}, TypeError, "missing required argument 'base'"),
    ((), {"n_estimators": 3}, TypeError, "missing required argument 'base'"),
    (("nope",), {}, ValueError, 'unknown base learner id "nope"; valid ids: ' + ", ".join(IDS)),
    (("bagging",), {}, ValueError, 'unknown base learner id "bagging"'),
    ((1,), {}, TypeError, "argument 'base'"),
    (("nope",), {"n_estimators": -1}, OverflowError, None),  # every conversion before the identifier check
    (("nope",), {"seed": 2**64}, OverflowError, None),
    (("knn",), {"n_estimators": 1.5}, TypeError, "argument 'n_estimators'"),
    (("knn", 1, 2, 3), {}, TypeError, "at most 3"),
    (("knn",), {"base": "knn"}, TypeError, "multiple values"),
    (("knn",), {"trees": 3}, TypeError, "unexpected keyword argument 'trees'"),
])
def test_construction_refusals(args, kwargs, error, text):
    with pytest.raises(error) as caught:
        torvo.Bagging(*args, **kwargs)
    if text is not None:
        assert text in str(caught.value)


def test_set_params_applies_keys_in_order_and_keeps_earlier_ones():
    model = torvo.Bagging("decision_tree")
    assert model.set_params() is None
    assert model.set_params(seed=5, base="ridge", n_estimators=0) is None
    assert model.get_params() == {"base": "ridge", "n_estimators": 0, "seed": 5}
    with pytest.raises(ValueError, match="invalid parameter 'trees' for this estimator"):
        model.set_params(seed=6, trees=3, n_estimators=4)
    assert model.get_params() == {"base": "ridge", "n_estimators": 0, "seed": 6}
    with pytest.raises(ValueError, match='unknown base learner id "Ridge"'):
        model.set_params(n_estimators=2, base="Ridge")
    assert model.get_params() == {"base": "ridge", "n_estimators": 2, "seed": 6}
    for bad, error in (({"n_estimators": -1}, OverflowError), ({"seed": 2**64}, OverflowError),
                       ({"base": 3}, TypeError), ({"seed": "1"}, TypeError)):
        with pytest.raises(error):
            model.set_params(**bad)
    assert model.get_params() == {"base": "ridge", "n_estimators": 2, "seed": 6}


def test_set_params_after_fit_keeps_the_model_until_the_next_fit():
    model, x, y = fitted("decision_tree", n_estimators=3)
    before = model.predict_proba(x)
    model.set_params(base="gaussian_nb", n_estimators=5)
    np.testing.assert_array_equal(model.predict_proba(x), before)
    model.fit(x, y)
    assert not np.array_equal(model.predict_proba(x), before)


def test_zero_members_are_accepted_then_refused_at_fit_after_the_weights():
    x, y = classif()
    model = torvo.Bagging("decision_tree", n_estimators=0)
    with pytest.raises(ValueError) as caught:
        model.fit(x, y)
    assert str(caught.value) == ZERO_MEMBERS
    with pytest.raises(ValueError) as caught:
        model.fit(x, y, sample_weight=np.ones(len(y)))
    assert str(caught.value) == WEIGHTS
    with pytest.raises(ValueError) as caught:
        torvo.Bagging("decision_tree", 2).fit(x, y, sample_weight=np.ones(len(y)))
    assert str(caught.value) == WEIGHTS


def test_an_absurd_member_count_fails_before_any_member_trains():
    x, y = classif(20)
    with pytest.raises(ValueError) as info:
        torvo.Bagging("decision_tree", n_estimators=2**62).fit(x, y)
    assert str(info.value) == ("invalid parameter: n_estimators=4611686018427387904 is too large: it asks for more "
                               "than any machine can hold")


# --- members ------------------------------------------------------------------------------------

@pytest.mark.parametrize("seed", [0, 41, 2**64 - 1])
@pytest.mark.parametrize("data", [classif, regress], ids=["classif", "regress"])
def test_member_i_of_seed_s_is_member_0_of_seed_s_plus_i(seed, data):
    x, y = data()
    pair = torvo.Bagging("decision_tree", n_estimators=2, seed=seed)
    pair.fit(x, y)
    singles = []
    for s in (seed, (seed + 1) % 2**64):
        one = torvo.Bagging("decision_tree", n_estimators=1, seed=s)
        one.fit(x, y)
        singles.append(one)
    if data is regress:
        np.testing.assert_array_equal(pair.predict(x), (singles[0].predict(x) + singles[1].predict(x)) / 2)
    else:
        mean = (singles[0].predict_proba(x) + singles[1].predict_proba(x)) / 2
        np.testing.assert_array_equal(pair.predict_proba(x), mean)


def test_two_fits_are_independent_and_identical():
    model, x, y = fitted("extra_trees", n_estimators=3, data=regress)
    first = model.predict(x)
    model.fit(x, y)
    np.testing.assert_array_equal(model.predict(x), first)


def test_members_that_miss_a_class_still_give_rows_of_every_class():
    # Class 2 has a single row: most one-member samples of 30 rows miss it.
    x = np.arange(30, dtype=np.float64).reshape(-1, 1)
    y = np.array([0] * 15 + [1] * 14 + [2], dtype=np.int64)
    missed = 0
    for seed in range(8):
        model = torvo.Bagging("decision_tree", n_estimators=1, seed=seed)
        model.fit(x, y)
        proba = model.predict_proba(x)
        assert proba.shape == (30, 3)
        np.testing.assert_allclose(proba.sum(axis=1), 1.0)
        missed += not proba[:, 2].any()
    assert missed > 0


def test_one_member_gives_that_members_own_answer():
    x, y = classif()
    model = torvo.Bagging("gaussian_nb", n_estimators=1)
    model.fit(x, y)
    proba = model.predict_proba(x)
    np.testing.assert_array_equal(model.predict(x), proba.shape[1] - 1 - np.argmax(proba[:, ::-1], axis=1))


def test_mean_probability_ties_go_to_the_higher_class():
    # Identical rows with labels 0 and 1: every tree ends in one leaf; two members whose leaves lean
    # opposite ways can tie, and every tie must answer class 1.
    x = np.zeros((4, 1))
    y = np.array([0, 0, 1, 1], dtype=np.int64)
    ties = 0
    for seed in range(12):
        model = torvo.Bagging("decision_tree", n_estimators=2, seed=seed)
        model.fit(x, y)
        proba, labels = model.predict_proba(x), model.predict(x)
        tied = proba[:, 0] == proba[:, 1]
        assert (labels[tied] == 1).all()
        assert (labels[~tied] == np.argmax(proba[~tied], axis=1)).all()
        ties += tied.any()
    assert ties > 0


def test_regression_is_the_plain_mean_and_has_no_probabilities():
    x, y = regress()
    model = torvo.Bagging("ridge", n_estimators=3)
    model.fit(x, y)
    parts = []
    for s in (42, 43, 44):
        one = torvo.Bagging("ridge", n_estimators=1, seed=s)
        one.fit(x, y)
        parts.append(one.predict(x))
    np.testing.assert_array_equal(model.predict(x), (parts[0] + parts[1] + parts[2]) / 3)
    with pytest.raises(RuntimeError, match=REGRESSOR_PROBA_PATTERN):
        model.predict_proba(x)


def test_importances_are_named_x0_and_sum_to_one_or_are_none():
    model, x, y = fitted("decision_tree", n_estimators=4)
    importances = model.feature_importances_
    assert [name for name, _ in importances] == ["x0", "x1", "x2", "x3"]
    assert sum(share for _, share in importances) == pytest.approx(1.0)
    assert importances[0][1] > importances[3][1]
    constant, _, _ = fitted("decision_tree", n_estimators=2, data=lambda: (np.ones((10, 2)), np.ones(10)))
    assert constant.feature_importances_ is None
    knn, _, _ = fitted("knn", n_estimators=2)
    assert knn.feature_importances_ is None


# --- failures -----------------------------------------------------------------------------------

def test_a_base_learners_refusal_passes_through_and_the_old_model_stays():
    model, x, y = fitted("decision_tree", n_estimators=2)
    before = model.predict_proba(x)
    model.set_params(base="ridge")
    with pytest.raises(ValueError, match="^invalid parameter: ridge does not support classification$"):
        model.fit(x, y)
    np.testing.assert_array_equal(model.predict_proba(x), before)
    _, xr, yr = fitted("ridge", data=regress)
    model.set_params(base="gaussian_nb")
    with pytest.raises(ValueError, match="gaussian_nb does not support regression"):
        model.fit(xr, yr)
    nan_x = x.copy()
    nan_x[::2, 1] = np.nan  # every sample draws some of these rows
    model.set_params(base="knn")
    with pytest.raises(ValueError, match="NaN found at row"):
        model.fit(nan_x, y)
    np.testing.assert_array_equal(model.predict_proba(x), before)


def test_predict_converts_x_before_the_fitted_check():
    model = torvo.Bagging("decision_tree")
    for member in (model.predict, model.predict_proba):
        with pytest.raises(TypeError, match="argument 'x'"):
            member([[1.0, 2.0]])
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            member(np.ones((2, 2)))
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        model.feature_importances_


def test_a_wrong_column_count_is_the_members_refusal():
    model, x, _ = fitted("decision_tree", n_estimators=2)
    with pytest.raises(ValueError, match="dimension mismatch"):
        model.predict(x[:, :3])


def test_many_rows_predict_like_their_blocks():
    # Large inputs are predicted in blocks of rows; every row must get the answer it gets alone.
    model, x, y = fitted("decision_tree", n_estimators=3)
    big = np.random.default_rng(9).normal(size=(5000, 4))
    proba = model.predict_proba(big)
    np.testing.assert_array_equal(proba[4990:], model.predict_proba(big[4990:]))
    np.testing.assert_array_equal(model.predict(big)[:7], model.predict(big[:7]))
    with pytest.raises(ValueError, match="dimension mismatch"):
        model.predict(big[:, :2])
    assert model.predict_proba(np.empty((0, 4))).shape == (0, proba.shape[1])


# --- save and load ------------------------------------------------------------------------------

def test_save_refuses_before_and_after_fit_and_writes_nothing(tmp_path):
    path = tmp_path / "bagging.json"
    model = torvo.Bagging("decision_tree", n_estimators=2)
    with pytest.raises(RuntimeError, match=f"^{NOT_FITTED}"):
        model.save(str(path))
    with pytest.raises(TypeError, match="argument 'path'"):
        model.save(path)
    x, y = classif()
    model.fit(x, y)
    with pytest.raises(NotImplementedError) as caught:
        model.save(str(path))
    assert str(caught.value) == COMPOSITE
    assert not path.exists()
    model.predict(x)


def test_load_names_the_kind_found_and_checks_the_flag_first(tmp_path):
    path = tmp_path / "forest.json"
    forest = torvo.RandomForest(n_estimators=2, max_depth=2)
    x, y = classif()
    forest.fit(x, y)
    forest.save(str(path))
    assert json.loads(path.read_text())["model"]["model_type"] == "RandomForest"
    with pytest.raises(ValueError) as caught:
        torvo.Bagging.load(str(path), is_classif=True)
    assert str(caught.value) == f"expected a 'Bagging' model in {path}, found 'RandomForest'"
    missing = str(tmp_path / "missing.json")
    with pytest.raises(TypeError, match="is_classif"):
        torvo.Bagging.load(missing, is_classif=1)
    with pytest.raises(Exception) as caught:
        torvo.Bagging.load(missing)
    assert "expected a 'Bagging'" not in str(caught.value)
