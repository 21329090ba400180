"""LinearRegression and Ridge from Python: the worked examples of least squares, the refusals, the
class surface, the model file and the explanation members on a linear model."""

import inspect
import json
import threading

import numpy as np
import pytest

import torvo
from torvo import LinearRegression, Ridge


def column(*values):
    return np.array(values, dtype=np.float64).reshape(-1, 1)


X3 = column(1, 2, 3)
Y3 = np.array([1.0, 3.0, 5.0])


def coefficients(model, p=1):
    """The fitted weights read back through predictions: the intercept, then one slope per feature."""
    intercept = model.predict(np.zeros((1, p)))[0]
    slopes = [model.predict(np.eye(p)[j:j + 1])[0] - intercept for j in range(p)]
    return slopes + [intercept]


def saved_weights(model, path):
    model.save(str(path))
    return json.loads(path.read_text())["model"]["weights"]["data"]


# --- worked examples -----------------------------------------------------------------------------

@pytest.mark.parametrize("make, weights, expected", [
    (LinearRegression, None, [2.0, -1.0]),
    (LinearRegression, [2.0, 2.0, 2.0], [2.0, -1.0]),
    (lambda: Ridge(1.0), None, [4 / 3, 1 / 3]),           # A = [[15, 6], [6, 3]], b = [22, 9]
    (lambda: Ridge(1.0), [2.0, 2.0, 2.0], [1.6, -0.2]),  # the penalty is not scaled by the weights
    (lambda: Ridge(0.5), None, [1.6, -0.2]),
])
def test_worked_examples(make, weights, expected, tmp_path):
    model = make()
    model.fit(X3, Y3, sample_weight=weights)
    assert saved_weights(model, tmp_path / "m.json") == pytest.approx(expected, abs=1e-12)


def test_one_row_task():
    with pytest.raises(RuntimeError, match=r"^numerical error: Singular matrix in normal equation$"):
        LinearRegression().fit(column(2), np.array([3.0]))
    ridge = Ridge(1.0)
    ridge.fit(column(2), np.array([3.0]))
    assert coefficients(ridge) == pytest.approx([0.0, 3.0], abs=1e-12)


@pytest.mark.parametrize("model, message", [
    (LinearRegression(), "numerical error: Singular matrix in normal equation"),
    (Ridge(0.0), "numerical error: Singular matrix in Ridge"),
])
def test_identical_columns_are_singular(model, message):
    x = np.array([[1.0, 1.0], [2.0, 2.0], [4.0, 4.0]])
    with pytest.raises(RuntimeError) as info:
        model.fit(x, np.array([1.0, 2.0, 3.0]))
    assert str(info.value) == message


def test_large_alpha_tends_to_the_weighted_mean():
    ridge = Ridge(1e12)
    ridge.fit(X3, Y3, sample_weight=[1.0, 1.0, 2.0])
    slope, intercept = coefficients(ridge)
    assert abs(slope) < 1e-9 and intercept == pytest.approx(3.5, abs=1e-9)


def test_many_rows_match_numpy_least_squares():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(20000, 7))
    w = rng.uniform(0.5, 2.0, size=20000)
    y = x @ np.arange(1.0, 8.0) - 2.0 + rng.normal(size=20000)
    design = np.hstack([x, np.ones((20000, 1))])
    expected = np.linalg.lstsq(design * np.sqrt(w)[:, None], y * np.sqrt(w), rcond=None)[0]
    model = LinearRegression()
    model.fit(x, y, sample_weight=w)
    got = model.predict(np.vstack([np.eye(7), np.zeros(7)]))
    np.testing.assert_allclose(got[:7] - got[7], expected[:7], rtol=1e-9)
    assert got[7] == pytest.approx(expected[7], rel=1e-9)


# --- refusals ----------------------------------------------------------------------------------

@pytest.mark.parametrize("cls, ident", [(LinearRegression, "linear_regression"), (Ridge, "ridge")])
def test_integer_targets_are_refused_and_floats_fit(cls, ident):
    with pytest.raises(ValueError, match=rf"^invalid parameter: {ident} does not support classification; fit reads an integer y"):
        cls().fit(X3, np.array([1, 3, 5]))
    model = cls()
    model.fit(X3, np.array([1, 3, 5], dtype=np.float64))


@pytest.mark.parametrize("cls", [LinearRegression, Ridge])
def test_nan_and_infinity_refused_and_failed_refit_keeps_the_model(cls):
    x = np.array([[1.0, 0.0], [2.0, 1.0], [3.0, 5.0], [4.0, 2.0]])
    y = np.array([1.0, 2.0, 4.0, 3.0])
    model = cls()
    model.fit(x, y)
    before = model.predict(x)
    bad = x.copy()
    bad[2, 1] = np.nan
    with pytest.raises(ValueError, match=r"^invalid parameter: NaN found at row 2, column 1$"):
        model.fit(bad, y)
    np.testing.assert_array_equal(model.predict(x), before)
    inf = x.copy()
    inf[0, 0] = np.inf
    with pytest.raises(ValueError, match=r"^invalid parameter: infinite value found at row 0, column 0; "):
        model.fit(inf, y)
    np.testing.assert_array_equal(model.predict(x), before)
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 2, got 3$"):
        model.predict(np.zeros((1, 3)))


def test_nan_alpha_is_refused_at_fit():
    with pytest.raises(ValueError, match=r"^invalid parameter: ridge alpha is NaN; the model's coefficients "):
        Ridge(float("nan")).fit(X3, Y3)


# --- class surface -------------------------------------------------------------------------------

LOAD_DOC_CLASS_CALL = (
    "Load a previously saved model from a JSON file. `is_classif`\nmust match how the model was originally "
    "trained -- the saved\nfile carries no such flag of its own. Hyperparameters reset\nto the CONSTRUCTOR "
    "defaults (the file doesn't store them): a\nrefit behaves like a fresh default-constructed learner, not\n"
    "like the (unknown) original configuration -- call\n`set_params` first to restore yours.")
PROPERTIES_DOC_SHORT = ("Declarative capability metadata as a dict (same values as\n"
                        "`torvo.learner_properties(id)`).")
REGRESSION_FLAGS = {
    "supports_classification": False, "supports_regression": True, "supports_weights": True,
    "supports_proba": False, "supports_nan": False, "supports_categorical": False,
    "provides_feature_importance": True, "serializable": True,
}


@pytest.mark.parametrize("cls, signature, params", [
    (LinearRegression, "()", {}),
    (Ridge, "(alpha=1.0)", {"alpha": 1.0}),
])
def test_class_surface(cls, signature, params):
    assert cls.__doc__ is None
    assert cls.__text_signature__ == signature
    assert cls().get_params() == params
    assert cls.load.__text_signature__ == "(path, is_classif=False)"
    assert cls.load.__doc__ == LOAD_DOC_CLASS_CALL
    assert cls.properties.__doc__ == PROPERTIES_DOC_SHORT
    model = cls()
    assert model.properties == REGRESSION_FLAGS and list(model.properties) == list(REGRESSION_FLAGS)
    assert (model.supports_classification, model.supports_regression, model.supports_sample_weight) == \
        (False, True, True)
    for absent in ("predict_proba", "feature_importances_"):
        assert not hasattr(model, absent)
        with pytest.raises(AttributeError):
            getattr(model, absent)


def test_parameters():
    assert Ridge(2).get_params() == {"alpha": 2.0} and type(Ridge(2).get_params()["alpha"]) is float
    assert list(inspect.signature(Ridge).parameters) == ["alpha"]
    with pytest.raises(TypeError, match=r"^argument 'alpha': "):
        Ridge("1")
    ridge = Ridge()
    with pytest.raises(TypeError) as info:
        ridge.set_params(alpha="1")
    assert str(info.value).startswith("argument 'alpha': ")
    with pytest.raises(ValueError, match=r"^invalid parameter 'beta' for this estimator$"):
        ridge.set_params(alpha=0.5, beta=1)
    assert ridge.get_params() == {"alpha": 0.5}
    with pytest.raises(ValueError, match=r"^invalid parameter 'gamma' for this estimator$"):
        ridge.set_params(gamma=1, alpha=7.0)
    assert ridge.get_params() == {"alpha": 0.5}
    assert ridge.set_params() is None
    with pytest.raises(ValueError, match=r"^invalid parameter 'alpha' for this estimator$"):
        LinearRegression().set_params(alpha=1.0)
    with pytest.raises(TypeError):
        LinearRegression(1.0)
    Ridge(-1.0), Ridge(float("inf"))  # no range check


def test_set_params_leaves_the_fitted_model_alone():
    ridge = Ridge(1.0)
    ridge.fit(X3, Y3)
    before = ridge.predict(X3)
    ridge.set_params(alpha=100.0)
    np.testing.assert_array_equal(ridge.predict(X3), before)


def test_unfitted_members(tmp_path):
    model = LinearRegression()
    with pytest.raises(TypeError):
        model.predict([[1.0]])
    with pytest.raises(RuntimeError, match=r"^Model not fitted\. Call fit\(\) first\.$"):
        model.predict(X3)
    with pytest.raises(RuntimeError, match=r"^Model not fitted\. Call fit\(\) first\.$"):
        model.save(str(tmp_path / "m.json"))
    assert not (tmp_path / "m.json").exists()


def test_predict_during_fit_is_refused():
    rng = np.random.default_rng(0)
    x, y = rng.normal(size=(400000, 30)), rng.normal(size=400000)
    model = LinearRegression()
    errors, started = [], threading.Event()

    def train():
        started.set()
        model.fit(x, y)

    t = threading.Thread(target=train)
    t.start()
    started.wait()
    try:
        for _ in range(10000):
            try:
                model.predict(x[:1])
            except RuntimeError as e:
                errors.append(str(e))
                break
    finally:
        t.join()
    assert set(errors) <= {"Already mutably borrowed", "Model not fitted. Call fit() first."}


# --- model file ------------------------------------------------------------------------------------

@pytest.mark.parametrize("cls, kind, keys", [
    (LinearRegression, "LinearRegression", ["model_type", "weights", "feature_names"]),
    (Ridge, "RegularizedRegression", ["model_type", "weights", "feature_names", "learner_id"]),
])
def test_model_file(cls, kind, keys, tmp_path):
    rng = np.random.default_rng(1)
    x, y = rng.normal(size=(50, 3)), rng.normal(size=50)
    model = cls()
    model.fit(x, y)
    path = tmp_path / "m.json"
    model.save(str(path))
    doc = json.loads(path.read_text())
    assert list(doc) == ["format_version", "torvo_version", "model"]
    assert list(doc["model"]) == keys and doc["model"]["model_type"] == kind
    assert doc["model"]["weights"]["v"] == 1 and doc["model"]["weights"]["dim"] == [4]
    assert doc["model"]["feature_names"] == ["x0", "x1", "x2"]
    if cls is Ridge:
        assert doc["model"]["learner_id"] == "ridge"
    loaded = cls.load(str(path))
    assert type(loaded) is cls
    np.testing.assert_array_equal(loaded.predict(x), model.predict(x))
    loaded.save(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_bytes() == path.read_bytes()
    assert loaded.get_params() == cls().get_params()

    # positional form
    record = doc["model"]
    doc["model"] = [kind] + [record[k] for k in keys[1:]]
    path.write_text(json.dumps(doc))
    np.testing.assert_array_equal(cls.load(str(path)).predict(x), model.predict(x))
    # a missing field
    doc["model"] = {k: v for k, v in record.items() if k != "feature_names"}
    path.write_text(json.dumps(doc))
    with pytest.raises(RuntimeError, match=r"^JSON error: missing field `feature_names` at line \d+ column \d+$"):
        cls.load(str(path))
    # the wrong JSON kind for the record
    doc["model"] = {**record, "feature_names": "x"}
    path.write_text(json.dumps(doc))
    with pytest.raises(RuntimeError, match=r'^JSON error: invalid type: string "x", expected a sequence'):
        cls.load(str(path))
    # a weight count that is not the feature count + 1
    doc["model"] = {**record, "feature_names": ["a", "b"]}
    path.write_text(json.dumps(doc))
    with pytest.raises(RuntimeError, match=rf"^JSON error: invalid {kind} record: weights has 4 entries"):
        cls.load(str(path))


@pytest.mark.parametrize("kind, expected", [
    ("LinearRegression", "struct TrainedLinearRegression"),
    ("RegularizedRegression", "struct TrainedRegularizedRegression"),
])
def test_record_of_the_wrong_json_kind_and_length(kind, expected, tmp_path):
    path = tmp_path / "m.json"
    path.write_text(json.dumps({"format_version": 1, "torvo_version": "3.2.0", "model": [kind]}))
    n = 2 if kind == "LinearRegression" else 3
    cls = LinearRegression if kind == "LinearRegression" else Ridge
    with pytest.raises(RuntimeError, match=rf"^JSON error: invalid length 0, expected {expected} with {n} elements"):
        cls.load(str(path))
    path.write_text(json.dumps({"format_version": 1, "torvo_version": "3.2.0", "model": {"model_type": kind, "x": 1}}))
    with pytest.raises(RuntimeError, match=r"^JSON error: missing field `weights`"):
        cls.load(str(path))


def test_load_arguments_and_kind(tmp_path):
    ridge = Ridge()
    ridge.fit(X3, Y3)
    path = tmp_path / "ridge.json"
    ridge.save(str(path))
    with pytest.raises(ValueError) as info:
        LinearRegression.load(str(path))
    assert str(info.value) == f"expected a 'LinearRegression' model in {path}, found 'RegularizedRegression'"
    with pytest.raises(TypeError):
        Ridge.load(path)
    with pytest.raises(TypeError):
        Ridge.load(str(path), is_classif=1)
    with pytest.raises(TypeError):
        ridge.save(path)
    again = ridge.load(str(path), True)
    assert type(again) is Ridge and again is not ridge
    with pytest.raises(RuntimeError, match="conformal_predict is only available for regression models"):
        again.conformal_predict(X3, Y3, X3)


# --- explanation members ------------------------------------------------------------------------

def test_shap_of_a_linear_model_is_weight_times_centred_feature():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(40, 3))
    y = x @ np.array([1.5, -2.0, 0.5]) + 0.3 + 0.01 * rng.normal(size=40)
    model = Ridge(0.1)
    model.fit(x, y)
    slopes = coefficients(model, 3)[:3]
    out = model.shap_values(x, y, n_background=40)
    background_mean = x.mean(axis=0)
    np.testing.assert_allclose(out["values"], (x - background_mean) * slopes, atol=1e-8)
    assert out["base_value"] == pytest.approx(model.predict(x).mean(), abs=1e-8)


def test_conformal_intervals_follow_the_kth_residual():
    model = LinearRegression()
    model.fit(X3, Y3)
    x_cal = column(1, 2, 3, 4)
    y_cal = [1.5, 3.0, 4.0, 7.5]  # residuals 0.5, 0, 1, 0.5
    out = model.conformal_predict(x_cal, y_cal, column(10), alpha=0.4)
    # k = ceil(0.6 · 5) = 3: the third smallest residual, 0.5
    assert out["interval_width"] == pytest.approx(0.5)
    assert out["lower"][0] == pytest.approx(18.5) and out["upper"][0] == pytest.approx(19.5)
