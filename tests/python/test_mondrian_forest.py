"""MondrianForest from Python: the online trees against a plain-Python model of the process, the vote
and mean rules, the refusals, the model file and the class surface."""

import inspect
import json
import math

import numpy as np
import pytest

import torvo
from reference_chacha import ReferenceStream
from torvo import MondrianForest


# --- a plain-Python model of one online tree ------------------------------------------------------

def ref_tree(x, targets, seed, lifetime, n_classes, regression):
    stream = ReferenceStream(seed)

    def unit():
        return (stream.u64() >> 11) * 2.0 ** -53

    def leaf(point, target):
        stats = ({"n": 1, "mean": target, "m2": (target - target) * target + 0.0} if regression else
                 {"counts": [1 if c == target else 0 for c in range(max(n_classes, target + 1, 1))]})
        return {"min_d": list(point), "max_d": list(point), "tau": lifetime, "leaf": stats}

    root = None
    for point, target in zip(x.tolist(), targets.tolist()):
        if root is None:
            root = leaf(point, target)
            continue
        link, node, parent_time = None, root, 0.0
        while True:
            e = [max(p - hi, 0.0) + max(lo - p, 0.0) for p, lo, hi in zip(point, node["min_d"], node["max_d"])]
            rate = sum(e, 0.0)
            t = parent_time + (-math.log(max(unit(), 1e-300)) / rate if rate > 0 else math.inf)
            if t < node["tau"]:
                r = sum(e, -0.0) * unit()
                f = len(e) - 1
                for j, ej in enumerate(e):
                    r -= ej
                    if not r > 0:
                        f = j
                        break
                low, high = (point[f], node["min_d"][f]) if point[f] < node["min_d"][f] else (node["max_d"][f], point[f])
                u2 = unit()
                new = leaf(point, target)
                value = (high - low) * u2 + low
                left, right = (node, new) if value < point[f] else (new, node)
                parent = {"min_d": [min(a, b) for a, b in zip(node["min_d"], point)],
                          "max_d": [max(a, b) for a, b in zip(node["max_d"], point)], "tau": t,
                          "split": (f, value, left, right)}
                if link is None:
                    root = parent
                else:
                    link[0][link[1]] = parent
                break
            node["min_d"] = [min(a, b) for a, b in zip(node["min_d"], point)]
            node["max_d"] = [max(a, b) for a, b in zip(node["max_d"], point)]
            if "leaf" in node:
                s = node["leaf"]
                if regression:
                    s["n"] += 1
                    delta = target - s["mean"]
                    s["mean"] = delta / s["n"] + s["mean"]
                    s["m2"] = (target - s["mean"]) * delta + s["m2"]
                else:
                    s["counts"][target] += 1
                break
            f, value, left, right = node["split"]
            parent_time = node["tau"]
            holder = list(node["split"])
            side = 2 if point[f] <= value else 3
            node["split"] = holder
            link, node = (holder, side), holder[side]
    return root


def as_record(node):
    kind = ({"Leaf": {"stats": ({"Regression": node["leaf"]} if "n" in node["leaf"] else
                                {"Classification": node["leaf"]})}} if "leaf" in node else
            {"Split": {"feature": node["split"][0], "value": node["split"][1], "left": as_record(node["split"][2]),
                       "right": as_record(node["split"][3])}})
    return {"min_d": node["min_d"], "max_d": node["max_d"], "tau": None if math.isinf(node["tau"]) else node["tau"],
            "kind": kind}


def fitted(model, x, y):
    model.fit(x, y)
    return model


def record(model, path):
    model.save(str(path))
    return json.loads(path.read_text())["model"]


def blobs(n, p, seed):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 3, n)
    return y[:, None] * 1.5 + rng.normal(size=(n, p)), y


@pytest.mark.parametrize("regression, lifetime, seed", [(False, math.inf, 3), (False, 1.5, 4), (True, math.inf, 5),
                                                         (True, 0.8, 6)])
def test_trees_match_a_plain_model(tmp_path, regression, lifetime, seed):
    x, y = blobs(60, 3, seed)
    targets = x[:, 0] * 2.0 + 0.5 if regression else y
    model = MondrianForest(n_trees=3, lifetime=lifetime, seed=seed)
    model.fit(x, targets)
    rec = record(model, tmp_path / "m.json")
    assert [flag for _, flag in rec["trees"]] == [not regression] * 3
    for i, (root, _) in enumerate(rec["trees"]):
        assert root == as_record(ref_tree(x, targets, seed + i, lifetime, 0 if regression else 3, regression))


def test_votes_and_means():
    x, y = blobs(300, 2, 1)
    forest = MondrianForest(n_trees=5, seed=2)
    forest.fit(x, y)
    proba = forest.predict_proba(x)
    assert np.all(np.isin(np.round(proba * 5, 9), np.arange(6)))
    assert np.mean(forest.predict(x) == y) == 1.0  # with an infinite lifetime every training row has its own leaf
    reg = MondrianForest(n_trees=4, lifetime=0.0)
    targets = x[:, 0] * 3.0
    reg.fit(x, targets)
    assert np.allclose(reg.predict(x[:3]), targets.mean())


def welford(values):
    n, mean, m2 = 0, 0.0, 0.0
    for y in values:
        n += 1
        delta = y - mean
        mean = delta / n + mean
        m2 = (y - mean) * delta + m2
    return {"n": n, "mean": mean, "m2": m2}


def test_lifetime_zero_gives_one_exact_leaf_per_tree(tmp_path):
    x, y = blobs(90, 3, 7)
    y[y == 1] = 2  # class 2 the most frequent, class 1 without rows
    targets = x[:, 1] * 3.0 - 1.0
    box = {"min_d": x.min(axis=0).tolist(), "max_d": x.max(axis=0).tolist(), "tau": 0.0}
    for ys, stats in ((y, {"Classification": {"counts": np.bincount(y, minlength=3).tolist()}}),
                      (targets, {"Regression": welford(targets.tolist())})):
        model = MondrianForest(n_trees=3, lifetime=0.0, seed=1)
        model.fit(x, ys)
        rec = record(model, tmp_path / "m.json")
        assert rec["trees"] == [[dict(box, kind={"Leaf": {"stats": stats}}), ys is y]] * 3
    classifier = fitted(MondrianForest(n_trees=3, lifetime=0.0), x, y)
    assert classifier.predict(x).tolist() == [2.0] * 90
    assert classifier.predict_proba(x[:2]).tolist() == [[0.0, 0.0, 1.0]] * 2  # the trees' vote, not the shares
    regressor = fitted(MondrianForest(n_trees=3, lifetime=0.0), x, targets)
    assert np.array_equal(regressor.predict(x), np.full(90, welford(targets.tolist())["mean"]))


def test_infinite_lifetime_memorises_labels_and_targets():
    x, y = blobs(200, 3, 8)
    targets = np.arange(200, dtype=float) - 50.0  # integers: the mean of equal leaf means is exact
    assert np.array_equal(fitted(MondrianForest(n_trees=4), x, y).predict(x), y.astype(float))
    assert np.array_equal(fitted(MondrianForest(n_trees=4), x, targets).predict(x), targets)


def one_leaf_forest(leaf_counts):
    def leaf(counts):
        return [{"min_d": [0.0], "max_d": [1.0], "tau": None,
                 "kind": {"Leaf": {"stats": {"Classification": {"counts": counts}}}}}, True]
    return {"format_version": 1, "torvo_version": "1.0.0",
            "model": {"model_type": "MondrianForest", "trees": [leaf(c) for c in leaf_counts], "n_features": 1,
                      "n_classes": 2, "is_classifier": True}}


@pytest.mark.parametrize("leaf_counts, proba, label", [
    ([[3, 1], [3, 1], [0, 1]], [2 / 3, 1 / 3], 0),  # averaged leaf shares would be [0.5, 0.5]
    ([[1, 0], [0, 1]], [0.5, 0.5], 1),               # a tie of votes goes to the higher class
    ([[2, 2], [5, 0], [1, 1]], [1 / 3, 2 / 3], 1),   # so does a tie inside a leaf
    ([[0, 0]], [0.0, 1.0], 1),                        # an empty leaf votes the highest class
])
def test_probabilities_are_vote_shares(tmp_path, leaf_counts, proba, label):
    path = tmp_path / "votes.json"
    path.write_text(json.dumps(one_leaf_forest(leaf_counts)))
    model = MondrianForest.load(str(path), True)
    assert model.predict_proba(np.zeros((1, 1))).tolist() == [proba]
    assert model.predict(np.zeros((1, 1))).tolist() == [label]


def test_zero_trees_like_one_and_determinism(tmp_path):
    x, y = blobs(200, 3, 2)
    zero, one = MondrianForest(n_trees=0), MondrianForest(n_trees=1)
    zero.fit(x, y)
    one.fit(x, y)
    assert zero.get_params()["n_trees"] == 0
    assert record(zero, tmp_path / "a.json") == record(one, tmp_path / "b.json")
    one.fit(x, y)
    assert record(one, tmp_path / "c.json") == record(zero, tmp_path / "a.json")


def test_refusals_in_order_and_a_failed_fit_keeps_the_model():
    x, y = blobs(50, 4, 3)
    model = MondrianForest(n_trees=2)
    model.fit(x, y)
    before = model.predict_proba(x)
    x_nan = x.copy()
    x_nan[2, 0] = np.nan
    x_nan[1, 3] = np.nan
    x_inf = x.copy()
    x_inf[4, 2] = -np.inf
    x_wide = x.copy()
    x_wide[0, 0], x_wide[1, 0] = -1.7e308, 1.7e308
    cases = [
        (dict(lifetime=-1.0), x_nan, y, np.ones(50),
         "invalid parameter: MondrianForest does not support sample weights yet; remove sample_weight or use a "
         "weight-aware learner"),
        (dict(lifetime=-1.0), x_nan, y, None,
         "invalid parameter: mondrian lifetime must be non-negative (infinity, the default, is valid), got -1"),
        (dict(lifetime=math.nan), x_nan, y, None,
         "invalid parameter: mondrian lifetime must be non-negative (infinity, the default, is valid), got NaN"),
        (dict(lifetime=-math.inf), x_nan, y, None,
         "invalid parameter: mondrian lifetime must be non-negative (infinity, the default, is valid), got -inf"),
        (dict(lifetime=math.inf), x_nan, y, None, "invalid parameter: NaN found at row 1, column 3"),
        (dict(lifetime=math.inf), x_inf, y, None, "invalid parameter: infinite value found at row 4, column 2"),
        (dict(lifetime=math.inf), x_wide, y, None,
         "invalid parameter: feature ranges too wide for the Mondrian process (their sum overflows); rescale the "
         "features"),
    ]
    for params, xs, ys, weights, message in cases:
        model.set_params(**params)
        with pytest.raises(ValueError) as info:
            model.fit(xs, ys, sample_weight=weights)
        assert str(info.value) == message
        assert np.array_equal(model.predict_proba(x), before)
    with pytest.raises(ValueError, match="^dimension mismatch: expected 4, got 3$"):
        model.predict(np.zeros((1, 3)))


def test_model_file_round_trip_and_refusals(tmp_path):
    x, y = blobs(150, 3, 4)
    for targets in (y, x[:, 1] * 2.0):
        model = MondrianForest(n_trees=3, seed=9)
        model.fit(x, targets)
        path = tmp_path / "m.json"
        rec = record(model, path)
        assert list(rec) == ["model_type", "trees", "n_features", "n_classes", "is_classifier"]
        root = rec["trees"][0][0]
        assert list(root) == ["min_d", "max_d", "tau", "kind"]
        assert list(root["kind"]["Split"]) == ["feature", "value", "left", "right"]
        loaded = MondrianForest.load(str(path), targets is y)
        probe = np.random.default_rng(0).normal(size=(300, 3)) * 3
        assert np.array_equal(loaded.predict(probe), model.predict(probe))
        loaded.save(str(tmp_path / "again.json"))
        assert (tmp_path / "again.json").read_bytes() == path.read_bytes()
    doc = json.loads(path.read_text())
    for change, message in (
            (lambda m: m.pop("is_classifier"), "missing field `is_classifier`"),
            (lambda m: m["trees"][0].append(1), "invalid length 3"),
            (lambda m: m["trees"][0][0].update(tau=True), "expected f64"),
            (lambda m: m["trees"][0][0].update(kind={"Node": {}}), "unknown variant `Node`"),
            (lambda m: m.update(n_classes=70_000), "n_classes 70000 is above 65536"),
            (lambda m: m["trees"][0][0]["kind"]["Split"].update(feature=3), "split feature 3 is not below"),
            (lambda m: m["trees"][1][0]["kind"]["Split"]["left"]["max_d"].pop(),
             'tree 1: every "min_d" and "max_d" of a tree must have the same length')):
        bad = json.loads(json.dumps(doc))
        change(bad["model"])
        path.write_text(json.dumps(bad))
        with pytest.raises(RuntimeError, match=message):
            MondrianForest.load(str(path))
    doc["model"]["trees"][0][0]["tau"] = 2
    doc["model"]["extra"] = [1, 2]
    path.write_text(json.dumps(doc))
    MondrianForest.load(str(path))


def test_forests_whose_seeds_differ_by_one_share_all_trees_but_one(tmp_path):
    x, y = blobs(120, 3, 6)
    a = record(fitted(MondrianForest(n_trees=4, seed=10), x, y), tmp_path / "a.json")["trees"]
    b = record(fitted(MondrianForest(n_trees=4, seed=11), x, y), tmp_path / "b.json")["trees"]
    assert a[1:] == b[:3]
    assert a[0] not in b and b[3] not in a


def test_load_refuses_the_other_kind_and_a_broken_file(tmp_path):
    path = tmp_path / "tree.json"
    path.write_text(json.dumps({"format_version": 1, "torvo_version": "1.0.0",
                                "model": {"model_type": "MondrianTree", "root": None, "n_classes": 2,
                                          "n_features": 1, "is_classifier": True}}))
    with pytest.raises(ValueError, match=r"^expected a 'MondrianForest' model in .*, found 'MondrianTree'"):
        MondrianForest.load(str(path), True)
    path.write_text('{"format_version": 1, "torvo_version": "1", "model": {"model_type": "MondrianForest", "trees": [')
    with pytest.raises(RuntimeError, match="^JSON error: EOF while parsing a list at line 1 column"):
        MondrianForest.load(str(path), True)


def test_a_forest_too_large_to_read_back_is_not_saved(tmp_path):
    x, y = blobs(2000, 10, 9)
    model = fitted(MondrianForest(), x, y)
    path = tmp_path / "m.json"
    path.write_text("earlier")
    with pytest.raises(RuntimeError) as info:
        model.save(str(path))
    assert str(info.value) == ("JSON error: the model's file would be larger than 100000000 bytes, the largest model "
                               "file that can be loaded; train with smaller n_trees, lifetime (a finite one) or "
                               "training rows")
    assert path.read_text() == "earlier"


def test_a_forest_too_deep_to_read_back_is_not_saved(tmp_path):
    # Each row lies far beyond the box so far: it gets a new parent above the root, and the first
    # leaves sink one level per row.
    x = (2.0 ** np.arange(80))[:, None]
    y = (np.arange(80) % 2).astype(np.int64)
    model = MondrianForest(n_trees=1, seed=1)
    model.fit(x, y)
    assert np.array_equal(model.predict(x), y.astype(float))
    path = tmp_path / "m.json"
    path.write_text("earlier")
    with pytest.raises(RuntimeError) as info:
        model.save(str(path))
    assert str(info.value).startswith("JSON error: the model nests arrays and objects deeper than 127 levels")
    assert str(info.value).endswith("a lower `lifetime` (a finite one), fewer rows or fewer `n_trees` gives a model "
                                    "that can be saved")
    assert path.read_text() == "earlier"


def test_class_surface():
    cls = MondrianForest
    assert cls.__doc__ is None
    assert cls.__text_signature__ == "(n_trees=..., lifetime=..., seed=...)"
    assert list(inspect.signature(cls).parameters) == ["n_trees", "lifetime", "seed"]
    assert cls().get_params() == {"n_trees": 10, "lifetime": math.inf, "seed": 42}
    assert cls(lifetime=5).get_params()["lifetime"] == 5.0
    with pytest.raises(TypeError):
        cls(lifetime=None)
    model = cls()
    assert model.properties == torvo.learner_properties("mondrian_forest")
    assert tuple(model.properties.values()) == (True, True, False, True, False, False, False, True)
    assert (model.supports_classification, model.supports_regression, model.supports_sample_weight) == \
        (True, True, False)
    x, y = blobs(40, 2, 5)
    model.fit(x, y)
    assert model.feature_importances_ is None


def test_explanation_members():
    x, y = blobs(90, 3, 10)
    targets = x[:, 0] - 2.0 * x[:, 2]
    reg = fitted(MondrianForest(n_trees=4, lifetime=2.0, seed=1), x, targets)
    out = reg.conformal_predict(x[:45], targets[:45], x[45:], alpha=0.2)
    assert out["upper"] - out["lower"] == pytest.approx(2 * out["interval_width"]) and out["interval_width"] > 0
    assert np.array_equal(out["predictions"], reg.predict(x[45:]))
    shap = reg.shap_values(x[:8], targets[:8], n_background=5)
    assert list(shap) == ["values", "base_value", "feature_names", "global_importance"]
    assert np.asarray(shap["values"]).shape == (8, 3)
    ranking = reg.permutation_importance(x, targets, metric="r2", n_repeats=2)
    assert sorted(r["feature"] for r in ranking) == sorted(shap["feature_names"])
    clf = fitted(MondrianForest(n_trees=3), x, y)
    with pytest.raises(RuntimeError, match="only available for regression models"):
        clf.conformal_predict(x[:45], y[:45].astype(float), x[45:])
    for call in (lambda m: m.conformal_predict(x[:45], targets[:45], x[45:]), lambda m: m.shap_values(x, targets),
                 lambda m: m.permutation_importance(x, targets)):
        with pytest.raises(RuntimeError, match=r"^Model not fitted\. Call fit\(\) first\.$"):
            call(MondrianForest())
