"""XGBoost classification from Python: hand-checked first rounds, class probabilities and labels,
weights, eval sets and early stopping by log loss."""

import math

import numpy as np
import pytest

from member_texts import REGRESSOR_PROBA_PATTERN
from torvo import XGBoost


def column(*values):
    return np.array(values, dtype=np.float64).reshape(-1, 1)


def sigmoid(s):
    return 1.0 / (1.0 + math.exp(-s))


def softmax(scores):
    m = max(scores)
    e = [math.exp(s - m) for s in scores]
    total = -0.0
    for v in e:
        total += v
    return [v / total for v in e]


def test_binary_base_and_one_round():
    none = XGBoost(n_estimators=0)
    none.fit(column(1, 2, 3, 4), np.array([0, 1, 1, 1]))
    p = sigmoid(math.log(0.75 / 0.25))
    assert none.predict_proba(column(9)).tolist() == [[1 - p, p]]
    # p = 0.5, g = +-0.5, h = 0.25: the split at 4.5 gives leaves -2 / (1 + 1) and 2 / (1 + 1)
    m = XGBoost(n_estimators=1, learning_rate=0.3)
    m.fit(column(1, 2, 3, 4, 5, 6, 7, 8), np.array([0, 0, 0, 0, 1, 1, 1, 1]))
    lo, hi = sigmoid(0.0 + -1.0 * 0.3), sigmoid(0.0 + 1.0 * 0.3)
    assert m.predict_proba(column(1, 8)).tolist() == [[1 - lo, lo], [1 - hi, hi]]
    assert m.predict(column(1, 4.5, 8)).tolist() == [0.0, 1.0, 1.0]


def test_three_class_one_round():
    # 27 rows, nine per class, priors ln(1/3), h = 2/9: class 0 splits at 8.5 into 2 and -1.2,
    # class 1 ties between 8.5 and 17.5 (the lower wins) into -1 and 0.6, class 2 at 17.5.
    x = np.arange(27.0).reshape(-1, 1)
    y = np.arange(27) // 9
    m = XGBoost(n_estimators=1, max_depth=1, learning_rate=0.5)
    m.fit(x, y)
    prior = math.log(9 / 27)
    leaves = {0.0: [2.0, -1.0, -1.2], 12.0: [-1.2, 0.6, -1.2], 20.0: [-1.2, 0.6, 2.0]}
    proba = m.predict_proba(column(*leaves))
    for row, w in zip(proba, leaves.values()):
        assert row.tolist() == pytest.approx(softmax([prior + v * 0.5 for v in w]), abs=1e-15)
    assert m.predict(column(0, 12, 20)).tolist() == [0.0, 1.0, 2.0]


def test_ties_go_to_the_higher_class_and_one_class():
    m = XGBoost(n_estimators=0)
    m.fit(column(1, 2, 3), np.array([0, 1, 2]))
    assert m.predict(column(5)).tolist() == [2.0]
    one = XGBoost(n_estimators=3)
    one.fit(column(1, 2, 3), np.array([0, 0, 0]))
    assert one.predict_proba(column(1, 5)).tolist() == [[1.0], [1.0]]
    assert one.predict(column(1)).tolist() == [0.0]


def test_probabilities_have_k_columns_and_sum_to_one():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(400, 5))
    x[::9, 1] = np.nan
    y = (x[:, 0] > 0).astype(np.int64) + (x[:, 2] > 0.5) * 2 + (x[:, 3] > 1)
    m = XGBoost(n_estimators=20, subsample=0.8, colsample_bytree=0.8)
    m.fit(x, y, cat_features=None, sample_weight=rng.uniform(0.5, 2.0, size=400))
    proba = m.predict_proba(x)
    assert proba.shape == (400, y.max() + 1)
    assert np.allclose(proba.sum(axis=1), 1.0)
    assert (m.predict(x) == y).mean() > 0.8
    b = XGBoost(n_estimators=10)
    b.fit(x, np.array(y > 1))  # booleans are labels
    assert b.predict_proba(x).shape == (400, 2)
    r = XGBoost(n_estimators=2)
    r.fit(x, y.astype(np.float64))
    with pytest.raises(RuntimeError, match=REGRESSOR_PROBA_PATTERN):
        r.predict_proba(x)


def test_weights_enter_the_base_and_priors():
    b = XGBoost(n_estimators=0)
    b.fit(column(1, 2, 3), np.array([0, 1, 1]), sample_weight=[2.0, 1.0, 1.0])
    assert b.predict_proba(column(1)).tolist() == [[1 - sigmoid(0.0), sigmoid(0.0)]]
    m = XGBoost(n_estimators=0)
    m.fit(column(1, 2, 3), np.array([0, 1, 2]), sample_weight=[1.0, 1.0, 2.0])
    assert m.predict_proba(column(1))[0].tolist() == softmax([math.log(0.25), math.log(0.25), math.log(0.5)])


def test_eval_set_early_stopping_keeps_whole_rounds():
    x = np.repeat(np.arange(3.0), 10).reshape(-1, 1)
    y = np.repeat(np.arange(3), 10)
    ye = y.copy()
    for c in range(3):
        ye[c * 10:c * 10 + 3] = (c + 1) % 3
    stopped = XGBoost(n_estimators=10, learning_rate=0.15, max_depth=2)
    stopped.fit(x, y, eval_set=(x, ye), early_stopping_rounds=2)
    four = XGBoost(n_estimators=4, learning_rate=0.15, max_depth=2)
    four.fit(x, y)
    assert stopped.predict_proba(x).tolist() == four.predict_proba(x).tolist()


def test_eval_label_refusals():
    x = column(1, 2, 3)
    m = XGBoost(n_estimators=2)
    with pytest.raises(ValueError, match=r"^invalid parameter: eval_set label 5 at index 1 is not below the class "
                                         r"count 3$"):
        m.fit(x, np.array([0, 1, 2]), eval_set=(x, np.array([0, 5, 9])))
    # a binary task has the classes 0 and 1 only
    with pytest.raises(ValueError, match=r"^invalid parameter: eval_set label 2 at index 1 is not below the class "
                                         r"count 2$"):
        m.fit(x, np.array([0, 1, 1]), eval_set=(x, np.array([0, 2, 1])), early_stopping_rounds=2)
    with pytest.raises(ValueError, match="negative"):
        m.fit(x, np.array([0, 1, 1]), eval_set=(x, np.array([0, -2, 1])))
