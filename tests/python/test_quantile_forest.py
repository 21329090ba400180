"""QuantileForest from Python: quantiles rebuilt from the saved leaves, the growth rules seen in the
file, the refusals and their order, the class surface and the model file."""

import inspect
import json
import math

import numpy as np
import pytest

import torvo
from torvo import QuantileForest


def data(n=300, p=3, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    return x, x[:, 0] * 2.0 + rng.normal(size=n)


def fitted(x, y, **kwargs):
    model = QuantileForest(**kwargs)
    model.fit(x, y)
    return model


def saved_record(model, tmp_path, name="m.json"):
    path = tmp_path / name
    model.save(str(path))
    return json.loads(path.read_text())["model"]


def leaf_values(node, row):
    while "Split" in node:
        s = node["Split"]
        node = s["left"] if row[s["feature"]] <= s["threshold"] else s["right"]
    return node["Leaf"]["values"]


def nearest_rank(pool, q):
    ordered = sorted(pool)
    t = min(math.ceil(len(pool) * q), len(pool))
    return ordered[max(t, 1) - 1]


def walk(node):
    """Every node of a tree in the file, parents first."""
    stack = [node]
    while stack:
        n = stack.pop()
        yield n
        if "Split" in n:
            stack += [n["Split"]["right"], n["Split"]["left"]]


def count(node):
    return sum(len(n["Leaf"]["values"]) for n in walk(node) if "Leaf" in n)


# --- predictions ---------------------------------------------------------------------------------

def test_quantiles_are_the_nearest_rank_of_the_pooled_leaves(tmp_path):
    x, y = data()
    model = fitted(x, y, n_estimators=7, max_depth=4, min_samples_leaf=3, seed=5)
    trees = saved_record(model, tmp_path)["trees"]
    x_new = np.vstack([data(20, seed=1)[0], [[np.nan, 0.0, 0.0]]])
    for q in (0.0, 0.07, 0.25, 0.5, 0.9, 1.0):
        got = model.predict_quantile(x_new, q)
        for row, value in zip(x_new, got):
            pool = [v for tree in trees for v in leaf_values(tree, row)]
            assert value == nearest_rank(pool, q)


def test_rank_is_taken_as_computed_in_doubles(tmp_path):
    # One depth-0 tree pools its 100 bootstrap targets; 100 * 0.07 is just above 7: the 8th smallest.
    x, y = data(100)
    model = fitted(x, y, n_estimators=1, max_depth=0)
    pool = saved_record(model, tmp_path)["trees"][0]["Leaf"]["values"]
    assert len(pool) == 100 and 100 * 0.07 > 7
    assert model.predict_quantile(x[:1], 0.07)[0] == sorted(pool)[7]
    assert model.predict_quantile(x[:1], 0.0)[0] == min(pool)
    assert model.predict_quantile(x[:1], 1.0)[0] == max(pool)
    assert model.feature_importances_ is None


def test_median_quantile_and_interval_agree():
    x, y = data()
    model = fitted(x, y, n_estimators=20, max_depth=6)
    x_new = data(50, seed=2)[0]
    median = model.predict(x_new)
    assert np.array_equal(median, model.predict_quantile(x_new, 0.5))
    out = model.predict_interval(x_new, alpha=0.5)
    assert list(out) == ["predictions", "lower", "upper", "alpha"]
    assert np.array_equal(out["predictions"], median)
    assert np.array_equal(out["lower"], model.predict_quantile(x_new, 0.25))
    assert np.array_equal(out["upper"], model.predict_quantile(x_new, 0.75))
    assert out["alpha"] == 0.5
    assert np.all(out["lower"] <= median) and np.all(median <= out["upper"])
    low, high = model.predict_quantile(x_new, 0.0), model.predict_quantile(x_new, 1.0)
    assert np.all(low <= out["lower"]) and np.all(out["upper"] <= high)


def test_min_samples_leaf_bounds_every_split(tmp_path):
    x, y = data(400)
    for msl in (0, 1, 4):
        trees = saved_record(fitted(x, y, n_estimators=5, max_depth=8, min_samples_leaf=msl), tmp_path)["trees"]
        splits = [n["Split"] for tree in trees for n in walk(tree) if "Split" in n]
        assert splits
        for s in splits:
            assert count(s["left"]) >= msl and count(s["right"]) >= msl + 1


def test_tree_i_is_tree_zero_of_seed_plus_i(tmp_path):
    x, y = data()
    forest = saved_record(fitted(x, y, n_estimators=4, max_depth=5, seed=10), tmp_path)
    for i in range(4):
        single = saved_record(fitted(x, y, n_estimators=1, max_depth=5, seed=10 + i), tmp_path, f"s{i}.json")
        assert forest["trees"][i] == single["trees"][0]
    wrapped = saved_record(fitted(x, y, n_estimators=2, max_depth=3, seed=2**64 - 1), tmp_path, "w.json")
    assert wrapped["trees"][1] == saved_record(fitted(x, y, n_estimators=1, max_depth=3, seed=0), tmp_path,
                                               "z.json")["trees"][0]


def test_importances_are_shares_of_the_raw_sums(tmp_path):
    x, y = data()
    model = fitted(x, y, n_estimators=10, max_depth=5)
    shares = model.feature_importances_
    assert [name for name, _ in shares] == ["x0", "x1", "x2"]
    assert math.isclose(sum(v for _, v in shares), 1.0)
    assert max(shares, key=lambda item: item[1])[0] == "x0"
    raw = saved_record(model, tmp_path)["feature_importances"]
    assert [v for _, v in shares] == [r / sum(raw) for r in raw]


def test_thresholds_reproduce_the_training_split(tmp_path):
    x = np.array([[1.0], [1.0], [np.inf], [np.inf]] * 5)
    y = np.array([0.0, 0.0, 10.0, 10.0] * 5)
    model = fitted(x, y, n_estimators=3, max_depth=2, min_samples_leaf=1)
    rec = saved_record(model, tmp_path)
    assert all(t["Split"]["threshold"] == 1.0 for t in rec["trees"])
    assert model.predict(np.array([[1.0], [np.inf]])).tolist() == [0.0, 10.0]


# --- refusals ------------------------------------------------------------------------------------

PREFIX = "invalid parameter: "


@pytest.mark.parametrize("q, text", [(1.5, "1.5"), (-0.1, "-0.1"), (float("nan"), "NaN")])
def test_quantile_refusals(q, text):
    x, y = data(50)
    model = fitted(x, y, n_estimators=2)
    with pytest.raises(ValueError) as info:
        model.predict_quantile(np.zeros((1, 7)), q)
    assert str(info.value) == PREFIX + f"quantile must be in [0, 1], got {text}"


@pytest.mark.parametrize("alpha, text", [(0.0, "0"), (1.0, "1"), (1.5, "1.5"), (float("nan"), "NaN")])
def test_alpha_refusals(alpha, text):
    x, y = data(50)
    with pytest.raises(RuntimeError, match=r"^Model not fitted. Call fit\(\) first.$"):
        QuantileForest().predict_interval(x, alpha=alpha)
    with pytest.raises(ValueError) as info:
        fitted(x, y, n_estimators=2).predict_interval(x, alpha=alpha)
    assert str(info.value) == PREFIX + f"alpha must be in (0, 1), got {text}"


def test_fit_refusals_keep_the_previous_forest():
    x, y = data(60)
    model = fitted(x, y, n_estimators=3)
    before = model.predict(x)
    with pytest.raises(TypeError):
        model.fit(x, y, sample_weight=np.ones(60))
    bad = x.copy()
    bad[4, 2] = np.nan
    bad[7, 0] = np.nan
    with pytest.raises(ValueError) as info:
        model.fit(bad, y)
    assert str(info.value) == PREFIX + "NaN found at row 4, column 2"
    y_bad = y.copy()
    y_bad[3] = np.inf
    with pytest.raises(ValueError, match=r"^regression target contains non-finite value inf at index 3; "):
        model.fit(x, y_bad)
    with pytest.raises(ValueError) as info:
        QuantileForest(n_estimators=0).fit(bad, y)
    assert str(info.value) == PREFIX + "n_estimators=0 would build a forest without trees; use n_estimators >= 1"
    assert np.array_equal(model.predict(x), before)
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 3, got 2$"):
        model.predict(x[:, :2])
    integer_target = QuantileForest(n_estimators=2)
    integer_target.fit(x, np.arange(60))  # integers are regression targets here
    assert integer_target.predict(x[:2]).dtype == np.float64


def test_load_refusals(tmp_path):
    with pytest.raises(ValueError, match="^QuantileForest is regression-only; is_classif must be False$"):
        QuantileForest.load(str(tmp_path / "missing.json"), True)
    tree = torvo.DecisionTree()
    tree.fit(np.array([[1.0], [2.0]]), np.array([1.0, 2.0]))
    path = str(tmp_path / "tree.json")
    tree.save(path)
    with pytest.raises(ValueError, match=f"^expected a 'QuantileForest' model in {path}, found 'DecisionTree'$"):
        QuantileForest.load(path)


# --- model file ----------------------------------------------------------------------------------

def saved(tmp_path):
    x, y = data(120)
    model = fitted(x, y, n_estimators=4, max_depth=4, min_samples_leaf=2)
    path = tmp_path / "m.json"
    model.save(str(path))
    return model, x, path


def rewrite(path, change):
    doc = json.loads(path.read_text())
    change(doc["model"])
    path.write_text(json.dumps(doc))
    return str(path)


def test_record_layout_and_round_trip(tmp_path):
    model, x, path = saved(tmp_path)
    doc = json.loads(path.read_text())["model"]
    assert list(doc) == ["model_type", "trees", "n_features", "feature_names", "feature_importances"]
    split = doc["trees"][0]["Split"]
    assert list(split) == ["feature", "threshold", "left", "right"]
    loaded = QuantileForest.load(str(path))
    assert loaded.get_params() == {"n_estimators": 100, "max_depth": 10, "min_samples_leaf": 5, "seed": 42}
    assert np.array_equal(loaded.predict_quantile(x, 0.3), model.predict_quantile(x, 0.3))
    assert loaded.feature_importances_ == model.feature_importances_
    again = tmp_path / "again.json"
    loaded.save(str(again))
    assert again.read_bytes() == path.read_bytes()


def test_readable_variants(tmp_path):
    model, x, path = saved(tmp_path)
    expected = model.predict(x)

    def positional(m):
        m.update(comment="hand edited")
        m.pop("feature_names")
    loaded = QuantileForest.load(rewrite(path, positional))
    assert np.array_equal(loaded.predict(x), expected)
    assert loaded.feature_importances_ is None
    doc = json.loads(path.read_text())
    m = doc["model"]
    doc["model"] = ["QuantileForest", m["trees"], m["n_features"]]
    path.write_text(json.dumps(doc))
    assert np.array_equal(QuantileForest.load(str(path)).predict(x), expected)


def first_split(m):
    return m["trees"][0]["Split"]


@pytest.mark.parametrize("change, message", [
    (lambda m: m.pop("trees"), "missing field `trees`"),
    (lambda m: m.pop("n_features"), "missing field `n_features`"),
    (lambda m: m.update(trees=[]), "invalid QuantileForest record: the forest has no trees"),
    (lambda m: m.update(n_features=0), "tree 0: a split uses feature"),
    (lambda m: first_split(m).update(feature=9), "tree 0: a split uses feature 9"),
    (lambda m: first_split(m).update(left={"Leaf": {"values": []}}), "tree 0: a leaf holds no values"),
    (lambda m: first_split(m).update(left={"Branch": {}}), "unknown variant `Branch`"),
    (lambda m: first_split(m).update(threshold=None), "invalid type: null"),
    (lambda m: first_split(m).pop("right"), "missing field `right`"),
    (lambda m: first_split(m).update(left={"Leaf": {}}), "missing field `values`"),
])
def test_bad_records_are_refused(tmp_path, change, message):
    _, _, path = saved(tmp_path)
    with pytest.raises(RuntimeError, match=message):
        QuantileForest.load(rewrite(path, change))


def test_duplicate_key(tmp_path):
    _, _, path = saved(tmp_path)
    path.write_text(path.read_text().replace('"n_features": 3', '"n_features": 3, "n_features": 3'))
    with pytest.raises(RuntimeError, match="duplicate field `n_features`"):
        QuantileForest.load(str(path))


def test_save_refuses_a_tree_too_deep_to_read_back(tmp_path):
    # Targets growing by a factor 3 make every split peel off the largest row: a chain.
    n = 200
    x = np.arange(n, dtype=float).reshape(-1, 1)
    model = fitted(x, 3.0 ** np.arange(n) / 1e50, n_estimators=1, max_depth=1000, min_samples_leaf=0)
    target = tmp_path / "m.json"
    target.write_text("earlier")
    with pytest.raises(RuntimeError) as info:
        model.save(str(target))
    assert str(info.value).endswith("a lower `max_depth` gives a model that can be saved")
    assert target.read_text() == "earlier"


# --- class surface -------------------------------------------------------------------------------

DOCS = {
    "fit": ("($self, x, y)", "Train on regression data."),
    "predict": ("($self, x)", "Predict the median (quantile 0.5) for each sample \u2014 same as the\n"
                              "generic `predict` any learner exposes."),
    "predict_quantile": ("($self, x, quantile)",
                         "Predict an arbitrary quantile (0 <= quantile <= 1) for each sample."),
    "save": ("($self, path)", "Save the fitted model to a JSON file."),
    "load": ("(path, is_classif=False)",
             "Load a previously saved model from a JSON file. `is_classif` is\naccepted for API compatibility with "
             "the other learners but must be\nFalse \u2014 QuantileForest is regression-only. Hyperparameters "
             "reset to\nthe CONSTRUCTOR defaults (the file doesn't store them); call\n`set_params` first to "
             "restore yours before refitting."),
    "shap_values": ("($self, x, y, n_background=50, feature_names=None)", "Compute SHAP values for each sample."),
    "permutation_importance": ('($self, x, y, metric="rmse", n_repeats=5, seed=42, feature_names=None)',
                               "Compute permutation importance."),
    "conformal_predict": ("($self, x_cal, y_cal, x_test, alpha=0.1)",
                          "Split conformal prediction intervals with guaranteed (1-alpha)\ncoverage from a held-out "
                          "calibration set \u2014 distribution-free, unlike\n`predict_interval`'s forest-native "
                          "quantiles."),
}


@pytest.mark.parametrize("name", sorted(DOCS))
def test_member_signatures_and_docstrings(name):
    signature, doc = DOCS[name]
    member = getattr(QuantileForest, name)
    assert member.__text_signature__ == signature
    assert member.__doc__ == doc


def test_class_surface():
    assert QuantileForest.__doc__ is None
    assert QuantileForest.__text_signature__ == "(n_estimators=100, max_depth=10, min_samples_leaf=5, seed=42)"
    assert list(inspect.signature(QuantileForest).parameters) == [
        "n_estimators", "max_depth", "min_samples_leaf", "seed"]
    assert QuantileForest.predict_interval.__text_signature__ == "($self, x, alpha=0.1)"
    assert not hasattr(QuantileForest, "predict_proba")
    model = QuantileForest()
    assert model.get_params() == {"n_estimators": 100, "max_depth": 10, "min_samples_leaf": 5, "seed": 42}
    assert model.properties == {
        "supports_classification": False, "supports_regression": True, "supports_weights": False,
        "supports_proba": False, "supports_nan": False, "supports_categorical": False,
        "provides_feature_importance": True, "serializable": True}
    assert torvo.learner_properties("quantile_forest") == model.properties
    assert (model.supports_classification, model.supports_regression, model.supports_sample_weight) == (
        False, True, False)
    with pytest.raises(OverflowError):
        QuantileForest(max_depth=-1)
    with pytest.raises(TypeError, match="n_estimators"):
        QuantileForest(n_estimators=2.5)
    model.set_params(seed=7, n_estimators=3)
    with pytest.raises(ValueError, match="^invalid parameter 'depth' for this estimator$"):
        model.set_params(min_samples_leaf=2, depth=1)
    assert model.get_params() == {"n_estimators": 3, "max_depth": 10, "min_samples_leaf": 2, "seed": 7}
    for member, args in [("predict", (np.zeros((1, 1)),)), ("predict_quantile", (np.zeros((1, 1)), 0.5)),
                         ("save", ("m.json",))]:
        with pytest.raises(RuntimeError, match=r"^Model not fitted. Call fit\(\) first.$"):
            getattr(model, member)(*args)
    with pytest.raises(RuntimeError, match=r"^Model not fitted"):
        model.feature_importances_


def test_explanation_members_take_the_regression_road():
    x, y = data(200)
    model = fitted(x[:150], y[:150], n_estimators=10, max_depth=4)
    out = model.conformal_predict(x[150:180], y[150:180], x[180:])
    assert np.array_equal(out["predictions"], model.predict(x[180:]))
    with pytest.raises(TypeError):
        model.shap_values(x[:5], y[:5], target_class=0)
    shap = model.shap_values(x[:5], y[:5], n_background=10)
    assert list(shap) == ["values", "base_value", "feature_names", "global_importance"]
    assert shap["values"].shape == (5, 3)
    assert model.permutation_importance(x, y, n_repeats=2)[0]["feature"] == "f0"
