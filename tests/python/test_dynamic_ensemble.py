"""DynamicEnsemble: construction and parameters, the held-out selection split, competence votes and
their refusals."""
import math

import numpy as np
import pytest

import torvo
from meta_fixtures import base_list_refusals, fit

EMPTY = "DynamicEnsemble requires at least 1 base learner"
POOL = ["gaussian_nb", "knn", "decision_tree"]


def classif(n=200, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    y = (x[:, 0] + x[:, 1] * x[:, 2] > 0).astype(np.int64) + (x[:, 3] > 1.0)
    return x, y


def fitted(pool=POOL, data=classif, **kwargs):
    return fit(torvo.DynamicEnsemble(pool, **kwargs), data())


def test_construction_defaults_and_parameters():
    model = torvo.DynamicEnsemble(("knn", "knn"))
    params = model.get_params()
    assert params == {"base_learners": ["knn", "knn"], "k_neighbors": 7, "dsel_fraction": 0.3, "seed": 42}
    assert list(params) == ["base_learners", "k_neighbors", "dsel_fraction", "seed"]
    assert type(params["dsel_fraction"]) is float
    assert torvo.DynamicEnsemble.__text_signature__ == "(base_learners, k_neighbors=7, dsel_fraction=0.3, seed=42)"
    assert model.supports_classification is True and model.supports_regression is False
    for absent in ("properties", "supports_sample_weight", "feature_importances_"):
        assert not hasattr(model, absent)


@pytest.mark.parametrize("args, kwargs, error, text", base_list_refusals(EMPTY) + [
    ((["knn", "nope"],), {}, ValueError, 'unknown base learner id "nope"'),
    ((["nope"],), {"dsel_fraction": "x"}, TypeError, "argument 'dsel_fraction'"),
    ((["knn"],), {"k_neighbors": -1}, OverflowError, None),
])
def test_construction_refusals(args, kwargs, error, text):
    with pytest.raises(error, match=text):
        torvo.DynamicEnsemble(*args, **kwargs)


def test_set_params():
    model = torvo.DynamicEnsemble(["knn"])
    with pytest.raises(ValueError, match=f"^{EMPTY}$"):
        model.set_params(base_learners=[])
    with pytest.raises(ValueError, match='unknown base learner id "nope"'):
        model.set_params(seed=3, base_learners=["ridge", "nope"])
    assert model.get_params() == {"base_learners": ["knn"], "k_neighbors": 7, "dsel_fraction": 0.3, "seed": 3}
    model.set_params(dsel_fraction=-2, k_neighbors=0)
    assert model.get_params()["dsel_fraction"] == -2.0


def test_exact_refusals():
    x, y = classif()
    model = torvo.DynamicEnsemble(POOL)
    with pytest.raises(ValueError, match="^invalid parameter: dynamic_ensemble does not support regression; "
                                         "fit reads a float y"):
        model.fit(x, y + 0.5)
    with pytest.raises(ValueError, match="^invalid parameter: DynamicEnsemble requires at least 2 samples to split "
                                         "into a training set and a held-out DSEL$"):
        model.fit(x[:1], y[:1])
    with pytest.raises(ValueError, match="^invalid parameter: DynamicEnsemble does not support sample weights yet"):
        model.fit(x, y, sample_weight=np.ones(len(y)))
    with pytest.raises(ValueError, match="^invalid parameter: ridge does not support classification$"):
        torvo.DynamicEnsemble(["knn", "ridge"]).fit(x, y)
    model.fit(x, y)
    before = model.predict_proba(x)
    with pytest.raises(ValueError, match="^dimension mismatch: expected 4, got 3$"):
        model.predict(x[:, :3])
    with pytest.raises(ValueError):
        model.fit(x[:1], y[:1])
    np.testing.assert_array_equal(model.predict_proba(x), before)


@pytest.mark.parametrize("fraction", [0.0, -1.0, math.nan, math.inf, -math.inf, 1.0, 3.0, 1e300, 0.3])
def test_any_selection_share_trains(fraction):
    model, x, y = fitted(dsel_fraction=fraction)
    assert model.predict(x).shape == (len(y),)
    two = torvo.DynamicEnsemble(["decision_tree"], dsel_fraction=fraction)
    two.fit(x[:2], np.array([0, 1]))
    assert two.predict_proba(x[:3]).shape == (3, 2)


def test_probabilities_are_vote_shares_and_ties_go_to_the_higher_class():
    model, x, y = fitted()
    proba = model.predict_proba(x)
    assert proba.shape == (len(y), 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    # Shares of at most three voters: multiples of 1/1, 1/2 or 1/3.
    for row in proba:
        assert any(np.allclose(row * k, np.round(row * k)) for k in (1, 2, 3))
    labels = model.predict(x)
    top = proba.max(axis=1, keepdims=True)
    highest_tied = proba.shape[1] - 1 - np.argmax((proba == top)[:, ::-1], axis=1)
    np.testing.assert_array_equal(labels, highest_tied)
    assert (labels == y).mean() > 0.8


def test_zero_neighbours_is_a_plain_vote_of_every_model():
    x, y = classif()
    model = torvo.DynamicEnsemble(POOL, k_neighbors=0)
    model.fit(x, y)
    singles = []
    for base in POOL:
        one = torvo.DynamicEnsemble([base], k_neighbors=0)
        one.fit(x, y)
        singles.append(one.predict(x))
    votes = np.zeros((len(y), 3))
    for labels in singles:
        votes[np.arange(len(y)), labels.astype(int)] += 1
    np.testing.assert_array_equal(model.predict_proba(x), votes / 3)


def test_more_neighbours_than_selection_rows_use_the_whole_selection():
    x, y = classif()
    whole, _, _ = fitted(k_neighbors=10**9)
    exact, _, _ = fitted(k_neighbors=60)  # 200 rows * 0.3
    np.testing.assert_array_equal(whole.predict_proba(x), exact.predict_proba(x))


def test_equal_objects_predict_equally_and_hostile_rows_do_not_crash():
    a, x, _ = fitted()
    b, _, _ = fitted()
    np.testing.assert_array_equal(a.predict_proba(x), b.predict_proba(x))
    hostile = np.array([[np.nan, 0, 0, 0], [np.inf, -np.inf, 0, 0], [1e308, 1e308, 1e308, 1e308]])
    try:
        assert a.predict(hostile).shape == (3,)
    except ValueError:
        pass  # a base model's own refusal of such rows is a clean error
