"""AdaBoost from Python: training against a literal reading of SAMME over stumps, the stop rules and
tie rules on hand-checked data, prediction, the refusals, the class surface and the model file."""

import inspect
import json
import math

import numpy as np
import pytest

import torvo
from torvo import AdaBoost

GAP = 2.0 ** -52


def reference_fit(x, y, n_estimators, lr):
    """SAMME over stumps exactly as specified: serial, every sort and scan literal."""
    n, p = x.shape
    k_count = int(max(y)) + 1
    w = [1.0 / n] * n
    bound = 1.0 - 1.0 / k_count
    c = math.log(k_count - 1) if k_count > 1 else -math.inf
    stumps, alphas = [], []
    for _ in range(n_estimators):
        class_w = [0.0] * k_count
        for i in range(n):
            class_w[y[i]] += w[i]
        total = 0.0
        for v in class_w:
            total += v
        best_e, best = math.inf, (0, 0.0, 0, 0)
        for f in range(p):
            order = sorted(range(n), key=lambda i: x[i, f])
            left = [0.0] * k_count
            ell = 0.0
            for q in range(n - 1):
                i, j = order[q], order[q + 1]
                left[y[i]] += w[i]
                ell += w[i]
                if not abs(x[j, f] - x[i, f]) >= GAP:
                    continue
                a = max(range(k_count), key=lambda k: (left[k], k))
                b = max(range(k_count), key=lambda k: (class_w[k] - left[k], k))
                e = ((total - ell) - (class_w[b] - left[b])) + (ell - left[a])
                if e < best_e:
                    best_e, best = e, (f, (x[j, f] + x[i, f]) * 0.5, a, b)
        if best_e >= bound:
            break
        e = max(best_e, 1e-10)
        alpha = lr * (math.log((1 - e) / e) + c)
        if alpha <= 0:
            break
        f, t, a, b = best
        for i in range(n):
            if (a if x[i, f] <= t else b) != y[i]:
                w[i] = w[i] * math.exp(alpha)
        s = 0.0
        for v in w:
            s += v
        w = [v / s for v in w]
        stumps.append({"feature": f, "threshold": t, "left_class": a, "right_class": b})
        alphas.append(alpha)
        if not best_e > 0:
            break
    return stumps, alphas


def record(model, path):
    model.save(str(path))
    return json.loads(path.read_text())["model"]


def column(*values):
    return np.array(values, dtype=np.float64).reshape(-1, 1)


def fitted(x, y, **kwargs):
    model = AdaBoost(**kwargs)
    model.fit(x, np.asarray(y, dtype=np.int64))
    return model


# --- training ------------------------------------------------------------------------------------

@pytest.mark.parametrize("n, p, k, rounds, lr, seed", [
    (60, 3, 2, 12, 1.0, 0),
    (80, 4, 3, 15, 0.5, 1),
    (90, 2, 5, 20, 1.0, 2),
    (50, 3, 4, 10, 2.0, 3),
])
def test_stumps_and_alphas_match_the_literal_algorithm(tmp_path, n, p, k, rounds, lr, seed):
    rng = np.random.default_rng(seed)
    x = np.round(rng.normal(size=(n, p)), 1)  # repeated values: ties in the sorts
    y = rng.integers(0, k, size=n)
    y[:k] = np.arange(k)
    model = fitted(x, y, n_estimators=rounds, learning_rate=lr)
    stumps, alphas = reference_fit(x, y.tolist(), rounds, lr)
    rec = record(model, tmp_path / "m.json")
    assert rec["stumps"] == stumps
    assert rec["alphas"] == alphas
    assert rec["n_classes"] == k


def test_perfect_stump_is_the_only_round(tmp_path):
    model = fitted(column(1, 2, 3, 4), [0, 0, 1, 1], learning_rate=0.5)
    rec = record(model, tmp_path / "m.json")
    assert rec["stumps"] == [{"feature": 0, "threshold": 2.5, "left_class": 0, "right_class": 1}]
    assert rec["alphas"] == [0.5 * math.log((1 - 1e-10) / 1e-10)]
    assert model.predict(column(1, 2, 2.5, 3, 4, np.nan)).tolist() == [0, 0, 0, 1, 1, 1]


@pytest.mark.parametrize("x, y, kwargs, k", [
    (column(0, 0, 1, 1), [0, 1, 0, 1], {}, 2),                    # best error exactly 0.5
    (column(1, 2, 3), [0, 0, 0], {}, 1),                          # one class
    (column(1, 2, 3, 4), [0, 0, 1, 1], {"learning_rate": 0.0}, 2),
    (column(1, 2, 3, 4), [0, 0, 1, 1], {"learning_rate": -1.0}, 2),
    (column(1, 2, 3, 4), [0, 0, 1, 1], {"n_estimators": 0}, 2),
    (column(1e-17, 2e-17, 1e-17, 2e-17), [0, 1, 0, 1], {}, 2),    # gap below 2^-52: no threshold
    (column(np.inf, np.inf, np.inf), [0, 1, 0], {}, 2),           # equal infinities: no threshold
    (column(5.0), [1], {}, 2),                                    # one row
])
def test_no_stump_gives_the_uniform_row_and_the_last_class(tmp_path, x, y, kwargs, k):
    model = fitted(x, y, **kwargs)
    assert record(model, tmp_path / "m.json")["stumps"] == []
    assert model.predict_proba(x).tolist() == [[1.0 / k] * k] * len(y)
    assert model.predict(x).tolist() == [k - 1] * len(y)


def test_three_classes_alpha_includes_ln2(tmp_path):
    x = column(1, 2, 3, 4, 5, 6)
    model = fitted(x, [0, 0, 1, 1, 2, 2], n_estimators=1)
    rec = record(model, tmp_path / "m.json")
    # The best stump misses one class whole: error 1/3, so alpha = ln 2 + ln(K - 1) = 2 ln 2.
    assert rec["alphas"] == reference_fit(x, [0, 0, 1, 1, 2, 2], 1, 1.0)[1]
    assert rec["alphas"][0] == pytest.approx(2 * math.log(2), rel=1e-15)
    assert rec["stumps"] == reference_fit(x, [0, 0, 1, 1, 2, 2], 1, 1.0)[0]


def test_identical_columns_use_the_lower_index(tmp_path):
    rng = np.random.default_rng(4)
    c = rng.normal(size=40)
    x = np.column_stack([rng.normal(size=40), c, c])
    y = (c + 0.3 * rng.normal(size=40) > 0).astype(np.int64)
    rec = record(fitted(x, y, n_estimators=5), tmp_path / "m.json")
    assert 2 not in [s["feature"] for s in rec["stumps"]]
    assert 1 in [s["feature"] for s in rec["stumps"]]


def test_equal_weights_on_a_side_vote_for_the_higher_class(tmp_path):
    # Left of 1.5 holds one row of each class: its vote goes to class 1.
    rec = record(fitted(column(1, 1, 2, 2, 2), [0, 1, 1, 1, 1], n_estimators=1), tmp_path / "m.json")
    assert rec["stumps"] == [{"feature": 0, "threshold": 1.5, "left_class": 1, "right_class": 1}]
    # Right of 1.5 holds one row each of classes 0 and 2: its vote goes to class 2.
    rec = record(fitted(column(1, 1, 2, 2), [1, 1, 0, 2], n_estimators=1), tmp_path / "n.json")
    assert rec["stumps"] == [{"feature": 0, "threshold": 1.5, "left_class": 1, "right_class": 2}]


@pytest.mark.parametrize("low, high, threshold", [
    (1.0, np.inf, 1.0),                          # midpoint +inf: the lower value
    (-np.inf, 1.0, np.finfo(float).min),         # -inf below: the lowest finite double
    (1.5e308, 1.7e308, 1.5e308),                 # the midpoint's sum overflows
    (-1.7e308, 1.7e308, 0.0),
    (2.0 ** 53 + 2, 2.0 ** 53 + 4, 2.0 ** 53 + 2),  # the midpoint rounds up to the upper value
    (1.0, 3.0, 2.0),
])
def test_thresholds_reproduce_the_training_split(tmp_path, low, high, threshold):
    x = column(low, low, high, high)
    model = fitted(x, [0, 0, 1, 1])
    rec = record(model, tmp_path / "m.json")
    assert rec["stumps"][0]["threshold"] == threshold
    assert model.predict(x).tolist() == [0, 0, 1, 1]


def test_predict_votes_and_probabilities(tmp_path):
    rng = np.random.default_rng(7)
    x = rng.normal(size=(120, 3))
    y = (np.digitize(x[:, 0] + 0.5 * x[:, 1], [-0.5, 0.5])).astype(np.int64)
    model = fitted(x, y, n_estimators=8)
    rec = record(model, tmp_path / "m.json")
    x_new = rng.normal(size=(30, 3))
    x_new[0, :] = np.nan
    proba = model.predict_proba(x_new)
    for row, got, label in zip(x_new, proba, model.predict(x_new)):
        scores = [0.0] * 3
        for s, a in zip(rec["stumps"], rec["alphas"]):
            scores[s["left_class"] if row[s["feature"]] <= s["threshold"] else s["right_class"]] += a
        m = max(scores)
        e = [math.exp(v - m) for v in scores]
        expected = [v / sum(e) for v in e]
        np.testing.assert_allclose(got, expected, rtol=1e-12)
        assert label == max(range(3), key=lambda k: (got[k], k))
    assert (model.predict(x) == y).mean() > 0.8


# --- refusals ------------------------------------------------------------------------------------

def test_refusals_and_their_order():
    x = column(1, 2, np.nan, 4)
    with pytest.raises(ValueError, match=r"^invalid parameter: AdaBoost does not support sample weights yet; "
                                         r"remove sample_weight or use a weight-aware learner$"):
        AdaBoost().fit(x, np.array([0, 1, 0, 1]), sample_weight=[1.0] * 4)
    with pytest.raises(ValueError, match=r"^invalid parameter: NaN found at row 2, column 0$"):
        AdaBoost().fit(x, np.array([0, 1, 0, 1]))
    x2 = np.zeros((4, 3))
    x2[2, 1] = np.nan
    x2[3, 0] = np.nan
    with pytest.raises(ValueError, match=r"NaN found at row 2, column 1$"):
        AdaBoost().fit(x2, np.array([0, 1, 0, 1]))
    for kwargs in ({}, {"sample_weight": [1.0] * 4}):
        with pytest.raises(ValueError, match=r"^invalid parameter: adaboost does not support regression; fit reads a float y"):
            AdaBoost().fit(x, np.array([0.0, 1.0, 0.0, 1.0]), **kwargs)


def test_failed_fit_keeps_the_model_and_flags():
    model = fitted(column(1, 2, 3, 4), [0, 0, 1, 1])
    with pytest.raises(ValueError):
        model.fit(column(1, 2, 3, 4), np.array([0.0, 0.0, 1.0, 1.0]))
    assert model.predict(column(1, 4)).tolist() == [0, 1]
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 1, got 2$"):
        model.predict(np.zeros((2, 2)))
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 1, got 2$"):
        model.predict_proba(np.zeros((2, 2)))


def test_explanation_members_as_a_classifier(tmp_path):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(80, 2))
    y = (x[:, 0] > 0).astype(np.int64)
    model = fitted(x, y, n_estimators=5)
    assert model.feature_importances_ is None
    with pytest.raises(RuntimeError, match="^conformal_predict is only available for regression models$"):
        model.conformal_predict(x, y, x)
    assert model.permutation_importance(x, y, metric="accuracy", n_repeats=2) is not None
    path = str(tmp_path / "m.json")
    model.save(path)
    as_regressor = AdaBoost.load(path, False)
    with pytest.raises(RuntimeError, match="^incompatible prediction: Expected regression prediction$"):
        as_regressor.conformal_predict(x, y.astype(float), x)


# --- model file ----------------------------------------------------------------------------------

def saved(tmp_path):
    rng = np.random.default_rng(5)
    x = rng.normal(size=(100, 3))
    y = np.digitize(x[:, 0] - x[:, 2], [-0.7, 0.7]).astype(np.int64)
    model = fitted(x, y, n_estimators=6)
    path = tmp_path / "m.json"
    model.save(str(path))
    return model, x, path


def test_record_layout_and_round_trip(tmp_path):
    model, x, path = saved(tmp_path)
    doc = json.loads(path.read_text())["model"]
    assert list(doc) == ["model_type", "stumps", "alphas", "n_classes", "feature_names"]
    assert all(list(s) == ["feature", "threshold", "left_class", "right_class"] for s in doc["stumps"])
    assert doc["feature_names"] == ["x0", "x1", "x2"] or len(doc["feature_names"]) == 3
    loaded = AdaBoost.load(str(path), True)
    assert loaded.get_params() == {"n_estimators": 50, "learning_rate": 1.0}
    assert loaded.feature_importances_ is None
    assert np.array_equal(loaded.predict_proba(x), model.predict_proba(x))
    again = tmp_path / "again.json"
    loaded.save(str(again))
    assert again.read_bytes() == path.read_bytes()


def rewrite(path, change):
    doc = json.loads(path.read_text())
    change(doc["model"])
    path.write_text(json.dumps(doc))
    return str(path)


def positional(m):
    stumps = [[s["feature"], s["threshold"], s["left_class"], s["right_class"]] for s in m["stumps"]]
    return [stumps, m["alphas"], m["n_classes"], m["feature_names"]]


@pytest.mark.parametrize("change", [
    lambda m: m.update(comment="hand edited"),
    lambda m: m["stumps"][0].update(note=1),
    lambda m: m["stumps"].__setitem__(0, list(m["stumps"][0].values())),
    lambda m: m.update(alphas=m["alphas"] + [1.0, 2.0]),     # pairs up to the shorter list
    lambda m: m["stumps"][0].update(threshold=int(m["stumps"][0]["threshold"])),
])
def test_readable_variants(tmp_path, change):
    model, x, path = saved(tmp_path)
    loaded = AdaBoost.load(rewrite(path, change), True)
    assert loaded.predict(x).shape == (100,)


def test_positional_record(tmp_path):
    model, x, path = saved(tmp_path)
    doc = json.loads(path.read_text())
    doc["model"] = ["AdaBoost"] + positional(doc["model"])
    path.write_text(json.dumps(doc))
    assert np.array_equal(AdaBoost.load(str(path), True).predict_proba(x), model.predict_proba(x))


@pytest.mark.parametrize("change, message", [
    (lambda m: m.pop("alphas"), "missing field `alphas`"),
    (lambda m: m["stumps"][0].pop("left_class"), "missing field `left_class`"),
    (lambda m: m["stumps"][0].update(threshold=None), "invalid type: null, expected f64"),
    (lambda m: m.update(alphas=[None]), "invalid type: null, expected f64"),
    (lambda m: m["stumps"].__setitem__(0, "stump"), r"expected struct TrainedStump"),
    (lambda m: m["stumps"].__setitem__(0, [0, 0.5, 1]), r"invalid length 3, expected struct TrainedStump with 4"),
    (lambda m: m["stumps"][0].update(feature=3), "invalid AdaBoost record: stump 0: feature 3"),
    (lambda m: m["stumps"][0].update(right_class=3), "invalid AdaBoost record: stump 0: votes for class 3"),
    (lambda m: m.update(n_classes=0), "n_classes must be between 1 and 65536, got 0"),
    (lambda m: m.update(n_classes=65537), "n_classes must be between 1 and 65536, got 65537"),
    (lambda m: m.update(n_classes=-1), "invalid value"),
])
def test_bad_records_are_refused(tmp_path, change, message):
    _, _, path = saved(tmp_path)
    with pytest.raises(RuntimeError, match=message):
        AdaBoost.load(rewrite(path, change), True)


def test_duplicate_key_and_other_kinds(tmp_path):
    _, _, path = saved(tmp_path)
    text = path.read_text().replace('"n_classes": 3,', '"n_classes": 3, "n_classes": 3,')
    dup = tmp_path / "dup.json"
    dup.write_text(text)
    with pytest.raises(RuntimeError, match="duplicate field `n_classes`"):
        AdaBoost.load(str(dup), True)
    record_doc = json.loads(path.read_text())
    record_doc["model"] = ["AdaBoost", [], [], 3]
    dup.write_text(json.dumps(record_doc))
    with pytest.raises(RuntimeError, match="invalid length 3, expected struct TrainedAdaBoost with 4 elements"):
        AdaBoost.load(str(dup), True)
    if hasattr(torvo, "QuantileGB"):
        with pytest.raises(ValueError, match=f"^expected a 'QuantileGB' model in {path}, found 'AdaBoost'$"):
            torvo.QuantileGB.load(str(path))


def test_save_refuses_a_non_finite_alpha(tmp_path):
    # A finite learning rate so large that the member weights overflow (an infinite one is refused at fit).
    model = fitted(column(1, 2, 3, 4), [0, 0, 1, 1], learning_rate=1e308)
    assert model.predict(column(1, 4)).shape == (2,)
    path = tmp_path / "m.json"
    path.write_text("earlier")
    with pytest.raises(RuntimeError, match="JSON error"):
        model.save(str(path))
    assert path.read_text() == "earlier"


# --- class surface -------------------------------------------------------------------------------

def test_class_surface():
    assert AdaBoost.__doc__ is None
    assert AdaBoost.__text_signature__ == "(n_estimators=..., learning_rate=...)"
    assert list(inspect.signature(AdaBoost).parameters) == ["n_estimators", "learning_rate"]
    assert AdaBoost.fit.__text_signature__ == "($self, x, y, sample_weight=None)"
    assert AdaBoost.predict_proba.__text_signature__ == "($self, x)"
    model = AdaBoost()
    assert model.get_params() == {"n_estimators": 50, "learning_rate": 1.0}
    assert model.properties == {
        "supports_classification": True, "supports_regression": False, "supports_weights": False,
        "supports_proba": True, "supports_nan": False, "supports_categorical": False,
        "provides_feature_importance": False, "serializable": True}
    assert (model.supports_classification, model.supports_regression, model.supports_sample_weight) == (
        True, False, False)
    assert torvo.learner_properties("adaboost") == model.properties
    with pytest.raises(RuntimeError, match=r"^Model not fitted. Call fit\(\) first.$"):
        model.feature_importances_
    with pytest.raises(ValueError, match="^invalid parameter 'depth' for this estimator$"):
        model.set_params(depth=1)
    AdaBoost(n_estimators=0, learning_rate=-2.0)
    with pytest.raises(TypeError):
        AdaBoost(n_estimators=1.5)


def test_set_params_keeps_the_model_and_reaches_the_next_fit(tmp_path):
    x = column(1, 2, 3, 4, 5, 6, 7, 8)
    y = np.array([0, 1, 0, 1, 1, 0, 1, 0])
    model = fitted(x, y)
    before = model.predict_proba(x)
    model.set_params(n_estimators=1)
    assert np.array_equal(model.predict_proba(x), before)
    model.fit(x, y)
    assert len(record(model, tmp_path / "m.json")["stumps"]) == 1
