"""ObliqueTree and ObliqueForest from Python: whole trees against a plain-Python grower, the forest's
seeding, refusals, the model file (layout, round trip, limits) and the class surface."""

import inspect
import json
import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import torvo
from reference_chacha import ReferenceStream
from torvo import ObliqueForest, ObliqueTree

EPS = 2.220446049250313e-16


# --- a plain-Python grower, node by node as the model file writes it --------------------------------

def ref_projection(stream, k, p):
    order = list(range(p))
    m = min(k, p)
    for i in range(m):
        j = stream.index_in(i, p)
        order[i], order[j] = order[j], order[i]
    return [[order[i], 1.0 if stream.u32() >> 31 else -1.0] for i in range(m)]


def ref_threshold(lo, hi):
    mid = (lo + hi) * 0.5
    return mid if math.isfinite(mid) and mid < hi else lo


def ref_grow(x, y, rows, depth, stream, s, n_classes, importances):
    """One node and its subtree; y holds labels when n_classes is set, else targets."""
    n = len(rows)

    def leaf():
        if n_classes is None:
            return {"Leaf": {"Value": sum((y[r] for r in rows), 0.0) / n}}
        counts = [0] * n_classes
        for r in rows:
            counts[y[r]] += 1
        label = max(range(n_classes), key=lambda c: (counts[c], c))
        return {"Leaf": {"Class": [label, [c / n for c in counts]]}}

    if n < 2 or depth >= s["max_depth"]:
        return leaf()
    if n_classes is None:
        if all(abs(y[r] - y[rows[0]]) < EPS for r in rows):
            return leaf()
        mu = sum((y[r] for r in rows), 0.0) / n
        impurity = sum(((y[r] - mu) * (y[r] - mu) for r in rows), 0.0) / n
    else:
        if all(y[r] == y[rows[0]] for r in rows):
            return leaf()
        node_counts = [sum(1 for r in rows if y[r] == c) for c in range(n_classes)]
        impurity = 1 - sum(((c / n) * (c / n) for c in node_counts), 0.0)
    if s["n_projections"] == 0:
        return leaf()
    best = (0.0, None)
    for _ in range(s["n_projections"]):
        proj = ref_projection(stream, s["k"], x.shape[1])
        pairs = sorted(((sum((w * x[r, f] for f, w in proj), 0.0), i, r) for i, r in enumerate(rows)))
        values = [v for v, _, _ in pairs]
        order = [r for _, _, r in pairs]
        if n_classes is None:  # running deviation sums: the right side starts at the total
            dev = [y[r] - mu for r in order]
            s2r, s1r, s2l, s1l = sum((d * d for d in dev), 0.0), sum(dev, 0.0), 0.0, 0.0
        else:  # running class counts
            right_counts = list(node_counts)
            left_counts = [0] * n_classes
        for i in range(1, n):
            if n_classes is None:
                d = dev[i - 1]
                s2r, s1r, s2l, s1l = s2r - d * d, s1r - d, s2l + d * d, s1l + d
            else:
                left_counts[y[order[i - 1]]] += 1
                right_counts[y[order[i - 1]]] -= 1
            if not values[i] - values[i - 1] >= EPS:
                continue
            if n_classes is None:
                vl = max(s2l / i - (s1l / i) * (s1l / i), 0.0)
                vr = max(s2r / (n - i) - (s1r / (n - i)) * (s1r / (n - i)), 0.0)
                gain = impurity - vl * (i / n) - ((n - i) / n) * vr
            else:
                def gini(counts, total):
                    return 1 - sum(((c / total) * (c / total) for c in counts), 0.0)
                gain = impurity - (i / n) * gini(left_counts, i) - ((n - i) / n) * gini(right_counts, n - i)
            if gain > best[0]:
                best = (gain, (proj, ref_threshold(values[i - 1], values[i]), order[:i], order[i:]))
    if best[1] is None:
        return leaf()
    proj, threshold, left, right = best[1]
    for f, _ in proj:
        importances[f] += best[0] * n
    return {"Split": {"projection": proj, "threshold": threshold,
                      "left": ref_grow(x, y, left, depth + 1, stream, s, n_classes, importances),
                      "right": ref_grow(x, y, right, depth + 1, stream, s, n_classes, importances)}}


def fitted(model, x, y):
    model.fit(x, y)
    return model


def saved(model, tmp_path, name="m.json"):
    path = str(tmp_path / name)
    model.save(path)
    with open(path) as f:
        return path, f.read()


def small_task(seed, n=40, p=3):
    rng = np.random.default_rng(seed)
    x = np.round(rng.normal(size=(n, p)), 1)  # rounded: ties inside projections
    labels = ((x[:, 0] - x[:, 1] + rng.normal(size=n) * 0.5) > 0).astype(np.int64) + (x[:, 2] > 1)
    return x, labels, x[:, 0] * 2 - x[:, 2] + np.round(rng.normal(size=n), 1)


@pytest.mark.parametrize("seed, n, depth", [(0, 40, 4), (1, 40, 4), (2, 40, 4), (3, 700, 2), (4, 6000, 2)])
def test_trees_equal_the_plain_python_grower(seed, n, depth, tmp_path):
    x, labels, targets = small_task(seed, n=n)  # large nodes take the radix sorts
    s = {"max_depth": depth, "n_projections": 3, "k": 2}
    for y, n_classes in [(labels, int(labels.max()) + 1), (targets, None)]:
        model = fitted(ObliqueTree(max_depth=depth, n_projections=3, seed=seed + 10), x, y)
        record = json.loads(saved(model, tmp_path)[1])["model"]
        importances = [0.0] * x.shape[1]
        expected = ref_grow(x, y.tolist(), list(range(len(x))), 0, ReferenceStream(seed + 10), s, n_classes,
                            importances)
        assert record["root"] == expected
        assert record["feature_importances"] == importances


def test_forest_tree_i_is_tree_zero_of_a_forest_seeded_seed_plus_i(tmp_path):
    x, labels, _ = small_task(3, n=80)
    forest = json.loads(saved(fitted(ObliqueForest(4, max_depth=5, seed=20), x, labels), tmp_path)[1])["model"]
    for i in range(4):
        single = json.loads(saved(fitted(ObliqueForest(1, max_depth=5, seed=20 + i), x, labels), tmp_path)[1])["model"]
        assert forest["trees"][i] == single["trees"][0]
    # The raw importances are the per-tree sums; the shares divide by their total.
    importances = np.array(forest["feature_importances"])
    shares = [v for _, v in fitted(ObliqueForest(4, max_depth=5, seed=20), x, labels).feature_importances_]
    assert shares == pytest.approx(importances / importances.sum(), rel=1e-15)
    assert math.fsum(shares) == pytest.approx(1.0)


@pytest.mark.parametrize("make", [lambda: ObliqueTree(n_projections=0), lambda: ObliqueTree(max_depth=0),
                                  lambda: ObliqueForest(3, n_projections=0)])
def test_no_projections_or_depth_zero_give_root_leaves(make, tmp_path):
    x, labels, _ = small_task(4)
    model = fitted(make(), x, labels)
    record = json.loads(saved(model, tmp_path)[1])["model"]
    roots = record["trees"] if "trees" in record else [record["root"]]
    assert all("Leaf" in root for root in roots)
    assert model.feature_importances_ is None


def test_a_class_without_rows_keeps_its_probability_column():
    x = np.array([[0.0], [1.0], [2.0], [3.0]])
    proba = fitted(ObliqueTree(), x, np.array([0, 0, 3, 3])).predict_proba(x)
    assert proba.shape == (4, 4)
    assert proba[:, 1:3].tolist() == [[0.0, 0.0]] * 4


def test_refusals_and_their_order():
    x = np.array([[1.0, 2.0], [np.nan, 1.0], [3.0, 0.0]])
    y = np.array([0, 1, 0])
    with pytest.raises(ValueError, match="ObliqueForest does not support sample weights"):
        ObliqueForest(0).fit(x, y, sample_weight=np.ones(3))
    with pytest.raises(ValueError, match=r"^invalid parameter: n_estimators=0 would build a forest without trees; "
                                         r"use n_estimators >= 1$"):
        ObliqueForest(0).fit(x, y)
    for cls in (ObliqueTree, ObliqueForest):
        with pytest.raises(ValueError, match=r"^invalid parameter: NaN found at row 1, column 0$"):
            cls().fit(x, y)
    # A failed fit keeps the earlier model; a wrong column count is refused.
    good = np.array([[1.0, 2.0], [2.0, 1.0], [3.0, 0.0]])
    model = fitted(ObliqueTree(), good, y)
    before = model.predict_proba(good)
    with pytest.raises(ValueError, match="ObliqueTree does not support sample weights"):
        model.fit(good, y, sample_weight=np.ones(3))
    assert model.predict_proba(good).tolist() == before.tolist()
    with pytest.raises(ValueError, match="expected 2, got 3"):
        model.predict(np.zeros((1, 3)))


def test_record_layout(tmp_path):
    x, labels, targets = small_task(5)
    tree = json.loads(saved(fitted(ObliqueTree(max_depth=3, seed=1), x, labels), tmp_path)[1])["model"]
    assert list(tree) == ["model_type", "root", "feature_names", "feature_importances", "n_classes", "is_classifier"]
    assert tree["n_classes"] == 3 and tree["is_classifier"] is True
    split = tree["root"]["Split"]
    assert list(split) == ["projection", "threshold", "left", "right"]
    assert all(len(term) == 2 and type(term[0]) is int and term[1] in (1.0, -1.0) for term in split["projection"])
    assert sum(tree["feature_importances"]) > 1.0  # raw, not shares
    forest = json.loads(saved(fitted(ObliqueForest(2, seed=1), x, targets), tmp_path)[1])["model"]
    assert list(forest) == ["model_type", "trees", "feature_names", "feature_importances", "n_classes",
                            "is_classifier"]
    assert forest["n_classes"] is None and forest["is_classifier"] is False
    _, text = saved(fitted(ObliqueTree(max_depth=1, seed=1), x, targets), tmp_path)
    assert re.search(r'"projection": \[\n +\[\n +\d+,\n +-?1\.0\n +\]', text)  # [index, ±1.0] pairs


@pytest.mark.parametrize("cls", [ObliqueTree, ObliqueForest])
@pytest.mark.parametrize("task", ["classif", "regress"])
def test_round_trip_predicts_the_same_bits(cls, task, tmp_path):
    x, labels, targets = small_task(6, n=120, p=4)
    x[3, 1], x[7, 2] = np.inf, -np.inf
    model = fitted(cls(**({"n_estimators": 5} if cls is ObliqueForest else {}), seed=3), x,
                   labels if task == "classif" else targets)
    path, text = saved(model, tmp_path)
    loaded = cls.load(path)
    probe = np.vstack([x, x * 1.5 + 0.05])
    assert loaded.predict(probe).tobytes() == model.predict(probe).tobytes()
    if task == "classif":
        assert loaded.predict_proba(probe).tobytes() == model.predict_proba(probe).tobytes()
    assert loaded.feature_importances_ == model.feature_importances_
    assert saved(loaded, tmp_path, "again.json")[1] == text
    other = ObliqueForest if cls is ObliqueTree else ObliqueTree
    with pytest.raises(ValueError, match=f"expected a '{other.__name__}' model in .*, found '{cls.__name__}'"):
        other.load(path)


def test_deep_trees_build_on_a_small_stack_and_save_refuses_them(tmp_path):
    # Alternating labels on one feature make trees hundreds of levels deep: built, predicted and
    # refused at save (their files would nest deeper than the reader allows) on a 256 KB main stack.
    path = tmp_path / "deep.json"
    path.write_text("earlier")
    script = f"""
import numpy as np, torvo
x = np.arange(3000, dtype=float)[:, None]
y = (np.arange(3000) % 2).astype(np.int64)
for m in (torvo.ObliqueTree(max_depth=10**9), torvo.ObliqueForest(3, max_depth=10**9)):
    m.fit(x, y)
    pred = m.predict(x)  # the forest's trees saw bootstrap samples: only the tree gives back every label
    assert (pred == y).all() if isinstance(m, torvo.ObliqueTree) else np.isin(pred, (0, 1)).all()
    try:
        m.save({str(path)!r})
    except RuntimeError as e:
        print(e)
"""
    out = subprocess.run(["bash", "-c", f'ulimit -s 256 && exec "{sys.executable}" -c "$0"', script],
                         capture_output=True, text=True, check=True)
    lines = out.stdout.splitlines()
    assert len(lines) == 2 and all(line.startswith("JSON error: ") and "max_depth" in line for line in lines)
    assert path.read_text() == "earlier"


def test_a_too_large_forest_is_refused_at_save(tmp_path):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2000, 100))  # ten [index, sign] pairs per split
    path = tmp_path / "big.json"
    path.write_text("earlier")
    model = fitted(ObliqueForest(80, max_depth=12, seed=1), x, x[:, 0] + rng.normal(size=2000))
    with pytest.raises(RuntimeError, match="JSON error: .*n_estimators, max_depth"):
        model.save(str(path))
    assert path.read_text() == "earlier"


def test_class_surface():
    assert ObliqueTree().get_params() == {"max_depth": 10, "n_projections": 10, "seed": 42}
    assert list(ObliqueForest().get_params()) == ["n_estimators", "max_depth", "n_projections", "seed"]
    assert ObliqueForest().get_params()["n_estimators"] == 100
    assert ObliqueTree.__doc__ is None and ObliqueForest.__doc__ is None
    assert ObliqueTree.__text_signature__ == "(max_depth=..., n_projections=..., seed=...)"
    assert ObliqueForest.__text_signature__ == "(n_estimators=..., max_depth=..., n_projections=..., seed=...)"
    for cls in (ObliqueTree, ObliqueForest):
        with pytest.raises(TypeError, match="max_depth"):
            cls(max_depth=None)
        with pytest.raises(ValueError, match="invalid parameter 'n_trees' for this estimator"):
            cls().set_params(n_trees=3)
        obj = cls()
        assert obj.supports_classification and obj.supports_regression and not obj.supports_sample_weight
        assert obj.properties == torvo.learner_properties(
            "oblique_tree" if cls is ObliqueTree else "oblique_forest")
    assert "\u2192" in ObliqueTree.conformal_predict.__doc__


def test_explanation_members():
    x, labels, targets = small_task(7, n=80)
    reg = fitted(ObliqueForest(5, seed=1), x, targets)
    out = reg.conformal_predict(x[:40], targets[:40], x[40:], alpha=0.2)
    assert (out["upper"] - out["lower"] == pytest.approx(2 * out["interval_width"])) and out["interval_width"] > 0
    shap = reg.shap_values(x[:10], targets[:10], n_background=5)
    assert list(shap) == ["values", "base_value", "feature_names", "global_importance"]
    clf = fitted(ObliqueTree(seed=1), x, labels)
    with pytest.raises(RuntimeError, match="only available for regression models"):
        clf.conformal_predict(x[:40], labels[:40].astype(float), x[40:])
    ranking = clf.permutation_importance(x, labels, metric="accuracy", n_repeats=2)
    assert [r["feature"] for r in ranking] and all(set(r) == {"feature", "importance", "std_dev"} for r in ranking)
