"""CatBoost from Python on numeric data: hand-checked one-round fits, initial scores, missing values,
early stopping, evaluation-set checks, the class surface and its refusals."""

import inspect
import math

import numpy as np
import pytest

import torvo
from torvo import CatBoost


def column(*values):
    return np.array(values, dtype=np.float64).reshape(-1, 1)


X4 = column(1, 2, 3, 4)


def softmax(scores):
    top = max(scores)
    exps = [math.exp(s - top) for s in scores]
    total = 0.0
    for e in exps:
        total += e
    return [e / total for e in exps]


def classification_data(n=300, p=5, classes=3, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    y = (np.digitize(x[:, 0] + 0.5 * x[:, 1], np.linspace(-1, 1, classes - 1))).astype(np.int64)
    return x, y


def regression_data(n=300, p=5, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    return x, x[:, 0] * 3 + np.sin(x[:, 1]) + rng.normal(scale=0.1, size=n)


# --- hand-checked fits -----------------------------------------------------------------------

def test_one_regression_round_splits_at_a_bin_edge():
    # prior 5; gradients 5, 5, -5, -5; the split takes edge 3 (values below it go left)
    m = CatBoost(n_estimators=1, depth=1, learning_rate=1.0)
    assert m.fit(X4, np.array([0.0, 0.0, 10.0, 10.0])) is None
    left, right = 5 + -10 / 3, 5 + 10 / 3
    assert m.predict(column(1, 2.9999, 3, 4)).tolist() == [left, left, right, right]
    assert m.feature_importances_ == [("x0", 1.0)]


def test_one_binary_round():
    m = CatBoost(n_estimators=1, depth=1, learning_rate=1.0)
    m.fit(X4, np.array([0, 0, 1, 1]))
    # p = 0.5, F0 = 0; gradients 0.5, 0.5, -0.5, -0.5, hessians 0.25; leaves -+1 / 1.5
    expected = []
    for s in (0.0 + -(1.0) / 1.5, 0.0 + 1.0 / 1.5):
        p = 1.0 / (math.exp(-s) + 1.0)
        expected.append([1.0 - p, p])
    assert m.predict_proba(column(2, 3)).tolist() == expected
    assert m.predict(column(2, 3)).tolist() == [0.0, 1.0]


@pytest.mark.parametrize("weights", [None, [1.0, 2.0, 0.5, 3.0]])
def test_one_three_class_round_with_single_leaf_trees(weights):
    y = [0, 1, 2, 2]
    m = CatBoost(n_estimators=1, depth=0, learning_rate=0.5)
    m.fit(X4, np.array(y), sample_weight=weights)
    w = weights or [1.0] * 4
    total = 0.0
    for v in w:
        total += v
    initial = []
    for k in range(3):
        wk = 0.0
        for label, v in zip(y, w):
            if label == k:
                wk += v
        initial.append(math.log(max(wk / (max(total, 1e-15) if weights else 4.0), 1e-15)))
    probs = softmax(initial)
    scores = []
    for k in range(3):
        g, h = -0.0, -0.0
        for label, v in zip(y, w):
            gi = probs[k] - (1.0 if label == k else 0.0)
            hi = max(probs[k] * (1.0 - probs[k]), 1e-15)
            if weights:
                gi, hi = gi * v, hi * v
            g += gi
            h += hi
        scores.append(initial[k] + (-g / (h + 1.0)) * 0.5)
    assert m.predict_proba(column(1))[0].tolist() == softmax(scores)


# --- initial scores --------------------------------------------------------------------------

@pytest.mark.parametrize("y, weights, expected", [
    ([0, 0, 0, 0], None, [[1.0]]),
    ([0, 1, 1, 1], None, "binary"),
    ([0, 1, 1, 1], [3.0, 1.0, 1.0, 1.0], "binary"),
    ([0, 1, 2, 2], None, "multi"),
    ([0, 1, 2, 2], [1.0, 1.0, 2.0, 0.0], "multi"),
])
def test_no_rounds_predicts_the_initial_scores(y, weights, expected):
    m = CatBoost(n_estimators=0)
    m.fit(X4, np.array(y), sample_weight=weights)
    w = weights or [1.0] * 4
    if expected == "binary":
        num = den = 0.0
        for label, v in zip(y, w):
            num += v * label
            den += v
        p = num / den
        f0 = math.log(p / max(1.0 - p, 1e-15))
        q = 1.0 / (math.exp(-f0) + 1.0)
        expected = [[1.0 - q, q]]
    elif expected == "multi":
        total = sum(w)
        expected = [softmax([math.log(max(sum(v for label, v in zip(y, w) if label == k) / total, 1e-15))
                             for k in range(3)])]
    assert m.predict_proba(column(9)).tolist() == expected
    assert m.feature_importances_ is None


def test_regression_prior_is_the_weighted_mean():
    m = CatBoost(n_estimators=0)
    m.fit(X4, np.array([1.0, 2.0, 3.0, 6.0]), sample_weight=[1.0, 1.0, 1.0, 3.0])
    assert m.predict(X4).tolist() == [(1.0 + 2.0 + 3.0 + 18.0) / 6.0] * 4
    with pytest.raises(RuntimeError, match="No probabilities available"):
        m.predict_proba(X4)


def test_label_one_weighing_nothing_gives_a_zero_probability():
    m = CatBoost(n_estimators=3, depth=2)
    m.fit(X4, np.array([0, 1, 0, 1]), sample_weight=[1.0, 0.0, 1.0, 0.0])
    assert m.predict_proba(X4)[:, 1].tolist() == [0.0] * 4
    assert m.predict(X4).tolist() == [0.0] * 4


# --- missing values --------------------------------------------------------------------------

def test_missing_values_follow_the_side_they_trained_with():
    x = column(1, 1, 2, 2, np.nan, np.nan)
    y = np.array([0.0, 0.0, 10.0, 10.0, 0.0, 0.0])
    m = CatBoost(n_estimators=1, depth=1, learning_rate=1.0)
    m.fit(x, y)
    low = m.predict(column(1))[0]
    assert m.predict(column(np.nan, 1.999, 2.0)).tolist() == [low, low, m.predict(column(5))[0]]
    # without missing rows at training, a missing value goes right (the bit-1 side)
    m.fit(column(1, 1, 2, 2), y[:4])
    assert m.predict(column(np.nan))[0] == m.predict(column(2))[0]


# --- early stopping --------------------------------------------------------------------------

def test_early_stopping_keeps_the_best_round():
    x, y = regression_data(400, seed=1)
    xv, yv = regression_data(200, seed=2)
    yv = yv + np.random.default_rng(3).normal(scale=3.0, size=200)  # noisy: improvement stops soon
    m = CatBoost(n_estimators=200, depth=4, learning_rate=0.5)
    m.fit(x, y, eval_set=(xv, yv), early_stopping_rounds=3)
    # The rule replayed on models of 1, 2, ... rounds (a model of r rounds is the first r trees).
    best, best_rounds, stale, rounds = math.inf, 0, 0, 0
    while stale < 3:
        rounds += 1
        r = CatBoost(n_estimators=rounds, depth=4, learning_rate=0.5)
        r.fit(x, y)
        loss = float(np.mean((r.predict(xv) - yv) ** 2))
        if loss < best - 1e-10:
            best, best_rounds, stale = loss, rounds, 0
        else:
            stale += 1
    assert rounds < 200
    ref = CatBoost(n_estimators=best_rounds, depth=4, learning_rate=0.5)
    ref.fit(x, y)
    assert m.predict(xv).tolist() == ref.predict(xv).tolist()


def test_early_stopping_on_the_training_loss_and_zero_rounds_are_off():
    x, y = classification_data(200, classes=3)
    a = CatBoost(n_estimators=8, depth=3)
    a.fit(x, y, early_stopping_rounds=0)
    b = CatBoost(n_estimators=8, depth=3)
    b.fit(x, y)
    assert a.predict_proba(x).tolist() == b.predict_proba(x).tolist()
    c = CatBoost(n_estimators=8, depth=3)
    c.fit(x, y, early_stopping_rounds=2)  # training loss keeps falling: all rounds stay
    assert c.predict_proba(x).tolist() == b.predict_proba(x).tolist()


# --- evaluation-set checks, in order -----------------------------------------------------------

@pytest.mark.parametrize("y, eval_set, message", [
    (np.array([0.0, 1.0, 2.0, 3.0]), (X4, np.array([0, 1, 0, 1])),
     "invalid parameter: eval_set's y_val holds integers (class labels) but y holds floats (a regression target): "
     "pass y_val as floats too, e.g. y_val.astype(float)"),
    (np.array([0, 1, 0, 1]), (X4, np.array([0.0, 1.0, 0.0, 1.0])),
     "invalid parameter: eval_set's y_val holds floats (a regression target) but y holds integers (class labels): "
     "pass y_val as integers too, e.g. y_val.astype(np.int64)"),
    (np.array([0, 1, 0, 1]), (np.zeros((4, 2)), np.array([0, 1, 0, 1])), "dimension mismatch: expected 1, got 2"),
    (np.array([0, 1, 0, 1]), (X4, np.array([0, 1, 0])), "dimension mismatch: expected 4, got 3"),
    (np.array([0, 1, 2, 1]), (X4, np.array([0, 1, 3, 7])),
     "invalid parameter: eval_set label 3 at index 2 is not below the class count 3"),
])
@pytest.mark.parametrize("rounds", [None, 2])
def test_evaluation_set_refusals(y, eval_set, message, rounds):
    m = CatBoost(n_estimators=2)
    with pytest.raises(ValueError) as info:
        m.fit(X4, y, eval_set=eval_set, early_stopping_rounds=rounds)
    assert str(info.value) == message


def test_refusal_order_and_the_mended_faults():
    # depth is checked after the evaluation set's shape, before its labels
    with pytest.raises(ValueError, match="^dimension mismatch"):
        CatBoost(depth=17).fit(X4, np.array([0, 1, 2, 1]), eval_set=(np.zeros((4, 2)), np.array([0, 1, 2, 1])))
    with pytest.raises(ValueError) as info:
        CatBoost(depth=17).fit(X4, np.array([0, 1, 2, 1]), eval_set=(X4, np.array([0, 1, 9, 1])))
    assert str(info.value) == "invalid parameter: depth must be at most 16, got 17"
    CatBoost(n_estimators=1, depth=16).fit(X4, np.array([0.0, 1.0, 2.0, 3.0]))
    # two classes: an eval label is 0 or 1
    with pytest.raises(ValueError) as info:
        CatBoost(n_estimators=2).fit(X4, np.array([0, 1, 0, 1]), eval_set=(X4, np.array([0, 5, 0, 1])),
                                     early_stopping_rounds=1)
    assert str(info.value) == "invalid parameter: eval_set label 5 at index 1 is not below the class count 2"
    empty = (np.empty((0, 1)), np.empty(0))
    with pytest.raises(ValueError) as info:
        CatBoost().fit(X4, np.array([0.0, 1.0, 2.0, 3.0]), eval_set=empty, early_stopping_rounds=1)
    assert str(info.value) == "invalid parameter: eval_set has no rows; early stopping needs at least one"
    m = CatBoost(n_estimators=2)
    m.fit(X4, np.array([0.0, 1.0, 2.0, 3.0]), eval_set=empty)
    assert m.predict(X4).shape == (4,)


def test_an_empty_categorical_list_trains_as_none():
    x, y = regression_data(100)
    a, b = CatBoost(n_estimators=3), CatBoost(n_estimators=3)
    a.fit(x, y, cat_features=[])
    b.fit(x, y)
    assert a.predict(x).tolist() == b.predict(x).tolist()


def test_a_failed_fit_keeps_the_earlier_model():
    m = CatBoost(n_estimators=3)
    m.fit(X4, np.array([0.0, 1.0, 2.0, 3.0]))
    before = m.predict(X4).tolist()
    with pytest.raises(ValueError):
        m.fit(X4, np.array([0, 1, 0, 1]), eval_set=(X4, np.array([0.0, 1.0, 0.0, 1.0])))
    assert m.predict(X4).tolist() == before


# --- seeds and classes -----------------------------------------------------------------------

def test_the_seed_changes_nothing_without_categorical_columns():
    x, y = classification_data(200, classes=4)
    a, b = CatBoost(n_estimators=5, seed=1), CatBoost(n_estimators=5, seed=2)
    a.fit(x, y)
    b.fit(x, y)
    assert a.predict_proba(x).tolist() == b.predict_proba(x).tolist()


def test_many_classes_learn_and_absent_classes_stay_unlikely():
    x, y = classification_data(300, classes=3)
    m = CatBoost(n_estimators=30, depth=4)
    m.fit(x, np.where(y == 2, 4, y))  # classes 2 and 3 have no rows
    proba = m.predict_proba(x)
    assert proba.shape == (300, 5)
    assert np.all(proba[:, 2:4] < 1e-6)
    assert np.mean(m.predict(x) == np.where(y == 2, 4, y)) > 0.9
    importances = dict(m.feature_importances_)
    assert max(importances, key=importances.get) in ("x0", "x1")


# --- the class surface -----------------------------------------------------------------------

def test_signatures_docstrings_and_parameters():
    assert CatBoost.__text_signature__ == "(n_estimators=100, depth=6, learning_rate=0.3, lambda_=1.0, seed=42)"
    assert CatBoost.__doc__ is None
    assert CatBoost.fit.__text_signature__ == (
        "($self, x, y, cat_features=None, eval_set=None, early_stopping_rounds=None, sample_weight=None)")
    assert CatBoost.fit.__doc__ == (
        "`cat_features`: column indices to treat as categorical (CatBoost's own\n"
        "target-statistic splits, falling back to whichever columns are passed\n"
        "here since this wrapper always trains against a plain `Task`).\n"
        "`eval_set`: `(x_val, y_val)` held out for `early_stopping_rounds`.")
    assert str(inspect.signature(CatBoost.load)) == "(path, is_classif=False)"
    m = CatBoost()
    assert m.get_params() == {"n_estimators": 100, "depth": 6, "learning_rate": 0.3, "lambda_": 1.0, "seed": 42}
    assert list(m.get_params()) == ["n_estimators", "depth", "learning_rate", "lambda_", "seed"]
    m.set_params(depth=2, lambda_=3, n_estimators=7)
    assert m.get_params()["lambda_"] == 3.0 and m.get_params()["depth"] == 2
    with pytest.raises(ValueError, match="invalid parameter 'num_leaves' for this estimator"):
        m.set_params(num_leaves=3)
    with pytest.raises(OverflowError):
        CatBoost(n_estimators=-1)
    flags = m.properties
    assert len(flags) == 8 and all(v is True for v in flags.values())
    assert flags == torvo.learner_properties("catboost")
    assert m.supports_classification and m.supports_regression and m.supports_sample_weight


def test_fit_argument_forms():
    m = CatBoost(n_estimators=2)
    with pytest.raises(TypeError, match="eval_set"):
        m.fit(X4, np.array([0.0, 1, 2, 3]), eval_set=[X4, np.array([0.0, 1, 2, 3])])
    with pytest.raises(ValueError):
        m.fit(X4, np.array([0.0, 1, 2, 3]), eval_set=(X4, np.array([0.0, 1, 2, 3]), None))
    with pytest.raises(RuntimeError, match="Model not fitted"):
        m.predict(X4)
