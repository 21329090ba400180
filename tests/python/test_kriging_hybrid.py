"""KrigingHybrid from Python: the base learner alone without coordinates, the kriging correction with
them (checked against a direct solution of the ordinary kriging system and a reference variogram
fit), the parameter members, the refusals and their exact texts."""

import math
import re

import numpy as np
import pytest

import torvo
from torvo import KrigingHybrid

FAMILIES = ["spherical", "exponential", "gaussian", "matern32", "matern52"]
NOT_FITTED = "Model not fitted. Call fit() first."
PERSISTENCE = ("KrigingHybrid does not support save()/load(): it wraps another trained model internally and "
               "torvo's serialization format has no variant for composite models. Re-train it from the original "
               "data instead (fit is the expensive part you'd want to skip; for KrigingHybrid the wrapped base "
               "model dominates that cost, so persist your training data/pipeline configuration)")


def data(n=40, p=2, seed=0):
    rng = np.random.default_rng(seed)
    coords = rng.uniform(0.0, 10.0, size=(n, 2))
    x = rng.normal(size=(n, p))
    # A smooth spatial field the features do not explain: the residuals are spatially correlated.
    y = 2.0 * x[:, 0] + np.sin(coords[:, 0] / 2.0) + np.cos(coords[:, 1] / 3.0) + 0.05 * rng.normal(size=n)
    return x, y, coords


def fitted(x, y, coords, base="linear_regression", **kwargs):
    model = KrigingHybrid(base, **kwargs)
    model.fit(x, y, coords)
    return model


# --- a reference of the variogram and the kriging system ----------------------------------------

def gamma(h, v):
    if h <= 0:
        return 0.0
    c0, s, a, p = v["nugget"], v["sill"], v["range"], max(v["sill"] - v["nugget"], 0.0)
    model = v["model"]
    if model == "spherical":
        return s if h >= a else c0 + p * (1.5 * (h / a) - 0.5 * (h / a) ** 3)
    if model == "exponential":
        return c0 + p * (1.0 - math.exp(-h / a))
    if model == "gaussian":
        return c0 + p * (1.0 - math.exp(-((h / a) ** 2)))
    t = h * (math.sqrt(3.0) if model == "matern32" else math.sqrt(5.0)) / a
    if model == "matern32":
        return c0 + p * (1.0 - (1.0 + t) * math.exp(-t))
    return c0 + p * (1.0 - (1.0 + t + t * t / 3.0) * math.exp(-t))


def reference_fit(coords, residuals, n_lags, model):
    """The empirical variogram and the weighted least-squares grid search, written out plainly."""
    n = len(coords)
    d = [math.dist(coords[i], coords[j]) for i in range(n) for j in range(i + 1, n)]
    max_lag = max(d, default=0.0) * 0.6666666666666666
    width = max(max_lag / n_lags, 1e-10)
    sums, counts = [0.0] * n_lags, [0] * n_lags
    k = 0
    for i in range(n):
        for j in range(i + 1, n):
            if d[k] <= max_lag:
                b = min(int(d[k] / width), n_lags - 1)
                sums[b] += 0.5 * (residuals[i] - residuals[j]) ** 2
                counts[b] += 1
            k += 1
    lags = [((b + 0.5) * width, sums[b] / counts[b], counts[b]) for b in range(n_lags) if counts[b]]
    a = max([0.0] + [g for _, g, _ in lags] + [1e-10])
    c = max(max_lag, 1e-10)

    def loss(c0, p, r):
        v = {"nugget": c0, "sill": c0 + p, "range": r, "model": model}
        total = 0.0
        for h, g_emp, cnt in lags:
            g = max(gamma(h, v), 1e-12)
            total += cnt * (g - g_emp) ** 2 / g ** 2
        return total

    sn, sp, sr = a / 9, 1.5 * a / 14, c / 20
    best = min(((loss(i * sn, j * sp, (k + 1) * sr), (i, j, k), (i * sn, j * sp, (k + 1) * sr))
                for i in range(10) for j in range(15) for k in range(20)))[2]
    offsets = [2 * m * 0.125 - 1 for m in range(9)]
    refined = [(loss(*cand), cand) for cand in
               ((max(best[0] + oi * sn, 0.0), max(best[1] + oj * sp, 0.0), max(best[2] + ok * sr, 0.1 * sr))
                for oi in offsets for oj in offsets for ok in offsets)]
    best_loss = loss(*best)
    for value, cand in refined:
        if value < best_loss:
            best_loss, best = value, cand
    return {"nugget": best[0], "sill": best[0] + best[1], "range": best[2], "model": model}


def kriged_corrections(model, x_train, y_train, c_train, c_query, k):
    """Ordinary kriging of the training residuals with the model's fitted variogram (distinct
    training locations), solved directly."""
    v = model.variogram_fit_
    residuals = y_train - model.predict(x_train)
    out = []
    for q in c_query:
        dist = np.hypot(q[0] - c_train[:, 0], q[1] - c_train[:, 1])
        near = np.argsort(dist, kind="stable")[:k]
        a = np.ones((k + 1, k + 1))
        a[k, k] = 0.0
        for i in range(k):
            for j in range(k):
                a[i, j] = gamma(math.dist(c_train[near[i]], c_train[near[j]]), v)
        b = np.array([gamma(dist[i], v) for i in near] + [1.0])
        w = np.linalg.solve(a, b)[:k]
        out.append(float(w @ residuals[near]))
    return np.array(out)


# --- predictions ---------------------------------------------------------------------------------

@pytest.mark.parametrize("base, direct", [("linear_regression", lambda: torvo.LinearRegression()),
                                          ("decision_tree", lambda: torvo.DecisionTree())])
def test_predict_without_coords_is_the_base_learner_with_registry_defaults(base, direct):
    x, y, coords = data()
    model = fitted(x, y, coords, base=base)
    reference = direct()
    reference.fit(x, y)
    np.testing.assert_array_equal(model.predict(x), reference.predict(x))
    np.testing.assert_array_equal(model.predict(x, None), reference.predict(x))
    np.testing.assert_array_equal(model.predict(x=x, coords=None), reference.predict(x))


def test_corrections_solve_the_ordinary_kriging_system_of_the_fitted_variogram():
    x, y, coords = data()
    rng = np.random.default_rng(4)
    xq, cq = rng.normal(size=(12, 2)), rng.uniform(0.0, 10.0, size=(12, 2))
    for family, k in (("spherical", 6), ("exponential", 5), ("matern52", 40)):
        model = fitted(x, y, coords, variogram_model=family, n_neighbors=k)
        correction = model.predict(xq, cq) - model.predict(xq)
        assert np.abs(correction).max() > 1e-3
        expected = kriged_corrections(model, x, y, coords, cq, min(k, len(coords)))
        np.testing.assert_allclose(correction, expected, rtol=1e-7, atol=1e-10)
    # Coordinates in every accepted form give the same values.
    model = fitted(x, y, coords)
    as_array = model.predict(xq, cq)
    np.testing.assert_array_equal(model.predict(xq, [tuple(c) for c in cq]), as_array)
    np.testing.assert_array_equal(model.predict(xq, [list(c) for c in cq]), as_array)


@pytest.mark.parametrize("n_neighbors", [1, 0])
def test_one_neighbour_at_the_training_locations_gives_the_targets(n_neighbors):
    x, y, coords = data()
    model = fitted(x, y, coords, n_neighbors=n_neighbors)
    np.testing.assert_allclose(model.predict(x, coords), y, rtol=1e-12, atol=1e-12)
    # Elsewhere: the residual of the nearest training location.
    query = coords[:5] + 1e-3
    residuals = y - model.predict(x)
    np.testing.assert_allclose(model.predict(x[:5], query) - model.predict(x[:5]), residuals[:5], atol=1e-12)


def test_a_query_on_an_isolated_training_location_gets_its_residual():
    x, y, coords = data()
    model = fitted(x, y, coords, n_neighbors=8)
    residuals = y - model.predict(x)
    np.testing.assert_allclose(model.predict(x, coords) - model.predict(x), residuals, atol=1e-9)


def test_duplicated_training_coordinates_form_one_group():
    x, y, coords = data(n=30)
    coords[1:4] = coords[0]  # four samples at one place
    model = fitted(x, y, coords, n_neighbors=4)
    residuals = y - model.predict(x)
    # All four nearest coincide: the correction is their mean residual, no system is solved.
    got = model.predict(x[:1], coords[:1]) - model.predict(x[:1])
    assert got[0] == pytest.approx(residuals[:4].mean(), abs=1e-12)
    # With more neighbours the group enters the system once: no singular system.
    wide = fitted(x, y, coords, n_neighbors=10)
    values = wide.predict(x, coords)
    assert np.all(np.isfinite(values))
    np.testing.assert_allclose(values[:4] - wide.predict(x[:4]), residuals[:4].mean(), atol=1e-9)


# --- the fitted variogram ----------------------------------------------------------------------------

@pytest.mark.parametrize("family", FAMILIES)
def test_variogram_fit_follows_the_grid_fit(family):
    x, y, coords = data(n=25)
    model = fitted(x, y, coords, variogram_model=family, n_lags=6)
    got = model.variogram_fit_
    assert list(got) == ["nugget", "sill", "range", "model"]
    assert got["model"] == family
    residuals = y - model.predict(x)
    expected = reference_fit([tuple(c) for c in coords], list(residuals), 6, family)
    for key in ("nugget", "sill", "range"):
        assert got[key] == pytest.approx(expected[key], rel=1e-9, abs=1e-15), key


def test_zero_lags_act_as_one_bin():
    x, y, coords = data(n=25)
    model = fitted(x, y, coords, n_lags=0)
    assert model.get_params()["n_lags"] == 0
    assert model.variogram_fit_ == fitted(x, y, coords, n_lags=1).variogram_fit_
    # Far more lags than pairs: only the filled bins count.
    assert np.isfinite(fitted(x, y, coords, n_lags=2**64 - 1).variogram_fit_["sill"])


def test_feature_importances_are_the_base_models():
    x, y, coords = data()
    model = fitted(x, y, coords, base="gradient_boosting")
    importances = model.feature_importances_
    assert len(importances) == 2 and all(isinstance(name, str) for name, _ in importances)
    assert sum(share for _, share in importances) == pytest.approx(1.0)


# --- parameters --------------------------------------------------------------------------------

def test_constructor_checks_and_signature():
    assert KrigingHybrid.__text_signature__ == "(base, variogram_model=..., n_lags=15, n_neighbors=20)"
    assert KrigingHybrid("ridge").get_params() == {"base": "ridge", "variogram_model": "spherical", "n_lags": 15,
                                                   "n_neighbors": 20}
    with pytest.raises(ValueError, match="^unknown variogram_model 'Spherical'; expected one of: spherical, "
                                         "exponential, gaussian, matern32, matern52$"):
        KrigingHybrid("random_forest", "Spherical")
    for base in ("kriging_hybrid", "RandomForest", ""):
        with pytest.raises(ValueError, match="unknown base learner id"):
            KrigingHybrid(base)
    with pytest.raises(TypeError):
        KrigingHybrid()
    with pytest.raises(TypeError):
        KrigingHybrid(3)
    with pytest.raises(OverflowError):
        KrigingHybrid("ridge", n_lags=-1)
    model = KrigingHybrid("ridge", "matern32", 3, n_neighbors=0)
    assert list(model.get_params().items()) == [("base", "ridge"), ("variogram_model", "matern32"), ("n_lags", 3),
                                                ("n_neighbors", 0)]
    assert model.supports_regression is True and model.supports_classification is False


def test_set_params_applies_in_order_and_keeps_the_fitted_model():
    x, y, coords = data()
    model = fitted(x, y, coords)
    before_fit, before_values = model.variogram_fit_, model.predict(x, coords)
    assert model.set_params() is None
    model.set_params(variogram_model="matern52", n_lags=0, n_neighbors=3, base="ridge")
    assert model.get_params() == {"base": "ridge", "variogram_model": "matern52", "n_lags": 0, "n_neighbors": 3}
    assert model.variogram_fit_ == before_fit
    np.testing.assert_array_equal(model.predict(x, coords), before_values)
    with pytest.raises(ValueError, match="unknown variogram_model 'nope'"):
        model.set_params(n_lags=7, variogram_model="nope", n_neighbors=9)
    assert model.get_params() == {"base": "ridge", "variogram_model": "matern52", "n_lags": 7, "n_neighbors": 3}
    with pytest.raises(ValueError, match="unknown base learner id"):
        model.set_params(base="kriging_hybrid")
    with pytest.raises(ValueError, match="^invalid parameter 'seed' for this estimator$"):
        model.set_params(seed=1)
    with pytest.raises(OverflowError, match="^argument 'n_lags': "):
        model.set_params(n_lags=-1)
    with pytest.raises(TypeError, match="^argument 'base': "):
        model.set_params(base=3)
    assert model.get_params()["n_lags"] == 7
    model.fit(x, y, coords)
    assert model.variogram_fit_["model"] == "matern52"


# --- refusals ------------------------------------------------------------------------------------

def test_unfitted_and_persistence_refusals(tmp_path):
    model = KrigingHybrid("ridge")
    x = np.zeros((3, 2))
    for call in (lambda: model.predict(x), lambda: model.predict(x, np.zeros((3, 2))),
                 lambda: model.variogram_fit_, lambda: model.feature_importances_):
        with pytest.raises(RuntimeError, match=f"^{re.escape(NOT_FITTED)}$"):
            call()
    path = tmp_path / "m.json"
    fitted_model = fitted(*data())
    for obj in (model, fitted_model):
        with pytest.raises(NotImplementedError) as info:
            obj.save(str(path))
        assert str(info.value) == PERSISTENCE
    with pytest.raises(NotImplementedError) as info:
        KrigingHybrid.load(str(path))
    assert str(info.value) == PERSISTENCE
    assert not path.exists()


def test_coordinate_target_and_base_refusals():
    x, y, coords = data(n=10)
    model = KrigingHybrid("linear_regression")
    with pytest.raises(ValueError, match=r"^coords length \(9\) must match number of samples \(10\)$"):
        model.fit(x, y, coords[:9])
    with pytest.raises(ValueError, match="must be finite"):
        model.fit(x, y, np.full((10, 2), np.nan))
    with pytest.raises(ValueError, match="coords array must have 2 columns"):
        model.fit(x, y, np.zeros((10, 3)))
    with pytest.raises(ValueError, match="regression target contains non-finite value NaN at index 0"):
        model.fit(x, np.full(10, np.nan), coords)
    with pytest.raises(ValueError, match="^invalid parameter: gaussian_nb does not support regression$"):
        KrigingHybrid("gaussian_nb").fit(x, y, coords)
    model.fit(x, y, coords)
    with pytest.raises(ValueError, match=r"^coords length \(3\) must match number of samples \(10\)$"):
        model.predict(x, coords[:3])
    with pytest.raises(ValueError, match="coords must be a numpy array"):
        model.predict(x, "ab")
    with pytest.raises(ValueError):
        model.predict(np.zeros((2, 5)))  # the base model's column check
    # A failed fit keeps the earlier model.
    before = model.variogram_fit_
    with pytest.raises(ValueError):
        model.fit(x, y, coords[:2])
    assert model.variogram_fit_ == before


# --- the target's unit ---------------------------------------------------------------------------

def test_predictions_follow_the_targets_unit():
    # The variogram and the kriging system work on the residuals in their own scale, so multiplying
    # y by any power of ten multiplies the predictions (and the corrections) by it.
    x, y, coords = data()
    rng = np.random.default_rng(7)
    xq, cq = rng.normal(size=(15, 2)), rng.uniform(0.0, 10.0, size=(15, 2))
    reference = fitted(x, y, coords, n_neighbors=8)
    values, correction = reference.predict(xq, cq), reference.predict(xq, cq) - reference.predict(xq)
    assert np.abs(correction).max() > 1e-2
    for k in range(-12, 13):
        model = fitted(x, y * 10.0 ** k, coords, n_neighbors=8)
        scaled = model.predict(xq, cq) / 10.0 ** k
        np.testing.assert_allclose(scaled, values, rtol=1e-9, err_msg=f"y x 1e{k}")
        np.testing.assert_allclose(scaled - model.predict(xq) / 10.0 ** k, correction, rtol=1e-9,
                                   atol=1e-9 * np.abs(correction).max(), err_msg=f"y x 1e{k}")
        v = model.variogram_fit_
        assert v["sill"] == pytest.approx(reference.variogram_fit_["sill"] * 100.0 ** k, rel=1e-9)


@pytest.mark.parametrize("level", [0.0, 3.7, -2e5, 2.0 ** -40])
def test_a_flat_residual_field_gives_the_base_prediction(level):
    # A tree fits a constant target exactly: every residual is 0, so there is nothing to krige.
    x, _, coords = data()
    rng = np.random.default_rng(8)
    xq, cq = rng.normal(size=(10, 2)), rng.uniform(-5.0, 15.0, size=(10, 2))
    for family in FAMILIES:
        model = fitted(x, np.full(len(x), level), coords, base="decision_tree", variogram_model=family)
        np.testing.assert_array_equal(model.predict(xq, cq), model.predict(xq))
        np.testing.assert_array_equal(model.predict(x, coords), np.full(len(x), level))
        assert (model.variogram_fit_["nugget"], model.variogram_fit_["sill"]) == (0.0, 0.0)


NOISY_BASES = ["random_forest", "decision_tree", "gradient_boosting", "xgboost", "ebm", "lasso", "knn",
               "linear_regression", "lightgbm", "catboost"]


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("base", NOISY_BASES)
def test_a_constant_target_gives_the_base_prediction_whatever_the_rounding_noise(base, family):
    # These bases fit a constant target up to rounding noise of about 1e-17; judged against the
    # target's own scale that noise is no field to krige, however it looks once brought to size 1.
    rng = np.random.default_rng(1)
    coords, x = rng.uniform(0.0, 100.0, size=(120, 2)), rng.normal(size=(120, 3))
    xq, cq = x[:5], coords[:5] + 0.5
    for level in [0.1, 0.11, 0.23, 3.7, -2e5, 7.3e-7, 1.0 / 3.0, 1e300]:
        model = fitted(x, np.full(len(x), level), coords, base=base, variogram_model=family)
        np.testing.assert_array_equal(model.predict(xq, cq), model.predict(xq), err_msg=f"level {level}")
        assert (model.variogram_fit_["nugget"], model.variogram_fit_["sill"]) == (0.0, 0.0)


@pytest.mark.parametrize("family", FAMILIES)
def test_residuals_that_share_one_value_add_it(family):
    # The quantile booster's fixed-size steps leave every row the same residual, far above the
    # rounding of a target of 1e-10: kriging a constant field gives its level at any query.
    rng = np.random.default_rng(1)
    coords, x = rng.uniform(0.0, 100.0, size=(120, 2)), rng.normal(size=(120, 3))
    model = fitted(x, np.full(len(x), 1e-10), coords, base="quantile_gb", variogram_model=family)
    residuals = 1e-10 - model.predict(x)
    assert np.all(residuals == residuals[0]) and residuals[0] != 0.0
    xq, cq = rng.normal(size=(6, 3)), rng.uniform(-10.0, 110.0, size=(6, 2))
    np.testing.assert_array_equal(model.predict(xq, cq), model.predict(xq) + residuals[0])


def test_a_small_field_on_a_large_target_is_still_kriged():
    # A spatial signal of 1e-9 of the target's magnitude is far above its rounding and is kept.
    x, _, coords = data()
    y = 1e6 + 1e-3 * np.sin(coords[:, 0] / 2.0)
    model = fitted(x, y, coords, n_neighbors=8)
    correction = model.predict(x, coords) - model.predict(x)
    assert np.abs(correction).max() > 1e-4
    assert model.variogram_fit_["sill"] > 0.0


# --- coordinates too far apart ---------------------------------------------------------------------

def test_coordinates_whose_distances_overflow_are_refused_naming_the_row():
    x, y, coords = data(n=10)
    far = coords.copy()
    far[6] = (-1e154, 2.0)
    far[8] = (1e154, 3.0)
    with pytest.raises(ValueError) as caught:
        fitted(x, y, far)
    assert str(caught.value) == (
        "invalid parameter: coords[8] = (1e+154, 3) is too far from coords[6] = (-1e+154, 2): their distance "
        "overflows a float; rescale the coordinates so that locations lie less than about 1e154 apart")
    model = fitted(x, y, coords)
    query = coords[:3].copy()
    query[2] = (5.0, 3e154)
    with pytest.raises(ValueError, match=r"^invalid parameter: coords\[2\] = \(5, 3e\+154\) is too far from the "
                                         r"training location coords\[0\] = "):
        model.predict(x[:3], query)
    # Huge but close together: the distances are fine, and so are the predictions.
    huge = 1e160 * (1.0 + coords * 1e-10)
    values = fitted(x, y, huge).predict(x, huge)
    assert np.all(np.isfinite(values))
