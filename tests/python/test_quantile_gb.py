"""QuantileGB from Python: the boosting rounds on hand-checked data, the refusals and their order, the
class surface and the model file."""

import inspect
import json
import math

import numpy as np
import pytest

import torvo
from torvo import QuantileGB


def column(*values):
    return np.array(values, dtype=np.float64).reshape(-1, 1)


def fitted(x, y, **kwargs):
    model = QuantileGB(**kwargs)
    model.fit(x, np.asarray(y, dtype=np.float64))
    return model


def record(model, path):
    model.save(str(path))
    return json.loads(path.read_text())["model"]


def leaf(v):
    return {"Leaf": {"Value": v}}


def split(feature, threshold, left, right):
    return {"Split": {"feature": feature, "threshold": threshold, "left": left, "right": right}}


# --- training ------------------------------------------------------------------------------------

def test_two_rounds_of_mean_residual_leaves(tmp_path):
    # Start at the lower median 2; the row at 2 gets q - 1. Round 1 splits [-.5, -.5, .5, .5] at 2.5;
    # round 2 sees [-.5, .5, .5, .5] (F = 1.95, 1.95, 2.05, 2.05) and splits at 1.5.
    x = column(1, 2, 3, 4)
    model = fitted(x, [1, 2, 3, 4], quantile=0.5, n_estimators=2, learning_rate=0.1, max_depth=1)
    rec = record(model, tmp_path / "m.json")
    assert rec["initial"] == 2.0
    assert rec["trees"] == [split(0, 2.5, leaf(-0.5), leaf(0.5)), split(0, 1.5, leaf(-0.5), leaf(0.5))]
    f = [2.0 + -0.5 * 0.1, 2.0 + -0.5 * 0.1, 2.0 + 0.5 * 0.1, 2.0 + 0.5 * 0.1]
    f = [f[0] + -0.5 * 0.1] + [v + 0.5 * 0.1 for v in f[1:]]
    assert model.predict(x).tolist() == f


def test_equal_residuals_give_a_single_leaf(tmp_path):
    # Constant targets: round 1 starts on every target (q - 1 everywhere), round 2 below them (q).
    model = fitted(column(1, 2, 3, 4), [3, 3, 3, 3], quantile=0.9, n_estimators=2, learning_rate=0.5)
    rec = record(model, tmp_path / "m.json")
    assert rec["initial"] == 3.0
    assert rec["trees"] == [leaf(0.9 - 1.0), leaf(0.9)]
    assert model.predict(column(0)).tolist() == [(3.0 + (0.9 - 1.0) * 0.5) + 0.9 * 0.5]


@pytest.mark.parametrize("y, q, initial", [
    ([4, 1, 3, 2], 0.5, 2.0),          # the lower median for an even count
    ([4, 1, 3, 2], 0.75, 3.0),         # k = 3
    (list(range(25)), 0.28, 7.0),      # 25 * 0.28 is just above 7 in doubles: k = 8
    (list(range(10)), 0.25, 2.0),
    ([5.0], 0.01, 5.0),                # k clamped to 1
    ([-0.0, 0.0, -1.0], 0.5, -0.0),    # a stable sort: the first zero in row order
])
def test_initial_is_the_kth_smallest_target(tmp_path, y, q, initial):
    x = column(*range(len(y)))
    model = fitted(x, y, quantile=q, n_estimators=0)
    rec = record(model, tmp_path / "m.json")
    assert rec["trees"] == []
    assert math.copysign(1.0, rec["initial"]) == math.copysign(1.0, initial) and rec["initial"] == initial
    assert model.predict(x).tolist() == [initial] * len(y)


def test_nan_goes_right_and_equal_goes_left():
    model = fitted(column(1, 2, 3, 4), [1, 2, 3, 4], n_estimators=1, learning_rate=1.0, max_depth=1)
    assert model.predict(column(2.5, 2.6, np.nan)).tolist() == [1.5, 2.5, 2.5]


def test_seed_does_not_change_the_model(tmp_path):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(200, 4))
    y = x[:, 0] + rng.normal(size=200)
    a = fitted(x, y, quantile=0.8, n_estimators=5, seed=1)
    b = fitted(x, y, quantile=0.8, n_estimators=5, seed=2)
    a.save(str(tmp_path / "a.json"))
    b.save(str(tmp_path / "b.json"))
    assert (tmp_path / "a.json").read_bytes() == (tmp_path / "b.json").read_bytes()


def test_quantile_is_tracked_on_noisy_data():
    rng = np.random.default_rng(1)
    x = rng.uniform(-2, 2, size=(3000, 2))
    y = x[:, 0] + rng.normal(size=3000) * (0.5 + 0.5 * np.abs(x[:, 1]))
    for q in (0.1, 0.5, 0.9):
        covered = (y <= fitted(x, y, quantile=q, n_estimators=100, learning_rate=0.2).predict(x)).mean()
        assert abs(covered - q) < 0.05


# --- refusals ------------------------------------------------------------------------------------

PREFIX = "invalid parameter: "
WEIGHTS = PREFIX + "QuantileGB does not support sample weights yet; remove sample_weight or use a weight-aware learner"


@pytest.mark.parametrize("q, text", [
    (1.0, "1"), (0.0, "0"), (-1e-7, "-0.0000001"), (float("nan"), "NaN"), (float("inf"), "inf"), (1.5, "1.5"),
    # Large whole numbers: the shortest digits that read back, not the exact binary value.
    (1e23, "100000000000000000000000"), (float(2**70), "1180591620717411300000"),
])
def test_quantile_refusal_texts(q, text):
    with pytest.raises(ValueError) as info:
        QuantileGB(quantile=q).fit(column(1, np.nan), np.array([1.0, 2.0]))
    assert str(info.value) == PREFIX + f"quantile must be in (0, 1), got {text}"


def test_refusal_order():
    x = np.zeros((4, 3))
    x[2, 1] = np.nan
    x[3, 0] = np.nan
    y = np.array([1.0, 2.0, 3.0, 4.0])
    with pytest.raises(ValueError) as info:
        QuantileGB(quantile=1.5).fit(x, y, sample_weight=[1.0] * 4)
    assert str(info.value) == WEIGHTS
    with pytest.raises(ValueError) as info:
        QuantileGB().fit(x, y)
    assert str(info.value) == PREFIX + "NaN found at row 2, column 1"
    for kwargs in ({}, {"sample_weight": [1.0] * 4}):
        with pytest.raises(ValueError) as info:
            QuantileGB(quantile=2.0).fit(x, np.array([0, 1, 0, 1]), **kwargs)
        assert str(info.value) == PREFIX + "quantile_gb does not support classification; fit reads an integer y as " \
            "class labels: pass a regression target as floats, e.g. y.astype(float)"


def test_failed_fit_keeps_the_model_and_column_count_is_checked():
    model = fitted(column(1, 2, 3, 4), [1, 2, 3, 4], n_estimators=3)
    before = model.predict(column(1, 4))
    model.set_params(quantile=1.5)
    with pytest.raises(ValueError, match="got 1.5$"):
        model.fit(column(1, 2), np.array([0.0, 1.0]))
    assert np.array_equal(model.predict(column(1, 4)), before)
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 1, got 2$"):
        model.predict(np.zeros((3, 2)))
    assert model.predict(np.zeros((0, 1))).shape == (0,)


def test_explanation_members_as_a_regressor(tmp_path):
    rng = np.random.default_rng(2)
    x = rng.normal(size=(300, 2))
    y = x[:, 0] + 0.3 * rng.normal(size=300)
    model = fitted(x[:200], y[:200], quantile=0.7, n_estimators=20)
    assert model.feature_importances_ is None
    out = model.conformal_predict(x[200:250], y[200:250], x[250:])
    assert np.array_equal(out["predictions"], model.predict(x[250:]))
    np.testing.assert_allclose((out["lower"] + out["upper"]) / 2, out["predictions"], atol=1e-12)
    path = str(tmp_path / "m.json")
    model.save(path)
    with pytest.raises(RuntimeError, match="^conformal_predict is only available for regression models$"):
        QuantileGB.load(path, True).conformal_predict(x[200:250], y[200:250], x[250:])


# --- model file ----------------------------------------------------------------------------------

def saved(tmp_path):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(150, 3))
    y = x[:, 0] - x[:, 2] + rng.normal(size=150)
    model = fitted(x, y, quantile=0.3, n_estimators=8)
    path = tmp_path / "m.json"
    model.save(str(path))
    return model, x, path


def rewrite(path, change):
    doc = json.loads(path.read_text())
    change(doc)
    path.write_text(json.dumps(doc))
    return str(path)


def test_record_layout_and_round_trip(tmp_path):
    model, x, path = saved(tmp_path)
    doc = json.loads(path.read_text())["model"]
    assert list(doc) == ["model_type", "trees", "initial", "learning_rate", "n_features"]
    assert doc["learning_rate"] == 0.1 and doc["n_features"] == 3 and len(doc["trees"]) == 8
    loaded = QuantileGB.load(str(path))
    assert loaded.get_params() == {"quantile": 0.5, "n_estimators": 100, "learning_rate": 0.1, "max_depth": 3,
                                   "seed": 42}
    assert loaded.feature_importances_ is None
    assert np.array_equal(loaded.predict(x), model.predict(x))
    again = tmp_path / "again.json"
    loaded.save(str(again))
    assert again.read_bytes() == path.read_bytes()
    m = doc
    doc_all = json.loads(path.read_text())
    doc_all["model"] = ["QuantileGB", m["trees"], m["initial"], m["learning_rate"], m["n_features"]]
    path.write_text(json.dumps(doc_all))
    assert np.array_equal(QuantileGB.load(str(path)).predict(x), model.predict(x))


def test_readable_variants(tmp_path):
    model, x, path = saved(tmp_path)

    def change(doc):
        m = doc["model"]
        m["comment"] = "hand edited"
        m["trees"].append({"Leaf": {"Class": [0, [1.0]]}})  # a class leaf adds nothing
    assert np.array_equal(QuantileGB.load(rewrite(path, change)).predict(x), model.predict(x))
    rewrite(path, lambda d: d["model"].update(initial=2, trees=[]))
    assert QuantileGB.load(str(path)).predict(x[:2]).tolist() == [2.0, 2.0]


@pytest.mark.parametrize("change, message", [
    (lambda m: m.pop("trees"), "missing field `trees`"),
    (lambda m: m.pop("n_features"), "missing field `n_features`"),
    (lambda m: m.update(initial=None), "invalid type: null, expected f64"),
    (lambda m: m.update(learning_rate="0.1"), "invalid type: string"),
    (lambda m: m.update(n_features=-1), "invalid value: integer `-1`"),
    (lambda m: m.update(n_features=2), "invalid QuantileGB record: tree 0: a split uses feature 2"),
    (lambda m: m["trees"].insert(0, split(7, 0.0, leaf(1.0), leaf(2.0))), "split uses feature 7"),
])
def test_bad_records_are_refused(tmp_path, change, message):
    _, _, path = saved(tmp_path)
    with pytest.raises(RuntimeError, match=message):
        QuantileGB.load(rewrite(path, lambda d: change(d["model"])))


def test_duplicate_key_short_array_and_other_kind(tmp_path):
    _, _, path = saved(tmp_path)
    text = path.read_text().replace('"n_features": 3', '"n_features": 3, "n_features": 3')
    path.write_text(text)
    with pytest.raises(RuntimeError, match="duplicate field `n_features`"):
        QuantileGB.load(str(path))
    rewrite(path, lambda d: d.update(model=["QuantileGB", [], 1.0]))
    with pytest.raises(RuntimeError, match="invalid length 2, expected struct TrainedQuantileGB with 4 elements"):
        QuantileGB.load(str(path))
    tree = torvo.DecisionTree()
    tree.fit(column(1, 2), np.array([1.0, 2.0]))
    tree.save(str(path))
    with pytest.raises(ValueError, match=f"^expected a 'QuantileGB' model in {path}, found 'DecisionTree'$"):
        QuantileGB.load(str(path))


def test_save_refuses_a_tree_too_deep_to_read_back(tmp_path):
    n = 400
    x = column(*range(n))
    model = fitted(x, np.arange(n) % 2, n_estimators=1, max_depth=1000)
    target = tmp_path / "m.json"
    target.write_text("earlier")
    with pytest.raises(RuntimeError) as info:
        model.save(str(target))
    assert str(info.value).endswith("a lower `max_depth` gives a model that can be saved")
    assert target.read_text() == "earlier"
    assert np.array_equal(model.predict(x[:10]), model.predict(x[:10]))


def test_a_non_finite_learning_rate_never_reaches_a_file(tmp_path):
    # Refused at fit, so no model holds it; the model fitted before stays and saves.
    model = fitted(column(1, 2, 3), [1, 2, 3], n_estimators=1)
    model.set_params(learning_rate=np.inf)
    with pytest.raises(ValueError, match="^invalid parameter: quantile_gb learning_rate is inf; the model's "
                                         "predictions would not be finite$"):
        model.fit(column(1, 2, 3), np.array([1.0, 2.0, 3.0]))
    path = tmp_path / "m.json"
    model.save(str(path))
    assert QuantileGB.load(str(path)).predict(column(2)).tolist() == model.predict(column(2)).tolist()


# --- class surface -------------------------------------------------------------------------------

def test_class_surface():
    assert QuantileGB.__doc__ is None
    assert QuantileGB.__text_signature__ == "(quantile=..., n_estimators=..., learning_rate=..., max_depth=..., seed=...)"
    assert list(inspect.signature(QuantileGB).parameters) == [
        "quantile", "n_estimators", "learning_rate", "max_depth", "seed"]
    assert not hasattr(QuantileGB, "predict_proba")
    model = QuantileGB(quantile=1.0)
    assert model.get_params() == {"quantile": 1.0, "n_estimators": 100, "learning_rate": 0.1, "max_depth": 3,
                                  "seed": 42}
    assert model.properties == {
        "supports_classification": False, "supports_regression": True, "supports_weights": False,
        "supports_proba": False, "supports_nan": False, "supports_categorical": False,
        "provides_feature_importance": False, "serializable": True}
    assert (model.supports_classification, model.supports_regression, model.supports_sample_weight) == (
        False, True, False)
    assert torvo.learner_properties("quantile_gb") == model.properties
    with pytest.raises(RuntimeError, match=r"^Model not fitted. Call fit\(\) first.$"):
        model.feature_importances_
    with pytest.raises(TypeError):
        QuantileGB(max_depth=None)
    with pytest.raises(ValueError, match="^invalid parameter 'alpha' for this estimator$"):
        model.set_params(alpha=0.5)
