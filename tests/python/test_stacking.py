"""Stacking: construction and parameters, out-of-fold meta features, a meta learner over them, and
the refusals of the splits, the weights and the meta learner."""
from functools import partial

import numpy as np
import pytest

import meta_fixtures
import torvo
from member_texts import REGRESSOR_PROBA_PATTERN

WEIGHTS = meta_fixtures.weights_text("Stacking")
EMPTY = "Stacking requires at least 1 base learner"
classif = partial(meta_fixtures.classif, n=150, cut=0.7)
regress = partial(meta_fixtures.regress, n=150)


def test_construction_defaults_and_parameters():
    model = torvo.Stacking(("decision_tree", "knn"))
    params = model.get_params()
    assert params == {"base_learners": ["decision_tree", "knn"], "meta": "logistic_regression", "cv_folds": 5,
                      "cv_seed": 42}
    assert list(params) == ["base_learners", "meta", "cv_folds", "cv_seed"]
    assert type(params["base_learners"]) is list
    assert torvo.Stacking.__text_signature__ == "(base_learners, meta=..., cv_folds=5, cv_seed=42)"
    assert model.supports_classification is True and model.supports_regression is True
    for absent in ("properties", "supports_sample_weight", "feature_importances_"):
        assert not hasattr(model, absent)


@pytest.mark.parametrize("args, kwargs, error, text", meta_fixtures.base_list_refusals(EMPTY) + [
    ((["knn", "nope"],), {"meta": "worse"}, ValueError, 'unknown base learner id "nope"'),
    ((["knn"],), {"meta": "worse"}, ValueError, 'unknown base learner id "worse"'),
    ((["nope"],), {"cv_folds": -1}, OverflowError, None),
    (([1],), {}, TypeError, "argument 'base_learners'"),
])
def test_construction_refusals(args, kwargs, error, text):
    with pytest.raises(error, match=text):
        torvo.Stacking(*args, **kwargs)


def test_set_params():
    model = torvo.Stacking(["knn"])
    with pytest.raises(ValueError, match=f"^{EMPTY}$"):
        model.set_params(base_learners=[])
    with pytest.raises(ValueError, match='unknown base learner id "nope"'):
        model.set_params(cv_seed=3, base_learners=["ridge", "nope"])
    assert model.get_params() == {"base_learners": ["knn"], "meta": "logistic_regression", "cv_folds": 5,
                                  "cv_seed": 3}
    model.set_params(cv_folds=1, meta="ridge", base_learners=("ridge", "ridge"))
    assert model.get_params()["base_learners"] == ["ridge", "ridge"]
    with pytest.raises(ValueError, match="invalid parameter 'folds' for this estimator"):
        model.set_params(folds=2)


@pytest.mark.parametrize("folds, text", [
    (0, "invalid parameter: CrossValidation requires at least 2 folds, got 0"),
    (1, "invalid parameter: CrossValidation requires at least 2 folds, got 1"),
    (200, "invalid parameter: CrossValidation with 200 folds requires at least 200 samples, got 150"),
])
def test_fold_counts_are_refused_at_fit(folds, text):
    x, y = classif()
    with pytest.raises(ValueError) as caught:
        torvo.Stacking(["decision_tree"], cv_folds=folds).fit(x, y)
    assert str(caught.value) == text


def test_weights_are_refused_before_the_folds_and_a_failed_fit_keeps_the_model():
    x, y = classif()
    model = torvo.Stacking(["decision_tree"], cv_folds=3)
    model.fit(x, y)
    before = model.predict_proba(x)
    model.set_params(cv_folds=1)
    with pytest.raises(ValueError) as caught:
        model.fit(x, y, sample_weight=np.ones(len(y)))
    assert str(caught.value) == WEIGHTS
    xr, yr = regress()
    model.set_params(cv_folds=3)
    with pytest.raises(ValueError, match="^invalid parameter: logistic_regression does not support regression; "):
        model.fit(xr, yr)
    np.testing.assert_array_equal(model.predict_proba(x), before)


@pytest.mark.parametrize("task, kwargs, text", [
    # The default meta learner classifies.
    ("regress", {}, "logistic_regression does not support regression; Stacking trains its meta learner on the same "
                    "task: pass meta='linear_regression' for a regression"),
    ("classif", {"meta": "linear_regression"},
     "linear_regression does not support classification; Stacking trains its meta learner on the same task: pass "
     "meta='logistic_regression' for a classification"),
])
def test_a_meta_learner_refusing_the_task_is_named_with_the_one_to_pass(task, kwargs, text):
    x, y = regress() if task == "regress" else classif()
    with pytest.raises(ValueError) as caught:
        torvo.Stacking(["decision_tree", "knn"], cv_folds=3, **kwargs).fit(x, y)
    assert str(caught.value) == "invalid parameter: " + text
    # A base learner's refusal is its own: there is no meta learner to name.
    with pytest.raises(ValueError) as caught:
        torvo.Stacking(["logistic_regression" if task == "regress" else "linear_regression"], **kwargs).fit(x, y)
    assert str(caught.value).endswith("does not support " + ("regression" if task == "regress" else "classification"))


def test_classification_gives_probability_rows_of_every_class():
    x, y = classif()
    model = torvo.Stacking(["random_forest", "knn"], cv_folds=3)
    model.fit(x, y)
    proba = model.predict_proba(x)
    assert proba.shape == (150, 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    assert (model.predict(x) == y).mean() > 0.8
    again = torvo.Stacking(["random_forest", "knn"], cv_folds=3)
    again.fit(x, y)
    np.testing.assert_array_equal(again.predict_proba(x), proba)
    other_seed = torvo.Stacking(["random_forest", "knn"], cv_folds=3, cv_seed=7)
    other_seed.fit(x, y)
    assert not np.array_equal(other_seed.predict_proba(x), proba)


def test_a_linear_stack_reproduces_a_noiseless_linear_target():
    rng = np.random.default_rng(2)
    x = rng.normal(size=(80, 3))
    y = x @ np.array([1.5, -2.0, 0.5]) + 3.0
    model = torvo.Stacking(["linear_regression"], meta="linear_regression", cv_folds=4)
    model.fit(x, y)
    np.testing.assert_allclose(model.predict(x), y, atol=1e-8)
    with pytest.raises(RuntimeError, match=REGRESSOR_PROBA_PATTERN):
        model.predict_proba(x)


def test_base_and_meta_refusals_pass_through_and_predict_checks_columns():
    x, y = classif()
    with pytest.raises(ValueError, match="^invalid parameter: ridge does not support classification; Stacking trains "
                                         "its meta learner on the same task: pass meta='logistic_regression' for a "
                                         "classification$"):
        torvo.Stacking(["decision_tree"], meta="ridge", cv_folds=3).fit(x, y)
    with pytest.raises(ValueError, match="^invalid parameter: ridge does not support classification$"):
        torvo.Stacking(["decision_tree", "ridge"], cv_folds=3).fit(x, y)
    model = torvo.Stacking(["decision_tree", "decision_tree"], cv_folds=3)
    model.fit(x, y)
    with pytest.raises(ValueError, match="dimension mismatch"):
        model.predict(x[:, :2])


def test_save_and_load_refuse(tmp_path):
    model = torvo.Stacking(["decision_tree"], cv_folds=2)
    with pytest.raises(RuntimeError, match="Model not fitted"):
        model.save(str(tmp_path / "s.json"))
    x, y = classif()
    model.fit(x, y)
    with pytest.raises(NotImplementedError, match="factory-built composite"):
        model.save(str(tmp_path / "s.json"))
    assert not (tmp_path / "s.json").exists()
    tree = torvo.DecisionTree()
    tree.fit(x, y)
    tree.save(str(tmp_path / "t.json"))
    with pytest.raises(ValueError, match=f"^expected a 'Stacking' model in {tmp_path / 't.json'}, found 'DecisionTree'$"):
        torvo.Stacking.load(str(tmp_path / "t.json"))
