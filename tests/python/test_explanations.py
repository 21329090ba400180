"""permutation_importance, shap_values and conformal_predict on every learner class of the catalog."""
import math
import threading

import numpy as np
import pytest

import torvo
from learner_catalog import available
from member_texts import CONFORMAL_DOC, default_rmse_refusal
from reference_chacha import ReferenceStream

LEARNERS = [e for e in available() if e.explanation_members]
pytestmark = pytest.mark.skipif(not LEARNERS, reason="no learner classes in this build")
NOT_FITTED = "Model not fitted. Call fit() first."
REGRESSION_ONLY = "conformal_predict is only available for regression models"


def regression_data(n=120, p=3, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    return x, 3.0 * x[:, 0] - x[:, 1] + 0.05 * rng.normal(size=n)


def classification_data(n=120, p=3, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    return x, (x[:, 0] - 0.5 * x[:, 1] > 0).astype(np.int64)



def fit(entry, x, y):
    """A new model of the entry fitted with its settings for the task y asks for."""
    model = entry.make("classif" if np.asarray(y).dtype.kind in "iub" else "regress")
    model.fit(x, y)
    return model


def regression_fit(entry, n=120, p=3):
    x, y = regression_data(n, p)
    return fit(entry, x, y), x, y


def classification_fit(entry):
    x, y = classification_data()
    return fit(entry, x, y), x, y


def any_fit(entry):
    """A fitted model of the entry's regression task, or of its classification task when it has no other."""
    return regression_fit(entry) if entry.regression else classification_fit(entry)


def data_ignoring_column(entry, column=2):
    """A model trained while `column` was constant, and data in which that column varies."""
    x, y = regression_data(150)
    train = x.copy()
    train[:, column] = 0.0
    model = fit(entry, train, y)
    return model, x, y


REGRESSORS = [e for e in LEARNERS if e.regression]
CLASSIFIERS = [e for e in LEARNERS if e.classification]


# --- the members themselves ---------------------------------------------------------------------

# Classes whose members differ from the family's: a regression-only shap_values without target_class,
# and a conformal docstring of their own.
SHAP_SIGNATURE = "($self, x, y, n_background=50, feature_names=None, target_class=1)"
OWN_SHAP_SIGNATURES = {"QuantileForest": "($self, x, y, n_background=50, feature_names=None)"}
OWN_CONFORMAL_DOCS = {
    "QuantileForest": "Split conformal prediction intervals with guaranteed (1-alpha)\ncoverage from a held-out "
                      "calibration set \u2014 distribution-free, unlike\n`predict_interval`'s forest-native quantiles.",
}


@pytest.mark.parametrize("entry", LEARNERS, ids=str)
def test_member_signatures_and_docstrings(entry):
    cls = getattr(torvo, entry.name)
    assert cls.shap_values.__text_signature__ == OWN_SHAP_SIGNATURES.get(entry.name, SHAP_SIGNATURE)
    assert cls.shap_values.__doc__ == "Compute SHAP values for each sample."
    assert (cls.permutation_importance.__text_signature__
            == '($self, x, y, metric="rmse", n_repeats=5, seed=42, feature_names=None)')
    assert cls.permutation_importance.__doc__ == "Compute permutation importance."
    assert cls.conformal_predict.__text_signature__ == "($self, x_cal, y_cal, x_test, alpha=0.1)"
    assert cls.conformal_predict.__doc__ == OWN_CONFORMAL_DOCS.get(entry.name, CONFORMAL_DOC)


@pytest.mark.parametrize("entry", LEARNERS, ids=str)
@pytest.mark.parametrize(
    "call",
    [
        lambda m, x, y: m.shap_values(x, y),
        lambda m, x, y: m.permutation_importance(x, y),
        lambda m, x, y: m.conformal_predict(x, y, x),
    ],
    ids=["shap_values", "permutation_importance", "conformal_predict"],
)
def test_unfitted_object_refuses_after_argument_conversion(entry, call):
    x, y = regression_data()
    with pytest.raises(RuntimeError) as info:
        call(entry.make(), x, y)
    assert str(info.value) == NOT_FITTED
    # A bad argument is reported before the missing model.
    with pytest.raises(TypeError, match="^argument '(x|x_cal)': "):
        call(entry.make(), x.tolist(), y)


@pytest.mark.parametrize("entry", LEARNERS, ids=str)
@pytest.mark.parametrize(
    "call, exc, name",
    [
        (lambda m, x, y: m.shap_values(x, y, n_background=-1), OverflowError, None),
        (lambda m, x, y: m.shap_values(x, y, n_background=None), TypeError, "n_background"),
        (lambda m, x, y: m.shap_values(x, y, target_class=1.5), TypeError, "target_class"),
        (lambda m, x, y: m.shap_values(x, y, target_class=None), TypeError, "target_class"),
        (lambda m, x, y: m.shap_values(x, y, feature_names="abc"), TypeError, "feature_names"),
        (lambda m, x, y: m.shap_values(x.astype(np.float32), y), TypeError, "x"),
        (lambda m, x, y: m.permutation_importance(x, y, metric=1), TypeError, "metric"),
        (lambda m, x, y: m.permutation_importance(x, y, metric=None), TypeError, "metric"),
        (lambda m, x, y: m.permutation_importance(x, y, n_repeats=None), TypeError, "n_repeats"),
        (lambda m, x, y: m.permutation_importance(x, y, n_repeats=-2), OverflowError, None),
        (lambda m, x, y: m.permutation_importance(x, y, seed=None), TypeError, "seed"),
        (lambda m, x, y: m.permutation_importance(x, y, feature_names=[1, 2, 3]), TypeError, "feature_names"),
        (lambda m, x, y: m.conformal_predict(x, "abc", x), TypeError, "y_cal"),
        (lambda m, x, y: m.conformal_predict(x, y, x[:, 0]), TypeError, "x_test"),
        (lambda m, x, y: m.conformal_predict(x, y, x, alpha="0.1"), TypeError, "alpha"),
        (lambda m, x, y: m.conformal_predict(x, y, x, alpha=None), TypeError, "alpha"),
        (lambda m, x, y: m.conformal_predict(x, y, x, beta=0.1), TypeError, None),
    ],
)
def test_argument_errors(entry, call, exc, name):
    model, x, y = any_fit(entry)
    if name == "target_class" and entry.name in OWN_SHAP_SIGNATURES:
        name = None  # no such keyword: refused as an unexpected argument
    with pytest.raises(exc) as info:
        call(model, x, y)
    if name is not None:
        assert str(info.value).startswith(f"argument '{name}': ")


# --- permutation importance ---------------------------------------------------------------------

@pytest.mark.parametrize("entry", [e for e in REGRESSORS if e.constant_column_ok], ids=str)
def test_ignored_feature_has_exactly_zero_importance(entry):
    model, x, y = data_ignoring_column(entry)
    result = model.permutation_importance(x, y, metric="mae", n_repeats=4)
    by_name = {r["feature"]: r for r in result}
    assert by_name["f2"]["importance"] == 0.0 and by_name["f2"]["std_dev"] == 0.0
    if entry.learns_from_few_rows:
        assert by_name["f0"]["importance"] > by_name["f1"]["importance"] > 0.0
    assert [r["feature"] for r in result] == ["f0", "f1", "f2"]
    for r in result:
        assert list(r) == ["feature", "importance", "std_dev"]
        assert type(r["importance"]) is float and r["std_dev"] >= 0.0


@pytest.mark.parametrize("entry", REGRESSORS, ids=str)
def test_zero_repeats_give_nan_in_column_order(entry):
    model, x, y = regression_fit(entry)
    result = model.permutation_importance(x, y, n_repeats=0, feature_names=["c", "a", "b"])
    assert [r["feature"] for r in result] == ["c", "a", "b"]
    assert all(math.isnan(r["importance"]) and math.isnan(r["std_dev"]) for r in result)


@pytest.mark.parametrize("entry", REGRESSORS, ids=str)
def test_permutation_importance_measures_and_determinism(entry):
    model, x, y = regression_fit(entry)
    first = model.permutation_importance(x, y)
    assert model.permutation_importance(x, y) == first
    assert model.permutation_importance(x, y, seed=42, n_repeats=5) == first
    # A maximised measure ranks the same strong feature first with a positive drop.
    r2 = model.permutation_importance(x, y, metric="r2")
    if entry.learns_from_few_rows:
        assert r2[0]["feature"] == "f0" and r2[0]["importance"] > 0.5
    # Integer targets are read as values for a regressor.
    as_ints = model.permutation_importance(x, np.round(y).astype(np.int64), metric="mae")
    assert len(as_ints) == 3
    # A single row: nothing is shuffled, so every repeat scores the baseline; their mean (a sum divided by
    # the repeat count) may differ from it in the last bit.
    for r in model.permutation_importance(x[:1], y[:1], metric="mae"):
        assert abs(r["importance"]) < 1e-12 and abs(r["std_dev"]) < 1e-12
    for r in model.permutation_importance(x[:1], y[:1], metric="mae", n_repeats=1):
        assert r["importance"] == 0.0 and r["std_dev"] == 0.0


@pytest.mark.parametrize("entry", CLASSIFIERS, ids=str)
def test_permutation_importance_of_a_classifier(entry):
    model, x, y = classification_fit(entry)
    with pytest.raises(RuntimeError) as info:
        model.permutation_importance(x, y)
    assert str(info.value) == default_rmse_refusal("permutation_importance")
    result = model.permutation_importance(x, y, metric="accuracy")
    if entry.learns_from_few_rows:
        assert result[0]["feature"] == "f0" and result[0]["importance"] > 0.1
    with pytest.raises(ValueError, match="negative class label"):
        model.permutation_importance(x, -y - 1, metric="accuracy")


@pytest.mark.parametrize("entry", REGRESSORS, ids=str)
@pytest.mark.parametrize(
    "kwargs, x_rows, y_len, exc, message",
    [
        ({"metric": "RMSE"}, 120, 120, ValueError, "Unknown metric: RMSE"),
        ({"metric": "nope", "feature_names": ["a"]}, 120, 120, ValueError, "Unknown metric: nope"),
        ({"feature_names": ["a", "b"]}, 120, 120, ValueError, "dimension mismatch: expected 3, got 2"),
        ({}, 120, 7, ValueError, "dimension mismatch: expected 120, got 7"),
        ({}, 0, 0, RuntimeError, "empty dataset"),
    ],
)
def test_permutation_importance_refusals(entry, kwargs, x_rows, y_len, exc, message):
    model, x, y = regression_fit(entry)
    x = np.resize(x, (x_rows, 3))
    with pytest.raises(exc) as info:
        model.permutation_importance(x, np.resize(y, y_len), **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("entry", REGRESSORS, ids=str)
def test_permutation_importance_wrong_column_count_is_the_models_error(entry):
    model, x, y = regression_fit(entry)
    with pytest.raises((ValueError, RuntimeError)):
        model.permutation_importance(x[:, :2], y)


# --- SHAP values --------------------------------------------------------------------------------

@pytest.mark.parametrize("entry", REGRESSORS, ids=str)
def test_one_feature_shap_is_exact(entry):
    rng = np.random.default_rng(3)
    x = rng.uniform(-2, 2, size=(40, 1))
    y = np.sin(2 * x[:, 0])
    model = fit(entry, x, y)
    result = model.shap_values(x, y, n_background=100)
    predictions = model.predict(x)
    assert result["base_value"] == pytest.approx(predictions.mean(), abs=1e-12)
    np.testing.assert_allclose(result["values"][:, 0], predictions - predictions.mean(), atol=1e-12)


@pytest.mark.parametrize("entry", REGRESSORS, ids=str)
def test_one_feature_shap_follows_the_seed_42_background(entry):
    rng = np.random.default_rng(4)
    x = rng.uniform(-2, 2, size=(30, 1))
    y = x[:, 0] ** 2
    model = fit(entry, x, y)
    background = list(range(30))
    ReferenceStream(42).permute(background)
    background = background[:7]
    f = model.predict(x)
    base = -0.0
    for b in background:
        base += f[b]
    base /= 7
    result = model.shap_values(x, y, n_background=7)
    assert result["base_value"] == base
    for i in range(30):
        phi = 0.0
        for b in background:
            for _ in range(3):
                phi = (f[i] - f[b]) + phi
        assert result["values"][i, 0] == phi / 21


@pytest.mark.parametrize("entry", REGRESSORS, ids=str)
def test_shap_additivity_and_result_form(entry):
    model, x, y = regression_fit(entry, n=60, p=4)
    result = model.shap_values(x, y, n_background=10)
    assert list(result) == ["values", "base_value", "feature_names", "global_importance"]
    values = result["values"]
    assert values.shape == (60, 4) and values.dtype == np.float64
    assert type(result["base_value"]) is float
    assert result["feature_names"] == ["f0", "f1", "f2", "f3"]
    np.testing.assert_allclose(values.sum(axis=1), model.predict(x) - result["base_value"], atol=1e-9)
    global_importance = result["global_importance"]
    assert [name for name, _ in global_importance] == ["f0", "f1", "f2", "f3"]
    assert all(isinstance(item, tuple) for item in global_importance)
    np.testing.assert_allclose([v for _, v in global_importance], np.abs(values).mean(axis=0), rtol=1e-12)
    # Equal calls, equal results; the learner's seed plays no part.
    again = model.shap_values(x, y, n_background=10)
    np.testing.assert_array_equal(again["values"], values)


@pytest.mark.parametrize("entry", REGRESSORS, ids=str)
def test_shap_background_edge_cases(entry):
    model, x, y = regression_fit(entry, n=30)
    empty = model.shap_values(x[:3], y[:3], n_background=0)
    assert math.isnan(empty["base_value"]) and np.isnan(empty["values"]).all()
    named = model.shap_values(x, y, feature_names=["a", "b", "c"], n_background=5)
    assert named["feature_names"] == ["a", "b", "c"]
    assert [n for n, _ in named["global_importance"]] == ["a", "b", "c"]
    unnamed = model.shap_values(x, y, feature_names=None, n_background=5)
    np.testing.assert_array_equal(unnamed["values"], named["values"])


@pytest.mark.parametrize("entry", CLASSIFIERS, ids=str)
def test_shap_of_a_classifier_explains_class_probability(entry):
    model, x, y = classification_fit(entry)
    one = model.shap_values(x[:20], y[:20], n_background=8)
    zero = model.shap_values(x[:20], y[:20], n_background=8, target_class=0)
    # Two classes: p0 = 1 - p1, so the contributions mirror each other.
    np.testing.assert_allclose(zero["values"], -one["values"], atol=1e-12)
    assert zero["base_value"] == pytest.approx(1.0 - one["base_value"], abs=1e-12)
    assert 0.0 <= one["base_value"] <= 1.0
    with pytest.raises(ValueError) as info:
        model.shap_values(x, y, target_class=2)
    assert str(info.value) == "invalid parameter: target_class 2 out of range"


@pytest.mark.parametrize("entry", REGRESSORS, ids=str)
@pytest.mark.parametrize(
    "kwargs, y_len, exc, message",
    [
        ({"feature_names": ["a", "b", "c", "d"]}, 120, ValueError, "dimension mismatch: expected 3, got 4"),
        ({}, 119, ValueError, "dimension mismatch: expected 120, got 119"),
    ],
)
def test_shap_refusals(entry, kwargs, y_len, exc, message):
    model, x, y = regression_fit(entry)
    with pytest.raises(exc) as info:
        model.shap_values(x, y[:y_len], **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("entry", REGRESSORS, ids=str)
def test_two_threads_explain_one_object(entry):
    model, x, y = regression_fit(entry, n=40)
    results = [None, None]

    def work(i):
        results[i] = model.shap_values(x, y, n_background=5)["values"]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    np.testing.assert_array_equal(results[0], results[1])


# --- conformal prediction -----------------------------------------------------------------------

def kth_residual(residuals, alpha):
    n = len(residuals)
    k = math.ceil((1 - alpha) * (n + 1.0))
    return math.inf if k > n else sorted(residuals)[k - 1]


@pytest.mark.parametrize("entry", REGRESSORS, ids=str)
@pytest.mark.parametrize("bad, text", [(math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf")])
def test_conformal_refuses_non_finite_calibration_targets(entry, bad, text):
    model, _, _ = regression_fit(entry)
    x_cal, y_cal = regression_data(20, seed=5)
    y_cal[7] = bad
    with pytest.raises(ValueError) as info:
        model.conformal_predict(x_cal, y_cal, x_cal)
    assert str(info.value) == f"y_cal contains non-finite value {text} at index 7; calibration targets must be finite"


@pytest.mark.parametrize("entry", REGRESSORS, ids=str)
@pytest.mark.parametrize("n_cal, alpha", [(30, 0.1), (9, 0.1), (10, 0.2), (4, 0.1), (10, 0.05)])
def test_conformal_interval_is_the_kth_residual(entry, n_cal, alpha):
    model, _, _ = regression_fit(entry)
    x_cal, y_cal = regression_data(n_cal, seed=5)
    x_test, _ = regression_data(7, seed=6)
    result = model.conformal_predict(x_cal, list(y_cal), x_test, alpha=alpha)
    assert list(result) == ["predictions", "lower", "upper", "interval_width", "alpha"]
    q = kth_residual(list(np.abs(model.predict(x_cal) - y_cal)), alpha)
    assert result["interval_width"] == q
    assert result["alpha"] == alpha
    np.testing.assert_array_equal(result["predictions"], model.predict(x_test))
    np.testing.assert_array_equal(result["lower"], result["predictions"] - q)
    np.testing.assert_array_equal(result["upper"], result["predictions"] + q)
    if n_cal in (4, 10) and alpha in (0.1, 0.05):
        assert q == math.inf and (result["lower"] == -math.inf).all()


@pytest.mark.parametrize("entry", REGRESSORS, ids=str)
@pytest.mark.parametrize(
    "alpha, y_len, exc, message",
    [
        (1.0, 20, ValueError, "invalid parameter: conformal alpha must be in (0, 1), got 1"),
        (0, 20, ValueError, "invalid parameter: conformal alpha must be in (0, 1), got 0"),
        (float("nan"), 20, ValueError, "invalid parameter: conformal alpha must be in (0, 1), got NaN"),
        (0.1, 25, ValueError, "dimension mismatch: expected 25, got 20"),
        (0.1, 0, RuntimeError, "empty dataset"),
    ],
)
def test_conformal_refusals(entry, alpha, y_len, exc, message):
    model, _, _ = regression_fit(entry)
    x_cal, y_cal = regression_data(20, seed=5)
    with pytest.raises(exc) as info:
        model.conformal_predict(x_cal, np.resize(y_cal, y_len), x_cal, alpha=alpha)
    assert str(info.value) == message


@pytest.mark.parametrize("entry", CLASSIFIERS, ids=str)
def test_conformal_refuses_classifiers(entry):
    model, x, y = classification_fit(entry)
    with pytest.raises(RuntimeError) as info:
        model.conformal_predict(x, y.astype(float), x)
    assert str(info.value) == REGRESSION_ONLY


@pytest.mark.parametrize("entry", [e for e in LEARNERS if e.classification and e.saveable and not e.record_kind_from_flag],
                         ids=str)
def test_flag_from_load_decides_the_road(entry, tmp_path):
    model, x, y = classification_fit(entry)
    path = tmp_path / "model.json"
    try:
        model.save(str(path))
    except RuntimeError as error:
        pytest.skip(str(error))
    loaded = getattr(torvo, entry.name).load(str(path), is_classif=False)
    with pytest.raises(RuntimeError) as info:
        loaded.conformal_predict(x, y.astype(float), x)
    assert str(info.value) == "incompatible prediction: Expected regression prediction"
    with pytest.raises(RuntimeError) as info:
        loaded.shap_values(x, y)
    assert str(info.value) == "incompatible prediction: Expected regression"
    with pytest.raises(RuntimeError) as info:
        loaded.permutation_importance(x, y)
    assert str(info.value) == "incompatible prediction: RMSE requires regression prediction with truth"
