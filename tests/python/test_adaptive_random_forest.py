"""AdaptiveRandomForest from Python: votes, seeding, drift, the refusals, the model file and the class
surface."""

import inspect
import json
import math

import numpy as np
import pytest

import torvo
from torvo import AdaptiveRandomForest, HoeffdingTree


def record(model, path):
    model.save(str(path))
    return json.loads(path.read_text())["model"]


def saved_bytes(model, path):
    model.save(str(path))
    return path.read_bytes()


def noisy_stream(n, p, k, seed, flip_at=None):
    """Every feature carries the class with growing noise; after `flip_at` the concept is reversed."""
    rng = np.random.default_rng(seed)
    y = rng.integers(0, k, n)
    signal = y.astype(float)
    if flip_at is not None:
        signal[flip_at:] = (k - 1) - signal[flip_at:]
    return signal[:, None] + rng.normal(size=(n, p)) * (0.3 + 0.2 * np.arange(p)), y


def test_probabilities_are_vote_shares_not_frequencies():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(400, 3))
    y = (rng.random(400) < 0.1).astype(np.int64)
    forest = AdaptiveRandomForest(n_trees=4, grace_period=1000)
    forest.fit(x, y)
    tree = HoeffdingTree(grace_period=1000)
    tree.fit(x, y)
    share = np.bincount(y)[1] / 400
    assert tree.predict_proba(x[:2]).tolist() == [[1 - share, share]] * 2
    # Every member's single leaf votes for the majority class.
    assert forest.predict_proba(x[:2]).tolist() == [[1.0, 0.0]] * 2
    assert forest.predict(x[:2]).tolist() == [0.0, 0.0]


def test_zero_trees_train_like_one(tmp_path):
    x, y = noisy_stream(600, 3, 2, seed=1)
    zero = AdaptiveRandomForest(n_trees=0, grace_period=50)
    one = AdaptiveRandomForest(n_trees=1, grace_period=50)
    zero.fit(x, y)
    one.fit(x, y)
    assert zero.get_params()["n_trees"] == 0
    assert saved_bytes(zero, tmp_path / "a.json") == saved_bytes(one, tmp_path / "b.json")


def test_seeding(tmp_path):
    x, y = noisy_stream(1500, 9, 3, seed=2)
    a = AdaptiveRandomForest(n_trees=5, grace_period=40, seed=7)
    a.fit(x, y)
    first = saved_bytes(a, tmp_path / "a.json")
    a.fit(x, y)
    assert saved_bytes(a, tmp_path / "a2.json") == first
    b = AdaptiveRandomForest(n_trees=5, grace_period=40, seed=7)
    b.fit(x, y)
    assert saved_bytes(b, tmp_path / "b.json") == first
    subsets = [t["feature_subset"] for t in json.loads(first)["model"]["trees"]]
    assert all(len(s) == 3 and len(set(s)) == 3 for s in subsets)
    b.set_params(seed=8)
    b.fit(x, y)
    assert [t["feature_subset"] for t in record(b, tmp_path / "c.json")["trees"]] != subsets


def test_forest_follows_a_flipped_concept_a_single_tree_does_not():
    x, y = noisy_stream(24_000, 4, 2, seed=3, flip_at=12_000)
    x_new, y_new = noisy_stream(2000, 4, 2, seed=4, flip_at=0)
    forest = AdaptiveRandomForest(n_trees=5, grace_period=50, seed=1)
    forest.fit(x, y)
    tree = HoeffdingTree(grace_period=50)
    tree.fit(x, y)
    assert np.mean(forest.predict(x_new) == y_new) > 0.85
    assert np.mean(tree.predict(x_new) == y_new) < 0.6


def test_refusals_in_order_and_a_failed_fit_keeps_the_model():
    x, y = noisy_stream(300, 2, 2, seed=5)
    model = AdaptiveRandomForest(n_trees=3, grace_period=30)
    model.fit(x, y)
    before = model.predict_proba(x)
    x_nan = x.copy()
    x_nan[4, 1] = np.nan
    cases = [
        (dict(lambda_=math.nan, grace_period=0), x_nan, y, np.ones(300),
         "invalid parameter: AdaptiveRandomForest does not support sample weights yet; remove sample_weight or "
         "use a weight-aware learner"),
        (dict(lambda_=math.nan, grace_period=0), x_nan, y, None, "invalid parameter: lambda_ must not be NaN"),
        (dict(lambda_=6.0, grace_period=0), x_nan, y, None,
         "invalid parameter: grace_period must be at least 1, got 0"),
        (dict(grace_period=30), x_nan, y, None, "invalid parameter: NaN found at row 4, column 1"),
        (dict(grace_period=30), x, y * 0.5, None,
         "invalid parameter: adaptive_random_forest does not support regression; fit reads a float y as a regression "
         "target: pass class labels as integers, e.g. y.astype(np.int64)"),
    ]
    for params, xs, ys, weights, message in cases:
        model.set_params(**params)
        with pytest.raises(ValueError) as info:
            model.fit(xs, ys, sample_weight=weights)
        assert str(info.value) == message
        assert np.array_equal(model.predict_proba(x), before)
    with pytest.raises(ValueError, match="^dimension mismatch: expected 2, got 3$"):
        model.predict(np.zeros((1, 3)))


def test_extreme_poisson_means_stay_bounded():
    x, y = noisy_stream(50, 2, 2, seed=6)
    for lam in (math.inf, -math.inf, 0.0):
        model = AdaptiveRandomForest(n_trees=2, lambda_=lam, grace_period=10)
        model.fit(x, y)
        assert model.predict(x).shape == (50,)


# --- the model file -------------------------------------------------------------------------------

def fitted_doc(tmp_path):
    x, y = noisy_stream(1200, 5, 3, seed=7)
    model = AdaptiveRandomForest(n_trees=3, grace_period=40, max_depth=6, split_confidence=1e-5)
    model.fit(x, y)
    path = tmp_path / "m.json"
    model.save(str(path))
    return json.loads(path.read_text()), model, x, path


def test_record_layout_and_round_trip(tmp_path):
    doc, model, x, path = fitted_doc(tmp_path)
    rec = doc["model"]
    assert list(rec) == ["model_type", "trees", "n_features", "n_classes"]
    assert rec["model_type"] == "AdaptiveRandomForest" and (rec["n_features"], rec["n_classes"]) == (5, 3)
    assert len(rec["trees"]) == 3
    for t in rec["trees"]:
        assert list(t) == ["delta", "grace_period", "max_depth", "root", "n_classes", "n_features", "feature_subset"]
        assert (t["delta"], t["grace_period"], t["max_depth"]) == (1e-5, 40, 6)
        assert len(t["feature_subset"]) == 3 and (t["n_classes"], t["n_features"]) == (3, 5)
    loaded = AdaptiveRandomForest.load(str(path))
    assert loaded.get_params()["n_trees"] == 10
    probe = np.random.default_rng(1).normal(size=(400, 5)) * 2
    assert np.array_equal(loaded.predict_proba(probe), model.predict_proba(probe))
    assert np.array_equal(loaded.predict(probe), model.predict(probe))
    loaded.save(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_bytes() == path.read_bytes()


def test_member_records_with_absent_optionals(tmp_path):
    doc, model, x, path = fitted_doc(tmp_path)
    for t in doc["model"]["trees"]:
        del t["max_depth"], t["feature_subset"]
    doc["model"]["trees"].append({"delta": 0.5, "grace_period": 1, "n_classes": 0, "n_features": 0})
    doc["model"]["trees"].append([0.5, 1, None, None, 0, 0, None])
    path.write_text(json.dumps(doc))
    loaded = AdaptiveRandomForest.load(str(path))
    assert np.array_equal(loaded.predict_proba(x), model.predict_proba(x))


@pytest.mark.parametrize("change, message", [
    (lambda m: m["trees"][0].pop("delta"), "missing field `delta`"),
    (lambda m: m.pop("n_features"), "missing field `n_features`"),
    (lambda m: m.update(n_classes=65_537), "n_classes 65537 is above 65536"),
    (lambda m: m["trees"][1].update(root={"Split": {"feature": 5, "threshold": 0.0,
                                                    "left": m["trees"][1]["root"], "right": m["trees"][1]["root"]}}),
     "invalid AdaptiveRandomForest record: tree 1: split feature 5 is not below n_features 5"),
])
def test_bad_records_are_refused_on_load(tmp_path, change, message):
    doc, _, _, path = fitted_doc(tmp_path)
    change(doc["model"])
    path.write_text(json.dumps(doc))
    with pytest.raises(RuntimeError, match=message):
        AdaptiveRandomForest.load(str(path))


def test_harmless_odd_records_still_predict(tmp_path):
    doc, _, x, path = fitted_doc(tmp_path)
    doc["model"]["trees"] = []
    path.write_text(json.dumps(doc))
    assert AdaptiveRandomForest.load(str(path)).predict_proba(x[:1]).tolist() == [[1 / 3] * 3]
    doc["model"]["trees"] = [{"delta": 0.1, "grace_period": 1, "n_classes": 5, "n_features": 5,
                              "root": {"Leaf": {"counts": [0, 0, 0, 0, 9], "n_seen": 9, "depth": 0,
                                                "feature_stats": []}}}]
    path.write_text(json.dumps(doc))
    loaded = AdaptiveRandomForest.load(str(path))
    assert loaded.predict_proba(x[:1]).tolist() == [[1 / 3] * 3] and loaded.predict(x[:1]).tolist() == [2.0]


# --- the class surface ----------------------------------------------------------------------------

DOC = ("Streaming ensemble of Hoeffding trees with ADWIN concept-drift detection, exposed here batch-only "
       "(fit/predict). `grace_period` (default 200, same streaming-oriented default as HoeffdingTree) is the "
       "minimum samples a leaf must see before splitting -- on a small batch dataset (n in the hundreds), trees may "
       "never split, degrading to near-chance accuracy silently. For batch use with n well under a few thousand, "
       "pass a much smaller grace_period (e.g. max(10, n // 10)), or prefer RandomForest/ExtraTrees.")


def test_class_surface():
    cls = AdaptiveRandomForest
    assert cls.__doc__ == DOC
    assert cls.__text_signature__ == ("(n_trees=..., lambda_=..., delta_warning=..., delta_drift=..., "
                                      "split_confidence=..., grace_period=..., max_depth=..., seed=...)")
    params = cls().get_params()
    assert params == {"n_trees": 10, "lambda_": 6.0, "delta_warning": 0.01, "delta_drift": 0.001,
                      "split_confidence": 1e-07, "grace_period": 200, "max_depth": 10, "seed": 42}
    assert list(params) == list(inspect.signature(cls).parameters)
    assert [type(v) for v in params.values()] == [int, float, float, float, float, int, int, int]
    with pytest.raises(TypeError, match="max_depth"):
        cls(max_depth=None)
    model = cls()
    assert model.properties == torvo.learner_properties("adaptive_random_forest")
    assert tuple(model.properties.values()) == (True, False, False, True, False, False, False, True)
    assert (model.supports_classification, model.supports_regression, model.supports_sample_weight) == \
        (True, False, False)
    x, y = noisy_stream(300, 2, 2, seed=8)
    model.set_params(n_trees=2, grace_period=30)
    model.fit(x, y)
    assert model.feature_importances_ is None
    with pytest.raises(RuntimeError, match="only available for regression models"):
        model.conformal_predict(x, y, x)
