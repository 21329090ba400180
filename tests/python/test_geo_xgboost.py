"""GeoXGBoost from Python: the global model, the blend of local and global predictions by the nearest
training location, the refusals and their order, the parameter members, the explanations over the
global model and the class surface."""

import inspect
import re

import numpy as np
import pytest

import torvo
from torvo import GeoXGBoost

SMALL = {"n_estimators": 8, "max_depth": 3}


def data(n=80, p=3, seed=0):
    rng = np.random.default_rng(seed)
    coords = rng.uniform(0.0, 10.0, size=(n, 2))
    x = rng.normal(size=(n, p))
    # The effect of x0 drifts across space: local models have something to find.
    y = x[:, 0] * coords[:, 0] / 5.0 + x[:, 1] + 0.1 * rng.normal(size=n)
    return x, y, coords


def fitted(x, y, coords, **kwargs):
    model = GeoXGBoost(**{**SMALL, **kwargs})
    model.fit(x, y, coords)
    return model


# --- predictions ---------------------------------------------------------------------------------

def test_predict_without_coords_is_the_global_xgboost_whatever_alpha_and_bandwidth():
    x, y, coords = data()
    reference = torvo.XGBoost(n_estimators=8, max_depth=3, learning_rate=0.3, lambda_=1.0, seed=42)
    reference.fit(x, y)
    expected = reference.predict(x)
    for kwargs in ({}, {"alpha": 0.0}, {"alpha": 2.0}, {"bandwidth": 10}, {"bandwidth": 40, "alpha": 0.5}):
        model = fitted(x, y, coords, **kwargs)
        np.testing.assert_array_equal(model.predict(x), expected)
        np.testing.assert_array_equal(model.predict(x, None), expected)
        np.testing.assert_array_equal(model.predict(x=x, coords=None), expected)


def test_predict_with_coords_blends_local_and_global_by_alpha():
    x, y, coords = data()
    rng = np.random.default_rng(5)
    xq, cq = rng.normal(size=(25, 3)), rng.uniform(0.0, 10.0, size=(25, 2))
    local = fitted(x, y, coords, alpha=1.0).predict(xq, cq)
    glob = fitted(x, y, coords, alpha=1.0).predict(xq)
    assert not np.array_equal(local, glob)
    np.testing.assert_array_equal(fitted(x, y, coords, alpha=0.0).predict(xq, cq), glob)
    for a in (0.5, 2.0, -0.25):
        expected = a * local + (1.0 - a) * glob
        np.testing.assert_array_equal(fitted(x, y, coords, alpha=a).predict(xq, cq), expected)
    # Weights from errors lie in [0, 1]: the blend stays between the two models.
    free = fitted(x, y, coords).predict(xq, cq)
    low, high = np.minimum(local, glob), np.maximum(local, glob)
    assert np.all(free >= low - 1e-12) and np.all(free <= high + 1e-12)
    # Coordinates in any accepted form give the same values.
    np.testing.assert_array_equal(fitted(x, y, coords, alpha=1.0).predict(xq, [tuple(c) for c in cq]), local)
    np.testing.assert_array_equal(fitted(x, y, coords, alpha=1.0).predict(xq, cq.tolist()), local)


def test_rows_are_served_by_the_nearest_location_the_lowest_index_on_ties():
    x, y, coords = data(n=60)
    coords[:, 1] = coords[:, 1] * 0.7 + 3.0  # every other location at least 2 away from (2, 1)
    coords[2], coords[5] = (1.0, 1.0), (3.0, 1.0)
    model = fitted(x, y, coords, alpha=1.0, bandwidth=20)
    row = x[[7, 7, 7]]
    at2, at5, middle = model.predict(row, [(1.0, 1.0), (3.0, 1.0), (2.0, 1.0)])
    assert at2 != at5
    assert middle == at2
    # One row or many in one call: the same values.
    rows = x[:12]
    points = coords[:12] + 0.01
    whole = model.predict(rows, points)
    for i in range(12):
        assert model.predict(rows[i:i + 1], points[i:i + 1])[0] == whole[i]


def test_locations_without_local_model_keep_the_global_prediction():
    x, y, coords = data(n=40)
    model = fitted(x, y, coords, bandwidth=0, alpha=1.0)  # scattered points: no location has neighbours
    np.testing.assert_array_equal(model.predict(x, coords), model.predict(x))
    reference = torvo.XGBoost(n_estimators=8, max_depth=3, seed=42)
    reference.fit(x, y)
    assert model.feature_importances_ == reference.feature_importances_


def test_feature_importances_average_the_local_models_under_default_names():
    x, y, coords = data()
    model = fitted(x, y, coords, bandwidth=30)
    names = [name for name, _ in model.feature_importances_]
    assert names == ["x0", "x1", "x2"]
    assert sum(share for _, share in model.feature_importances_) == pytest.approx(1.0)


def test_one_and_two_rows_train_with_a_small_bandwidth():
    x, y, coords = data(n=2)
    model = fitted(x, y, coords, bandwidth=5)
    np.testing.assert_array_equal(model.predict(x, coords), model.predict(x))
    model = fitted(x[:1], y[:1], coords[:1], bandwidth=5)
    assert model.predict(x[:1], coords[:1]).shape == (1,)


# --- refusals ------------------------------------------------------------------------------------

FIT_REFUSALS = [
    (lambda x, y, c: (x, y, c[:-1]), ValueError, r"^coords length \(79\) must match number of samples \(80\)$"),
    (lambda x, y, c: (x, y[:-1], c), ValueError, r"^dimension mismatch: expected 80, got 79$"),
    (lambda x, y, c: (x, y, np.zeros((80, 3))), ValueError, r"^coords array must have 2 columns \(X, Y\), got 3$"),
    (lambda x, y, c: (x, y, [[0.0, 1.0, 2.0]] * 80), ValueError, r"^coords\[0\] must have 2 elements, got 3$"),
    (lambda x, y, c: (x, y, "coords"), ValueError, r"^coords must be a numpy array \(Nx2\), list of \(x, y\) tuples"),
    (lambda x, y, c: (x, y, np.where(np.arange(80)[:, None] == 4, np.nan, c)), ValueError,
     r"^coords\[4\] = \(NaN, NaN\) must be finite \(no NaN/inf\)"),
    (lambda x, y, c: (x, np.where(np.arange(80) == 6, np.inf, y), c), ValueError,
     r"^regression target contains non-finite value inf at index 6; targets must be finite"),
    (lambda x, y, c: (x.astype(np.float32), y, c), TypeError, r"x"),
    (lambda x, y, c: (x, "y", c), TypeError, r"y"),
]


@pytest.mark.parametrize("change, error, message", FIT_REFUSALS)
def test_fit_refusals(change, error, message):
    x, y, coords = data()
    model = GeoXGBoost(**SMALL)
    with pytest.raises(error, match=message):
        model.fit(*change(x, y, coords))
    with pytest.raises(RuntimeError, match=r"^Model not fitted\. Call fit\(\) first\.$"):
        model.predict(x)


def test_bandwidth_rule_and_non_finite_alpha():
    x, y, coords = data(n=31)
    fitted(x, y, coords)  # 31 rows honour the default bandwidth 30
    with pytest.raises(ValueError) as caught:
        fitted(x[:30], y[:30], coords[:30])
    # Python users set the constructor's `bandwidth`; the core's builder is no name for them.
    assert str(caught.value) == (
        "invalid parameter: bandwidth 30 cannot be honoured with n=30 samples: it would be clamped to n-1=29 "
        "neighbours, below the 30-neighbour minimum for reliable geographically weighted fits. Provide at least 31 "
        "samples, or explicitly request a sub-minimum bandwidth by setting bandwidth below 30 for toy data")
    fitted(x[:30], y[:30], coords[:30], bandwidth=29)
    fitted(x[:10], y[:10], coords[:10], bandwidth=5)
    for a, text in ((float("nan"), "NaN"), (float("inf"), "inf"), (-float("inf"), "-inf")):
        with pytest.raises(ValueError, match=rf"^invalid parameter: alpha must be finite, got {text}$"):
            fitted(x, y, coords, alpha=a)


def test_a_failed_fit_keeps_the_earlier_model():
    x, y, coords = data()
    model = fitted(x, y, coords, alpha=0.5)
    before = model.predict(x, coords)
    model.set_params(alpha=float("nan"))
    with pytest.raises(ValueError):
        model.fit(x, y, coords)
    np.testing.assert_array_equal(model.predict(x, coords), before)


def test_predict_refusals():
    x, y, coords = data()
    model = fitted(x, y, coords)
    with pytest.raises(ValueError, match=r"^coords length \(3\) must match number of samples \(80\)$"):
        model.predict(x, coords[:3])
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 3, got 2$"):
        model.predict(x[:, :2])
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 3, got 2$"):
        model.predict(x[:, :2], coords)
    with pytest.raises(ValueError, match=r"^coords\[1\] = \(inf, 0\) must be finite"):
        model.predict(x[:2], [(0.0, 0.0), (np.inf, 0.0)])
    with pytest.raises(TypeError, match="x"):
        model.predict(x.tolist())


def test_coordinates_whose_distances_overflow_are_refused_naming_the_row():
    # Beyond about 1e154 apart a distance overflows to inf and every kernel weight to 0 or NaN.
    x, y, coords = data(n=40)
    far = coords.copy()
    far[31] = (2.0, -1e200)
    expected = ("^" + re.escape("invalid parameter: coords[31] = (2, -1e+200) is too far from coords[0] = (")
                + r"[0-9.]+, [0-9.]+" + re.escape("): their distance overflows a float; rescale the coordinates so "
                                                  "that locations lie less than about 1e154 apart") + "$")
    model = GeoXGBoost(**SMALL)
    with pytest.raises(ValueError, match=expected):
        model.fit(x, y, far)
    with pytest.raises(ValueError, match=expected):
        model.select_bandwidth(x, y, far, candidates=[30])
    model = fitted(x, y, coords, bandwidth=10)
    with pytest.raises(ValueError, match=r"^invalid parameter: coords\[1\] = \(1e\+155, 0\) is too far from the "
                                         r"training location coords\[0\] = "):
        model.predict(x[:2], [(1.0, 1.0), (1e155, 0.0)])
    # Huge coordinates close together are fine.
    huge = 1e160 * (1.0 + coords * 1e-10)
    assert np.all(np.isfinite(fitted(x, y, huge, bandwidth=10).predict(x, huge)))


# --- parameters ----------------------------------------------------------------------------------

DEFAULTS = {"bandwidth": 30, "n_estimators": 100, "max_depth": 6, "learning_rate": 0.3, "lambda_": 1.0,
            "alpha": None, "seed": 42}


def test_constructor_and_get_params():
    params = GeoXGBoost().get_params()
    assert params == DEFAULTS and list(params) == list(DEFAULTS)
    assert [type(v) for v in params.values()] == [int, int, int, float, float, type(None), int]
    positional = GeoXGBoost(5, 10, 3, 0.1, 2.0, 0.5, 7).get_params()
    assert positional == {"bandwidth": 5, "n_estimators": 10, "max_depth": 3, "learning_rate": 0.1,
                          "lambda_": 2.0, "alpha": 0.5, "seed": 7}
    assert GeoXGBoost(alpha=1).get_params()["alpha"] == 1.0
    with pytest.raises(TypeError):
        GeoXGBoost(foo=1)
    with pytest.raises(OverflowError):
        GeoXGBoost(bandwidth=-1)
    with pytest.raises(TypeError, match="bandwidth"):
        GeoXGBoost(bandwidth=1.5)


def test_set_params_applies_in_order_and_never_touches_the_fitted_model():
    model = GeoXGBoost()
    with pytest.raises(ValueError, match=r"^invalid parameter 'foo' for this estimator$"):
        model.set_params(alpha=0.5, foo=1)
    assert model.get_params()["alpha"] == 0.5
    model.set_params(alpha=None)
    assert model.get_params()["alpha"] is None
    model.set_params()
    assert model.get_params() == DEFAULTS
    with pytest.raises(OverflowError):
        model.set_params(seed=-1)

    x, y, coords = data()
    model = fitted(x, y, coords)
    before = (model.predict(x), model.predict(x, coords))
    model.set_params(n_estimators=1, alpha=0.0, bandwidth=5)
    assert model.get_params()["n_estimators"] == 1
    np.testing.assert_array_equal(model.predict(x), before[0])
    np.testing.assert_array_equal(model.predict(x, coords), before[1])


# --- explanations over the global model -------------------------------------------------------------

def test_explanations_use_the_global_model_only():
    x, y, coords = data()
    a = fitted(x, y, coords, alpha=0.1, bandwidth=20)
    b = fitted(x, y, coords, alpha=0.9)
    sa, sb = a.shap_values(x[:10], y[:10], n_background=5), b.shap_values(x[:10], y[:10], n_background=5)
    np.testing.assert_array_equal(sa["values"], sb["values"])
    assert sa["feature_names"] == ["f0", "f1", "f2"]
    ca, cb = a.conformal_predict(x[:40], y[:40], x[40:]), b.conformal_predict(x[:40], y[:40], x[40:])
    for key in ("predictions", "lower", "upper"):
        np.testing.assert_array_equal(ca[key], cb[key])
    np.testing.assert_array_equal(ca["predictions"], a.predict(x[40:]))
    assert a.permutation_importance(x, y, n_repeats=2) == b.permutation_importance(x, y, n_repeats=2)


def test_unfitted_members_refuse_after_converting_their_arguments():
    model = GeoXGBoost()
    x = np.zeros((3, 2))
    not_fitted = r"^Model not fitted\. Call fit\(\) first\.$"
    for call in (lambda: model.feature_importances_, lambda: model.shap_values(x, [0.0] * 3),
                 lambda: model.permutation_importance(x, [0.0] * 3),
                 lambda: model.conformal_predict(x, [0.0] * 3, x), lambda: model.predict(x, [(0, 0)] * 3)):
        with pytest.raises(RuntimeError, match=not_fitted):
            call()
    with pytest.raises(TypeError):
        model.shap_values(x)
    with pytest.raises(TypeError, match="n_background"):
        model.shap_values(x, [0.0] * 3, n_background="many")


SAVE_MESSAGE = (
    "GeoXGBoost does not support save()/load(): it wraps another trained model internally and torvo's "
    "serialization format has no variant for composite models. Re-train it from the original data instead (fit "
    "is the expensive part you'd want to skip; for GeoXGBoost the wrapped base model dominates that cost, so "
    "persist your training data/pipeline configuration)")


def test_save_and_load_always_refuse_and_touch_no_file(tmp_path):
    x, y, coords = data()
    path = tmp_path / "model.json"
    for model in (GeoXGBoost(), fitted(x, y, coords)):
        with pytest.raises(NotImplementedError) as info:
            model.save(str(path))
        assert str(info.value) == SAVE_MESSAGE
        assert not path.exists()
    path.write_text("kept")
    with pytest.raises(NotImplementedError) as info:
        GeoXGBoost.load(str(path))
    assert str(info.value) == SAVE_MESSAGE
    assert path.read_text() == "kept"
    with pytest.raises(TypeError, match="_path"):
        GeoXGBoost().save(3)


# --- class surface -------------------------------------------------------------------------------

CONFORMAL_DOC = GeoXGBoost.conformal_predict.__doc__
DOCS = {
    "fit": ("($self, x, y, coords)", "Train the model. `coords` is an (N, 2) array-like of (x, y) per sample."),
    "shap_values": ("($self, x, y, n_background=50, feature_names=None)",
                    "SHAP values (interventional). Uses the global model internally."),
    "permutation_importance": ('($self, x, y, metric="rmse", n_repeats=5, seed=42, feature_names=None)',
                               "Permutation importance."),
    "save": ("($self, _path)", "Persistence is deliberately unsupported -- fail with an explanation\n"
                               "instead of the bare AttributeError users used to hit."),
    "load": ("(_path)", None),
    # Worded freely:
    "predict": ("($self, x, coords=None)", ...),
    "get_params": ("($self)", ...),
    "set_params": ("($self, **kwargs)", ...),
    "conformal_predict": ("($self, x_cal, y_cal, x_test, alpha=0.1)", ...),
    "select_bandwidth": ("($self, x, y, coords, candidates=None)", ...),
    "local_feature_importances": ("($self)", ...),
}


@pytest.mark.parametrize("name", sorted(DOCS))
def test_member_signatures_and_docstrings(name):
    signature, doc = DOCS[name]
    member = getattr(GeoXGBoost, name)
    assert member.__text_signature__ == signature
    if doc is ...:
        assert member.__doc__
    else:
        assert member.__doc__ == doc


def test_class_surface():
    assert GeoXGBoost.__doc__ is None
    assert GeoXGBoost.__text_signature__ == (
        "(bandwidth=30, n_estimators=100, max_depth=6, learning_rate=0.3, lambda_=1.0, alpha=None, seed=42)")
    assert list(inspect.signature(GeoXGBoost).parameters) == list(DEFAULTS)
    assert "global model" in CONFORMAL_DOC.lower() and "SplitConformal" in CONFORMAL_DOC
    for name in ("predict_proba", "properties", "supports_sample_weight"):
        assert not hasattr(GeoXGBoost, name)
    x, y, coords = data()
    for model in (GeoXGBoost(), fitted(x, y, coords)):
        assert (model.supports_classification, model.supports_regression) == (False, True)


# --- bandwidth selection -------------------------------------------------------------------------

def loo_rmse(x, y, coords, bandwidth):
    """The criterion from a fit with alpha 1: its spatial prediction at each training location, with
    the location's own model, is that model's leave-one-out prediction."""
    model = fitted(x, y, coords, bandwidth=bandwidth, alpha=1.0)
    has_model = np.array([entry is not None for entry in model.local_feature_importances()["importances"]])
    local = model.predict(x, coords)
    return float(np.sqrt(np.mean((y[has_model] - local[has_model]) ** 2)))


def test_select_bandwidth_defaults_criteria_and_the_stored_winner():
    x, y, coords = data(n=100)
    model = GeoXGBoost(**SMALL)
    result = model.select_bandwidth(x, y, coords)
    assert list(result) == ["best", "bandwidths", "cv"]
    assert result["bandwidths"] == [30, 50]
    assert result["best"] == result["bandwidths"][int(np.argmin(result["cv"]))]
    assert model.get_params()["bandwidth"] == result["best"]
    for bandwidth, criterion in zip(result["bandwidths"], result["cv"]):
        assert criterion == pytest.approx(loo_rmse(x, y, coords, bandwidth), rel=1e-12)


def test_select_bandwidth_keeps_duplicates_and_the_first_minimum():
    x, y, coords = data(n=60)
    model = GeoXGBoost(**SMALL)
    result = model.select_bandwidth(x, y, coords, candidates=[40, 0, 40, 500, 35])
    assert result["bandwidths"] == [40, 40, 35]
    assert result["cv"][0] == result["cv"][1]
    assert result["best"] in (40, 35) and model.get_params()["bandwidth"] == result["best"]


def test_select_bandwidth_does_not_touch_the_fitted_model():
    x, y, coords = data(n=60)
    model = fitted(x, y, coords, bandwidth=20, alpha=0.5)
    before = model.predict(x, coords)
    model.select_bandwidth(x, y, coords, candidates=[45])
    assert model.get_params()["bandwidth"] == 45
    np.testing.assert_array_equal(model.predict(x, coords), before)


SELECT_REFUSALS = [
    ({"candidates": [0, 500]}, RuntimeError, r"^no valid candidate bandwidths \(all >= number of samples\?\)$"),
    ({"candidates": [20, 40]}, ValueError,
     r"^invalid parameter: candidate bandwidth 20 is below the minimum of 30 neighbours: geographically weighted "
     r"models are unreliable with fewer than ~30 units per neighbourhood\. Set the bandwidth parameter directly "
     r"if you really need a smaller value on toy data$"),
    ({"coords": "cut"}, ValueError, r"^coords length \(99\) must match number of samples \(100\)$"),
    ({"y": "nan"}, ValueError, r"^regression target contains non-finite value NaN at index 3"),
    ({"y": "short"}, ValueError, r"^dimension mismatch: expected 100, got 99$"),
    ({"candidates": [-1]}, OverflowError, None),
    ({"candidates": "30"}, TypeError, "candidates"),
]


@pytest.mark.parametrize("change, error, message", SELECT_REFUSALS)
def test_select_bandwidth_refusals_leave_the_bandwidth(change, error, message):
    x, y, coords = data(n=100)
    if change.get("coords") == "cut":
        coords = coords[:-1]
    if change.get("y") == "nan":
        y = np.where(np.arange(100) == 3, np.nan, y)
    if change.get("y") == "short":
        y = y[:-1]
    kwargs = {k: v for k, v in change.items() if k == "candidates"}
    model = GeoXGBoost(bandwidth=7, **SMALL)
    with pytest.raises(error, match=message):
        model.select_bandwidth(x, y, coords, **kwargs)
    assert model.get_params()["bandwidth"] == 7


def test_thirty_rows_leave_no_default_candidate():
    x, y, coords = data(n=30)
    with pytest.raises(RuntimeError, match=r"^no valid candidate bandwidths"):
        GeoXGBoost().select_bandwidth(x, y, coords)


def test_the_sweep_holds_the_object_exclusively():
    import threading

    x, y, coords = data(n=200)
    model = fitted(x[:40], y[:40], coords[:40], bandwidth=10)
    for _ in range(20):  # the sweep can end before a call lands on a busy machine: run the race again
        started, errors = threading.Event(), []

        def sweep():
            started.set()
            model.select_bandwidth(x, y, coords, candidates=[30, 60, 90, 120])

        thread = threading.Thread(target=sweep)
        thread.start()
        started.wait()
        while thread.is_alive():
            try:
                model.predict(x[:40])
            except RuntimeError as e:
                errors.append(str(e))
                break
        thread.join()
        if errors:
            break
    assert errors == ["Already mutably borrowed"]


# --- local importances ---------------------------------------------------------------------------

def test_local_feature_importances_map_each_location():
    x, y, coords = data(n=60)
    model = fitted(x, y, coords, bandwidth=20)
    out = model.local_feature_importances()
    assert list(out) == ["coords", "importances"]
    assert out["coords"].dtype == np.float64 and out["coords"].shape == (60, 2)
    np.testing.assert_array_equal(out["coords"], coords)
    assert len(out["importances"]) == 60
    for entry in out["importances"]:
        assert list(entry) == ["x0", "x1", "x2"]
        assert sum(entry.values()) == pytest.approx(1.0)
    shares = np.array([[e[f"x{j}"] for j in range(3)] for e in out["importances"]])
    np.testing.assert_allclose(shares.mean(axis=0), [s for _, s in model.feature_importances_], rtol=1e-12)
    empty = fitted(x, y, coords, bandwidth=0).local_feature_importances()
    assert empty["importances"] == [None] * 60
    with pytest.raises(RuntimeError, match=r"^Model not fitted\. Call fit\(\) first\.$"):
        GeoXGBoost().local_feature_importances()
