"""ThresholdedClassifier: construction and parameters, the refusals of its own fit in their order,
fixed and tuned thresholds, and (for both holdout wrappers) the model-file refusals of a composite."""
import json
import re

import numpy as np
import pytest

import torvo
from meta_fixtures import COMPOSITE, NOT_FITTED, weights_text

UNKNOWN_METRIC = ('unknown threshold metric "{}"; valid metrics: f1, balanced_accuracy, accuracy, precision, '
                  'recall, mcc, kappa')
NOT_BINARY_Y = "ThresholdedClassifier is binary-classification only; pass integer 0/1 labels"
WEIGHTS = weights_text("ThresholdedClassifier")
RANGE = "invalid parameter: ThresholdedClassifier calib_fraction must be in (0, 1), got {}"


def binary(n=160, seed=0, noise=0.8):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    y = (x[:, 0] + noise * rng.normal(size=n) > 0.6).astype(np.int64)
    return x, y


# --- construction and parameters ------------------------------------------------------------------

def test_construction_defaults_signature_and_docstrings():
    model = torvo.ThresholdedClassifier("logistic_regression")
    assert model.get_params() == {"base": "logistic_regression", "threshold": None, "metric": "f1",
                                  "calib_fraction": 0.3, "seed": 42}
    assert list(model.get_params()) == ["base", "threshold", "metric", "calib_fraction", "seed"]
    cls = torvo.ThresholdedClassifier
    assert cls.__text_signature__ == "(base, threshold=None, metric=..., calib_fraction=0.3, seed=42)"
    assert "best_threshold_" in cls.__doc__ and "CostSensitiveClassifier" in cls.__doc__
    assert cls.best_threshold_.__doc__ == ("The decision threshold this fitted model applies (the fixed value, or\n"
                                           "the tuned winner). Raises if not fitted.")
    assert "tuning split" in cls.fit.__doc__
    assert cls.fit.__text_signature__ == "($self, x, y, sample_weight=None)"
    assert model.supports_classification is True and model.supports_regression is False
    odd = torvo.ThresholdedClassifier("knn", float("nan"), "kappa", 5.0, 1)
    assert np.isnan(odd.get_params()["threshold"]) and odd.get_params()["calib_fraction"] == 5.0


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((), {}, TypeError, "missing required argument 'base'"),
    (("knn",), {"metric": "F1"}, ValueError, UNKNOWN_METRIC.format("F1")),
    (("knn",), {"metric": ""}, ValueError, UNKNOWN_METRIC.format("")),
    (("knn",), {"metric": None}, TypeError, "argument 'metric'"),
    (("knn",), {"threshold": "a"}, TypeError, "argument 'threshold'"),
    (("nope",), {"metric": "nope"}, ValueError, 'unknown base learner id "nope"'),
])
def test_construction_refusals(args, kwargs, error, text):
    with pytest.raises(error) as caught:
        torvo.ThresholdedClassifier(*args, **kwargs)
    assert text in str(caught.value)


def test_set_params_applies_in_order_and_takes_effect_at_the_next_fit():
    x, y = binary()
    model = torvo.ThresholdedClassifier("gaussian_nb")
    with pytest.raises(ValueError, match=re.escape(UNKNOWN_METRIC.format("F1"))):
        model.set_params(seed=1, metric="F1")
    assert model.get_params()["metric"] == "f1" and model.get_params()["seed"] == 1
    with pytest.raises(ValueError, match=re.escape("invalid parameter 'foo' for this estimator")):
        model.set_params(metric="mcc", foo=1)
    assert model.get_params()["metric"] == "mcc"
    model.fit(x, y)
    tuned, labels = model.best_threshold_, model.predict(x)
    model.set_params(threshold=0.7)
    assert model.best_threshold_ == tuned
    np.testing.assert_array_equal(model.predict(x), labels)
    model.fit(x, y)
    assert model.best_threshold_ == 0.7
    model.set_params(threshold=None)
    model.fit(x, y)
    assert model.best_threshold_ == tuned


# --- fit: refusals in their order -----------------------------------------------------------------

def test_fit_refusals():
    x, y = binary()
    ones = np.ones(len(y))
    cases = [
        (dict(), (x, y.astype(float)), {}, ValueError, NOT_BINARY_Y),
        (dict(), (x, y.astype(float)), {"sample_weight": -ones}, ValueError, NOT_BINARY_Y),
        (dict(), (x, y), {"sample_weight": -ones}, ValueError, "sample_weight"),
        (dict(calib_fraction=0), (x, np.zeros_like(y)), {"sample_weight": ones}, ValueError, WEIGHTS),
        (dict(calib_fraction=0), (x, np.zeros_like(y)), {}, ValueError,
         "invalid parameter: ThresholdedClassifier is binary-only, but the task has 1 classes"),
        (dict(), (x, y * 2), {}, ValueError,
         "invalid parameter: ThresholdedClassifier is binary-only, but the task has 3 classes"),
        (dict(calib_fraction=0), (x, y), {}, ValueError, RANGE.format("0")),
        (dict(calib_fraction=5.0), (x, y), {}, ValueError, RANGE.format("5")),
        (dict(calib_fraction=float("nan")), (x, y), {}, ValueError, RANGE.format("NaN")),
        (dict(calib_fraction=1e-17), (x, y), {}, ValueError,
         "invalid parameter: Holdout ratio must be in (0, 1), got 1"),
        (dict(), (x[:1], y[:1] * 0 + 1), {}, ValueError,
         "invalid parameter: ThresholdedClassifier: the fit/tuning split left an empty side (0 fit, 1 calib rows "
         "from 1 samples)"),
        (dict(base="linear_regression"), (x, y), {}, ValueError,
         "invalid parameter: linear_regression does not support classification"),
    ]
    for settings, data, fit_kwargs, error, text in cases:
        model = torvo.ThresholdedClassifier(**{"base": "gaussian_nb", **settings})
        with pytest.raises(error) as caught:
            model.fit(*data, **fit_kwargs)
        assert text in str(caught.value), (settings, str(caught.value))
        for member in ("best_threshold_", "feature_importances_"):
            with pytest.raises(RuntimeError, match=NOT_FITTED):
                getattr(model, member)
    with pytest.raises(TypeError, match="argument 'x'"):
        torvo.ThresholdedClassifier("knn").predict([[1.0]])


def test_a_failed_fit_keeps_the_previous_model_and_threshold():
    x, y = binary()
    model = torvo.ThresholdedClassifier("gaussian_nb")
    model.fit(x, y)
    threshold, labels = model.best_threshold_, model.predict(x)
    model.set_params(calib_fraction=2.0)
    with pytest.raises(ValueError):
        model.fit(x, y)
    assert model.best_threshold_ == threshold
    np.testing.assert_array_equal(model.predict(x), labels)


# --- fixed and tuned thresholds ---------------------------------------------------------------------

def test_a_fixed_threshold_uses_at_least_and_never_checks_calib_fraction():
    x, y = binary()
    base = torvo.GaussianNB()
    base.fit(x, y)
    q = base.predict_proba(x)[:, 1]
    for threshold in (0.3, float(np.median(q)), 1.5, -1.0, float("nan")):
        model = torvo.ThresholdedClassifier("gaussian_nb", threshold=threshold, calib_fraction=5.0)
        model.fit(x, y.astype(bool))
        np.testing.assert_array_equal(model.predict(x), (threshold <= q).astype(float))
        np.testing.assert_array_equal(model.predict_proba(x), base.predict_proba(x))
        assert model.best_threshold_ == threshold or (np.isnan(threshold) and np.isnan(model.best_threshold_))


def test_tuning_on_separable_data_is_reproducible_and_keeps_the_base_probabilities():
    x, y = binary(noise=0.0)
    model = torvo.ThresholdedClassifier("logistic_regression", metric="balanced_accuracy")
    model.fit(x, y)
    assert model.best_threshold_ != 0.5 and 0.0 < model.best_threshold_ < 1.0
    assert (model.predict(x) == y).mean() > 0.95
    # The same seed gives the same threshold; predict_proba is the base's whatever the threshold.
    again = torvo.ThresholdedClassifier("logistic_regression", metric="balanced_accuracy")
    again.fit(x, y)
    assert again.best_threshold_ == model.best_threshold_
    base = torvo.LogisticRegression()
    base.fit(x, y)
    np.testing.assert_array_equal(model.predict_proba(x), base.predict_proba(x))


SEPARABLE_BASES = {"gradient_boosting": torvo.GradientBoosting, "random_forest": torvo.RandomForest,
                   "logistic_regression": torvo.LogisticRegression, "elm": torvo.ExtremeLearningMachine,
                   "oblique_forest": torvo.ObliqueForest, "linear_svm": torvo.LinearSVM}


@pytest.mark.parametrize("base", SEPARABLE_BASES)
@pytest.mark.parametrize("seed", [0, 1])
def test_a_tuned_threshold_on_separable_data_decides_new_rows_as_the_base_does(base, seed):
    # The base refitted on all rows gives new positives probabilities a little below the held-out
    # ones; a threshold at the edge of the held-out positives would call some of them negative.
    y = np.arange(200) % 2
    x = np.random.default_rng(seed).normal(size=(200, 4))
    x[:, 0] += 12 * y
    alone = SEPARABLE_BASES[base]()
    alone.fit(x[:140], y[:140])
    assert (alone.predict(x[140:]) == y[140:]).mean() == 1.0
    model = torvo.ThresholdedClassifier(base)
    model.fit(x[:140], y[:140])
    assert (model.predict(x[140:]) == y[140:]).mean() == 1.0


def test_feature_importances_are_the_refit_base_models():
    # Both holdout wrappers keep a default base trained on all rows.
    x, y = binary()
    model = torvo.ThresholdedClassifier("random_forest", threshold=0.5)
    model.fit(x, y)
    calibrated = torvo.CalibratedClassifier("random_forest")
    calibrated.fit(x, y)
    assert model.feature_importances_ is not None
    assert model.feature_importances_ == calibrated.feature_importances_


@pytest.mark.parametrize("metric", ["f1", "balanced_accuracy", "accuracy", "precision", "recall", "mcc", "kappa"])
def test_every_metric_tunes_to_a_threshold_in_range(metric):
    x, y = binary(seed=3)
    model = torvo.ThresholdedClassifier("gaussian_nb", metric=metric)
    model.fit(x, y)
    assert 0.0 <= model.best_threshold_ <= 2.0


# --- a holdout that cannot tell the candidates apart ----------------------------------------------

METRICS = ["f1", "balanced_accuracy", "accuracy", "precision", "recall", "mcc", "kappa"]


def few_of_one_class(flip):
    """Three rows of class 1 among 40 (of class 0 when flipped), well apart on the first column; the
    split of seed 2 holds out 12 rows, none of them those three."""
    rng = np.random.default_rng(0)
    y = np.zeros(40, np.int64)
    y[:3] = 1
    rng.shuffle(y)
    x = rng.normal(size=(40, 3))
    x[:, 0] += 4 * y
    return x, (1 - y if flip else y)


@pytest.mark.parametrize("flip", [False, True], ids=["holdout of class 0", "holdout of class 1"])
@pytest.mark.parametrize("metric", METRICS)
def test_a_holdout_of_one_class_keeps_the_base_rule(metric, flip):
    # Any threshold labels such a holdout equally well or badly by the metric's own lights: the
    # lowest (every row 1) or the one above every probability (every row 0) used to win by default.
    x, y = few_of_one_class(flip)
    model = torvo.ThresholdedClassifier("logistic_regression", metric=metric, seed=2)
    model.fit(x, y)
    assert model.best_threshold_ == 0.5
    base = torvo.LogisticRegression()
    base.fit(x, y)
    np.testing.assert_array_equal(model.predict(x), base.predict(x))
    assert (model.predict(x) == y).mean() == 1.0


@pytest.mark.parametrize("base", ["decision_tree", "logistic_regression", "gaussian_nb"])
def test_one_probability_for_every_row_keeps_the_base_rule_where_every_candidate_scores_alike(base):
    # Constant columns: the base gives every row the class share (about 0.27) as its probability, so
    # each candidate labels every row 1 or every row 0. These four metrics score the two alike and
    # so leave the base's rule; the other three prefer every row 0 on this holdout and keep that.
    y = (np.random.default_rng(1).random(60) < 0.3).astype(np.int64)
    x = np.zeros((60, 2))
    for metric in METRICS:
        model = torvo.ThresholdedClassifier(base, metric=metric)
        model.fit(x, y)
        q = model.predict_proba(x)[:, 1]
        assert np.all(q == q[0]) and 0.2 < q[0] < 0.3
        if metric in ("balanced_accuracy", "recall", "mcc", "kappa"):
            assert model.best_threshold_ == 0.5, metric
        else:
            assert model.best_threshold_ > 0.5 + q[0] - 1e-6, metric
        np.testing.assert_array_equal(model.predict(x), np.zeros(len(y)))


# --- model files (both holdout wrappers) ----------------------------------------------------------

@pytest.mark.parametrize("cls", [torvo.ThresholdedClassifier, torvo.CalibratedClassifier], ids=lambda c: c.__name__)
def test_save_and_load_refuse(cls, tmp_path):
    path = tmp_path / "model.json"
    model = cls("gaussian_nb")
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        model.save(str(path))
    x, y = binary()
    model.fit(x, y)
    with pytest.raises(NotImplementedError) as caught:
        model.save(str(path))
    assert str(caught.value) == COMPOSITE and not path.exists()

    forest = torvo.RandomForest(n_estimators=2, max_depth=2)
    forest.fit(x, y)
    forest.save(str(path))
    assert json.loads(path.read_text())["model"]["model_type"] == "RandomForest"
    with pytest.raises(ValueError) as caught:
        cls.load(str(path), is_classif=True)
    assert str(caught.value) == f"expected a '{cls.__name__}' model in {path}, found 'RandomForest'"
    with pytest.raises(TypeError, match="is_classif"):
        cls.load(str(tmp_path / "missing.json"), is_classif=1)
