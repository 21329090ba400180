"""HoeffdingTree from Python: the grown tree against a plain-Python model of the learner, the split
schedule, the refusals, the model file and the class surface."""

import inspect
import json
import math

import numpy as np
import pytest

import torvo
from torvo import HoeffdingTree


# --- a plain-Python model of the learner, written from the algorithm's description ---------------

def ref_erf(u):
    k = 1.0 / (1.0 + 0.3275911 * abs(u))
    y = 1.0 - (((((1.061405429 * k - 1.453152027) * k + 1.421413741) * k - 0.284496736) * k + 0.254829592) * k) \
        * math.exp(-(u * u))
    return -y if u < 0.0 else y


def ref_leaf(c, depth):
    return {"Leaf": {"counts": [0] * c, "n_seen": 0, "depth": depth, "feature_stats": {}}}


def ref_threshold(stats):
    total = sum((s[0] for s in stats["class_stats"]), 0.0)
    count = sum((float(s[2]) for s in stats["class_stats"]), 0.0)
    return (stats["min_val"] + stats["max_val"]) * 0.5 if count == 0.0 else total / count


def ref_entropy(values, total):
    return -sum(((v / total) * math.log(v / total) for v in values if v > 1e-12), -0.0)


def ref_best_split(leaf, c):
    n = float(leaf["n_seen"])
    parent = -sum(((k / n) * math.log(k / n) for k in leaf["counts"] if k > 0), -0.0)
    candidates = []
    for f in sorted(leaf["feature_stats"]):
        stats = leaf["feature_stats"][f]
        t = ref_threshold(stats)
        left, right = [0.0] * c, [0.0] * c
        for cls, (s, q, m) in enumerate(stats["class_stats"]):
            if m == 0:
                continue
            mu, mq = s / m, q / m
            var = mq - mu * mu
            sigma = math.sqrt(var) if var > 0 else 0.0
            below = (1.0 if mu <= t else 0.0) if sigma <= 1e-9 else \
                (ref_erf((t - mu) / (sigma * 1.4142135623730951)) + 1.0) * 0.5
            left[cls], right[cls] = below * m, (1.0 - below) * m
        lt, rt = sum(left, -0.0), sum(right, -0.0)
        if lt < 1e-6 or rt < 1e-6:
            continue
        candidates.append((f, parent - (lt / n) * ref_entropy(left, lt) - (rt / n) * ref_entropy(right, rt)))
    candidates.sort(key=lambda fc: -fc[1])  # stable: equal gains keep the lower feature first
    return candidates


def ref_fit(x, y, grace_period, max_depth, delta=1e-7):
    c = int(max(y)) + 1
    root = ref_leaf(c, 0)
    for row, label in zip(x.tolist(), y.tolist()):
        node = root
        while True:
            while "Split" in node:
                s = node["Split"]
                node = s["left"] if row[s["feature"]] <= s["threshold"] else s["right"]
            leaf = node["Leaf"]
            leaf["counts"][label] += 1
            leaf["n_seen"] += 1
            for j, v in enumerate(row):
                st = leaf["feature_stats"].setdefault(
                    j, {"class_stats": [[0.0, 0.0, 0] for _ in range(c)], "min_val": math.inf, "max_val": -math.inf})
                entry = st["class_stats"][label]
                entry[0] += v
                entry[1] += v * v
                entry[2] += 1
                st["min_val"], st["max_val"] = min(st["min_val"], v), max(st["max_val"], v)
            n = leaf["n_seen"]
            if n % grace_period or leaf["depth"] >= max_depth:
                break
            candidates = ref_best_split(leaf, c)
            if not candidates or not candidates[0][1] > 0:
                break
            g1 = candidates[0][1]
            g2 = candidates[1][1] if len(candidates) > 1 else 0.0
            eps = math.sqrt(math.log(c) * math.log(c) * math.log(1.0 / delta) / (2.0 * n))
            if not (g1 - g2 > eps or eps < 0.01):
                break
            f = candidates[0][0]
            t = ref_threshold(leaf["feature_stats"][f])
            depth = leaf["depth"] + 1
            node.clear()
            node["Split"] = {"feature": f, "threshold": t, "left": ref_leaf(c, depth), "right": ref_leaf(c, depth)}
    return root


def as_record(node):
    """The reference tree in the file's form (statistics as a sorted pair list)."""
    if "Split" in node:
        s = node["Split"]
        return {"Split": {"feature": s["feature"], "threshold": s["threshold"],
                          "left": as_record(s["left"]), "right": as_record(s["right"])}}
    leaf = node["Leaf"]
    return {"Leaf": {"counts": leaf["counts"], "n_seen": leaf["n_seen"], "depth": leaf["depth"],
                     "feature_stats": [[f, leaf["feature_stats"][f]] for f in sorted(leaf["feature_stats"])]}}


def record(model, path):
    model.save(str(path))
    return json.loads(path.read_text())["model"]


def noisy_stream(n, p, k, seed):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, k, n)
    return y[:, None] * 1.0 + rng.normal(size=(n, p)) * (0.5 + 0.4 * np.arange(p)), y


def staircase(blocks):
    """Blocks of ten rows: five of class 1 at b + 0.5, then five of class 0 at b. Each block splits the
    rightmost leaf; the trigger row goes left, so the tree deepens by one level per block."""
    i = np.arange(blocks * 10)
    first = (i % 10) < 5
    return (i // 10 + np.where(first, 0.5, 0.0))[:, None], first.astype(np.int64)


# --- the grown tree -------------------------------------------------------------------------------

@pytest.mark.parametrize("n, p, k, grace_period, max_depth", [
    (3000, 4, 3, 50, 10),
    (1500, 3, 2, 20, 3),
    (600, 2, 4, 7, 100),
    (300, 3, 2, 1, 50),
])
def test_tree_matches_a_plain_model(tmp_path, n, p, k, grace_period, max_depth):
    x, y = noisy_stream(n, p, k, seed=n + k)
    model = HoeffdingTree(grace_period=grace_period, max_depth=max_depth)
    model.fit(x, y)
    rec = record(model, tmp_path / "m.json")
    assert rec["root"] == as_record(ref_fit(x, y, grace_period, max_depth))
    assert (rec["n_features"], rec["n_classes"]) == (p, k)


def test_split_waits_for_the_bound_and_relearns_the_trigger_row(tmp_path):
    # One separable feature: at 3 and 6 rows the bound is still too wide, at 9 it allows the split.
    x = np.array([[0.0], [1.0]] * 5)
    y = np.array([0, 1] * 5)
    for rows in (3, 6, 8):
        model = HoeffdingTree(grace_period=3, max_depth=5)
        model.fit(x[:rows], y[:rows])
        assert "Leaf" in record(model, tmp_path / "m.json")["root"]
    model = HoeffdingTree(grace_period=3, max_depth=5)
    model.fit(x[:9], y[:9])
    split = record(model, tmp_path / "m.json")["root"]["Split"]
    assert split["feature"] == 0 and split["threshold"] == 4.0 / 9.0
    assert split["left"]["Leaf"]["counts"] == [1, 0] and split["left"]["Leaf"]["n_seen"] == 1
    assert split["right"]["Leaf"] == {"counts": [0, 0], "n_seen": 0, "depth": 1, "feature_stats": []}
    # The empty right leaf answers uniform probabilities and the highest class.
    assert model.predict(np.array([[1.0]])).tolist() == [1.0]
    assert model.predict_proba(np.array([[1.0], [0.0], [4.0 / 9.0], [np.inf]])).tolist() == \
        [[0.5, 0.5], [1.0, 0.0], [1.0, 0.0], [0.5, 0.5]]


@pytest.mark.parametrize("kwargs, y", [
    ({"grace_period": 5, "max_depth": 0}, np.array([0, 1] * 50)),
    ({"grace_period": 5, "max_depth": 10}, np.zeros(100, dtype=np.int64)),
    ({"grace_period": 500, "max_depth": 10}, np.array([0, 1, 1, 1] * 25)),
])
def test_settings_and_tasks_that_never_split(tmp_path, kwargs, y):
    x = np.column_stack([y * 2.0, np.arange(len(y)) * 1.0])
    model = HoeffdingTree(**kwargs)
    model.fit(x, y)
    leaf = record(model, tmp_path / "m.json")["root"]["Leaf"]
    assert leaf["n_seen"] == len(y)
    counts = np.bincount(y, minlength=len(leaf["counts"]))
    expected = counts / len(y)
    assert model.predict_proba(x[:2]).tolist() == [expected.tolist()] * 2
    assert model.predict(x[:1]).tolist() == [float(len(counts) - 1 - np.argmax(counts[::-1]))]


def test_fit_is_deterministic_and_starts_afresh(tmp_path):
    x, y = noisy_stream(2000, 3, 3, seed=4)
    model = HoeffdingTree(grace_period=50)
    model.fit(x[:500], y[:500])
    model.fit(x, y)
    fresh = HoeffdingTree(grace_period=50)
    fresh.fit(x, y)
    assert record(model, tmp_path / "a.json") == record(fresh, tmp_path / "b.json")


# --- refusals -------------------------------------------------------------------------------------

def test_refusals_in_order_and_a_failed_fit_keeps_the_model():
    x, y = noisy_stream(100, 2, 2, seed=1)
    model = HoeffdingTree(grace_period=10)
    model.fit(x, y)
    before = model.predict_proba(x)
    x_nan = x.copy()
    x_nan[3, 1] = np.nan
    x_nan[7, 0] = np.nan
    cases = [
        (dict(grace_period=0), x_nan, y, np.ones(100),
         "invalid parameter: HoeffdingTree does not support sample weights yet; remove sample_weight or use a "
         "weight-aware learner"),
        (dict(grace_period=0), x_nan, y, None, "invalid parameter: grace_period must be at least 1, got 0"),
        (dict(grace_period=10), x_nan, y, None, "invalid parameter: NaN found at row 3, column 1"),
        (dict(grace_period=10), x, y * 0.5, None, "invalid parameter: hoeffding_tree does not support regression; "
         "fit reads a float y as a regression target: pass class labels as integers, e.g. y.astype(np.int64)"),
    ]
    for params, xs, ys, weights, message in cases:
        model.set_params(**params)
        with pytest.raises(ValueError) as info:
            model.fit(xs, ys, sample_weight=weights)
        assert str(info.value) == message
        assert np.array_equal(model.predict_proba(x), before)
    with pytest.raises(ValueError, match="sample_weight"):
        model.fit(x, y, sample_weight=-np.ones(100))
    with pytest.raises(ValueError, match="^dimension mismatch: expected 2, got 3$"):
        model.predict(np.zeros((1, 3)))


def test_infinite_values_train_but_the_model_cannot_be_saved(tmp_path):
    x, y = noisy_stream(60, 2, 2, seed=2)
    x[5, 0] = np.inf
    model = HoeffdingTree(grace_period=500)
    model.fit(x, y)
    assert model.predict(x[:3]).shape == (3,)
    path = tmp_path / "m.json"
    path.write_text("earlier")
    with pytest.raises(RuntimeError, match=r"^JSON error: .*(inf|non-finite)"):
        model.save(str(path))
    assert path.read_text() == "earlier"


def test_a_tree_too_deep_to_read_back_is_not_saved(tmp_path):
    path = tmp_path / "m.json"
    x, y = staircase(59)
    model = HoeffdingTree(grace_period=10, max_depth=2**64 - 1)
    model.fit(x, y)
    model.save(str(path))
    loaded = HoeffdingTree.load(str(path))
    assert np.array_equal(loaded.predict_proba(x), model.predict_proba(x))
    x, y = staircase(200)
    model.fit(x, y)
    assert model.predict(x[-1:]).tolist() == [0.0]
    with pytest.raises(RuntimeError) as info:
        model.save(str(path))
    assert str(info.value).startswith("JSON error: the model nests arrays and objects deeper than 127 levels")
    assert str(info.value).endswith("a lower `max_depth` or a larger `grace_period` gives a model that can be saved")
    assert np.array_equal(HoeffdingTree.load(str(path)).predict_proba(x[:590]), loaded.predict_proba(x[:590]))


# --- the model file -------------------------------------------------------------------------------

def test_record_layout_round_trip_and_stable_bytes(tmp_path):
    x, y = noisy_stream(800, 3, 3, seed=7)
    model = HoeffdingTree(grace_period=40, max_depth=4)
    model.fit(x, y)
    path = tmp_path / "m.json"
    rec = record(model, path)
    assert list(rec) == ["model_type", "root", "n_features", "n_classes"]
    assert rec["model_type"] == "HoeffdingTree"
    node = rec["root"]
    while "Split" in node:
        assert list(node["Split"]) == ["feature", "threshold", "left", "right"]
        node = node["Split"]["left"]
    assert list(node["Leaf"]) == ["counts", "n_seen", "depth", "feature_stats"]
    pairs = node["Leaf"]["feature_stats"]
    assert [f for f, _ in pairs] == [0, 1, 2]
    assert list(pairs[0][1]) == ["class_stats", "min_val", "max_val"]
    assert all(len(entry) == 3 for entry in pairs[0][1]["class_stats"])
    loaded = HoeffdingTree.load(str(path))
    assert loaded.get_params() == {"grace_period": 200, "max_depth": 10}
    probe = np.random.default_rng(0).normal(size=(500, 3)) * 3
    assert np.array_equal(loaded.predict_proba(probe), model.predict_proba(probe))
    assert np.array_equal(loaded.predict(probe), model.predict(probe))
    loaded.save(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_bytes() == path.read_bytes()


def saved_doc(tmp_path):
    x, y = noisy_stream(300, 2, 2, seed=3)
    model = HoeffdingTree(grace_period=30, max_depth=3)
    model.fit(x, y)
    path = tmp_path / "m.json"
    model.save(str(path))
    return json.loads(path.read_text()), model, x, path


def leftmost_leaf(rec):
    node = rec["root"]
    while "Split" in node:
        node = node["Split"]["left"]
    return node["Leaf"]


def test_reader_forms(tmp_path):
    doc, model, x, path = saved_doc(tmp_path)
    expected = model.predict_proba(x)

    def loads(change):
        edited = json.loads(json.dumps(doc))
        change(edited["model"])
        path.write_text(json.dumps(edited))
        return HoeffdingTree.load(str(path)).predict_proba(x)

    def reorder(m):
        items = list(m.items())
        m.clear()
        m.update([items[0]] + items[:0:-1] + [("note", [1, {"x": None}])])

    assert np.array_equal(loads(reorder), expected)

    def leaf_as_array(m):
        node = m["root"]
        while "Split" in node["Split"]["left"]:
            node = node["Split"]["left"]
        leaf = node["Split"]["left"]["Leaf"]
        node["Split"]["left"] = {"Leaf": [leaf["counts"], leaf["n_seen"], leaf["depth"], leaf["feature_stats"]]}

    assert np.array_equal(loads(leaf_as_array), expected)

    def repeated_feature(m):
        stats = leftmost_leaf(m)["feature_stats"]
        stats.insert(0, [1, {"class_stats": [[9.0, 81.0, 1], [0.0, 0.0, 0]], "min_val": 9.0, "max_val": 9.0}])
        stats.reverse()

    assert np.array_equal(loads(repeated_feature), expected)
    # The later pair of a repeated feature wins, and the list is written back in feature order.
    HoeffdingTree.load(str(path)).save(str(tmp_path / "again.json"))
    again = leftmost_leaf(json.loads((tmp_path / "again.json").read_text())["model"])["feature_stats"]
    assert [f for f, _ in again] == [0, 1]
    assert again[1][1]["min_val"] == 9.0


@pytest.mark.parametrize("change, message", [
    (lambda m: m.pop("n_classes"), "missing field `n_classes`"),
    (lambda m: leftmost_leaf(m).pop("depth"), "missing field `depth`"),
    (lambda m: leftmost_leaf(m)["feature_stats"][0][1].pop("min_val"), "missing field `min_val`"),
    (lambda m: m.update(root={"Node": {}}), "unknown variant `Node`"),
    (lambda m: leftmost_leaf(m)["feature_stats"][0].append(3), "invalid length 3, expected a tuple of size 2"),
    (lambda m: leftmost_leaf(m)["feature_stats"][0][1]["class_stats"][0].pop(), "invalid length 2"),
    (lambda m: leftmost_leaf(m)["feature_stats"][0][1].update(max_val=None), "invalid type: null"),
    (lambda m: m["root"].update(Leaf={}), "map with a single key"),
    (lambda m: leftmost_leaf(m).update(counts=[1, 2, 3]), "invalid HoeffdingTree record: a leaf has 3 counts but "
                                                          "n_classes is 2"),
    (lambda m: m["root"]["Split"].update(feature=2), "invalid HoeffdingTree record: split feature 2 is not below "
                                                     "n_features 2"),
    (lambda m: m.update(n_features=0), "is not below n_features 0"),
])
def test_bad_records_are_refused_on_load(tmp_path, change, message):
    doc, _, _, path = saved_doc(tmp_path)
    change(doc["model"])
    path.write_text(json.dumps(doc))
    with pytest.raises(RuntimeError, match=message):
        HoeffdingTree.load(str(path), True)


def test_duplicate_key_is_refused(tmp_path):
    doc, _, _, path = saved_doc(tmp_path)
    text = json.dumps(doc).replace('"n_classes": 2', '"n_classes": 2, "n_classes": 2')
    path.write_text(text)
    with pytest.raises(RuntimeError, match="duplicate field `n_classes`"):
        HoeffdingTree.load(str(path))


def test_load_refuses_another_record_kind(tmp_path):
    tree = torvo.DecisionTree()
    tree.fit(np.array([[0.0], [1.0]]), np.array([0, 1]))
    path = str(tmp_path / "tree.json")
    tree.save(path)
    with pytest.raises(ValueError, match=rf"^expected a 'HoeffdingTree' model in {path}, found 'DecisionTree'$"):
        HoeffdingTree.load(path)


# --- the class surface ----------------------------------------------------------------------------

DOC = ("Streaming (incremental) decision tree, exposed here batch-only (fit/predict, not partial_fit/predict_one). "
       "`grace_period` (default 200) is the minimum samples a leaf must see before a split is even considered -- a "
       "streaming-oriented default. Fitting a single small batch (n well under grace_period) means the tree may "
       "never split at all, silently degrading to a majority-class predictor. For batch datasets with n in the "
       "hundreds or low thousands, pass a much smaller grace_period (e.g. max(10, n // 10)), or prefer "
       "RandomForest/ExtraTrees for non-streaming use cases.")


def test_class_surface():
    assert HoeffdingTree.__doc__ == DOC
    assert HoeffdingTree.__text_signature__ == "(grace_period=..., max_depth=...)"
    assert list(inspect.signature(HoeffdingTree).parameters) == ["grace_period", "max_depth"]
    assert HoeffdingTree.fit.__text_signature__ == "($self, x, y, sample_weight=None)"
    assert HoeffdingTree.load.__text_signature__ == "(path, is_classif=False)"
    assert HoeffdingTree.predict.__doc__ is None
    model = HoeffdingTree()
    assert model.get_params() == {"grace_period": 200, "max_depth": 10}
    model = HoeffdingTree(5, max_depth=2**64 - 1)
    assert model.get_params() == {"grace_period": 5, "max_depth": 2**64 - 1}
    model.set_params(grace_period=0, max_depth=True)
    assert model.get_params() == {"grace_period": 0, "max_depth": 1}
    for kwargs, error in (({"max_depth": None}, TypeError), ({"grace_period": 1.5}, TypeError),
                          ({"grace_period": -1}, OverflowError)):
        with pytest.raises(error):
            HoeffdingTree(**kwargs)
    with pytest.raises(ValueError, match="invalid parameter 'delta' for this estimator"):
        model.set_params(delta=0.1)
    assert model.properties == {
        "supports_classification": True, "supports_regression": False, "supports_weights": False,
        "supports_proba": True, "supports_nan": False, "supports_categorical": False,
        "provides_feature_importance": False, "serializable": True}
    assert model.properties == torvo.learner_properties("hoeffding_tree")
    assert (model.supports_classification, model.supports_regression, model.supports_sample_weight) == \
        (True, False, False)
    x, y = noisy_stream(200, 2, 2, seed=5)
    model.set_params(grace_period=20)
    model.fit(x, y)
    assert model.feature_importances_ is None


def test_explanation_members_refuse_a_classifier(tmp_path):
    x, y = noisy_stream(200, 2, 2, seed=6)
    model = HoeffdingTree(grace_period=20)
    with pytest.raises(TypeError, match="argument 'alpha'"):
        model.conformal_predict(x, y, x, alpha="0.1")
    model.fit(x, y)
    with pytest.raises(RuntimeError, match="only available for regression models"):
        model.conformal_predict(x, y, x)
    path = tmp_path / "m.json"
    model.save(str(path))
    loaded = HoeffdingTree.load(str(path))
    assert loaded.predict(x[:3]).tolist() == model.predict(x[:3]).tolist()
    with pytest.raises(RuntimeError, match="incompatible prediction: Expected regression prediction"):
        loaded.conformal_predict(x, y * 1.0, x)
