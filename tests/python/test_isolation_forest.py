"""IsolationForest: scores and labels against a plain-Python transcription of its definition, the
threshold rule, and the refusals of input that cannot be scored."""
import inspect
import math

import numpy as np
import pytest

import reference_cluster as ref
from torvo import IsolationForest


def normal(n, p, seed):
    return np.random.default_rng(seed).normal(size=(n, p))


def test_a_planted_outlier_scores_highest_and_alone():
    x = normal(200, 3, seed=1)
    x[37] = [6.0, -6.0, 6.0]
    scores, labels = IsolationForest(contamination=0.005).fit_predict(x)
    assert int(np.argmax(scores)) == 37
    assert labels == [1 if i == 37 else 0 for i in range(200)]


REFERENCE_CASES = {
    "defaults": (normal(40, 3, seed=2), {}),
    "few trees, small samples": (normal(30, 2, seed=3), dict(n_estimators=7, max_samples=8, seed=5)),
    "samples above n": (normal(12, 2, seed=4), dict(n_estimators=5, max_samples=50, contamination=0.25)),
    "constant column": (np.column_stack([np.full(25, 3.0), normal(25, 1, seed=5)]), dict(n_estimators=9)),
    "only constant columns": (np.full((10, 2), -1.5), dict(n_estimators=4)),
    "duplicated rows": (np.repeat([[0.0, 1.0], [2.0, -1.0], [9.0, 9.0]], [10, 10, 1], axis=0),
                        dict(n_estimators=12, seed=8)),
    "two rows": (np.array([[0.0], [1.0]]), dict(n_estimators=3, seed=2**64 - 1)),
    "huge values": (np.array([[-1.7e308], [1.7e308], [0.0], [1.0]]), dict(n_estimators=6)),
}


@pytest.mark.parametrize("case", list(REFERENCE_CASES), ids=str)
def test_scores_and_labels_match_the_reference(case):
    x, kwargs = REFERENCE_CASES[case]
    scores, labels = IsolationForest(**kwargs).fit_predict(x)
    ref_scores, ref_labels = ref.isolation_forest(x.tolist(), **kwargs)
    np.testing.assert_allclose(scores, ref_scores, rtol=0, atol=1e-12)
    assert labels == ref_labels
    assert all(0.0 < s <= 1.0 for s in scores)


def test_a_column_constant_everywhere_makes_every_tree_a_leaf():
    scores, _ = IsolationForest(n_estimators=5).fit_predict(np.full((30, 1), 4.0))
    assert scores == [0.5] * 30  # every path is c(psi): 2^-(c(psi) / c(psi))


def test_duplicated_rows_add_the_leaf_term():
    # Two distinct rows, psi = 20 draws: every tree splits them at the root into two leaves of
    # size m and 20 - m, so each path is 1 + c(size) > 1.
    x = np.repeat([[0.0], [1.0]], 10, axis=0)
    scores, _ = IsolationForest(n_estimators=4).fit_predict(x)
    assert scores[0] < 2 ** (-1 / ref.average_path_length(20))
    assert len(set(scores)) == 2


def test_same_seed_same_output_other_seed_changes_it():
    x = normal(300, 4, seed=6)
    a = IsolationForest(seed=3).fit_predict(x)
    assert IsolationForest(seed=3).fit_predict(x) == a
    assert IsolationForest(seed=4).fit_predict(x)[0] != a[0]
    assert isinstance(a, tuple) and type(a[0][0]) is float and type(a[1][0]) is int


@pytest.mark.parametrize("contamination", [0.0, 2.0, -1.0, float("nan"), float("inf"), -float("inf")])
def test_contamination_without_a_rank_uses_one_half(contamination):
    scores, labels = IsolationForest(contamination=contamination).fit_predict(normal(50, 2, seed=7))
    assert labels == [int(s >= 0.5) for s in scores]


def test_contamination_one_labels_every_row():
    assert IsolationForest(contamination=1.0).fit_predict(normal(50, 2, seed=8))[1] == [1] * 50


def test_ties_with_the_threshold_are_all_anomalies():
    x = np.vstack([normal(60, 2, seed=9), [[7.0, 7.0], [7.0, 7.0]]])
    scores, labels = IsolationForest(contamination=1 / 62).fit_predict(x)
    assert scores[60] == scores[61] == max(scores)
    assert labels == [0] * 60 + [1, 1]


REFUSALS = [
    (dict(n_estimators=0), np.empty((0, 2)), "IsolationForest n_estimators must be at least 1 (got 0)"),
    (dict(), np.empty((4, 0)), "features must have at least 1 column"),
    (dict(), np.array([[0.0, 1.0], [np.inf, np.nan]]), "infinite value found at row 1, column 0"),
    (dict(), np.array([[0.0, 1.0], [1.0, np.nan], [-np.inf, 0.0]]), "NaN found at row 1, column 1"),
    (dict(), np.zeros((1, 3)), "IsolationForest needs at least 2 sampled rows per tree, got 1"),
    (dict(max_samples=0), np.zeros((5, 3)), "IsolationForest needs at least 2 sampled rows per tree, got 0"),
    (dict(max_samples=1), np.zeros((5, 3)), "IsolationForest needs at least 2 sampled rows per tree, got 1"),
    (dict(max_samples=2**26 + 1), np.zeros((5, 3)),
     "IsolationForest max_samples must be at most 67108864, got 67108865"),
    (dict(max_samples=2**64 - 1), np.zeros((5, 3)),
     "IsolationForest max_samples must be at most 67108864, got 18446744073709551615"),
]


@pytest.mark.parametrize("kwargs,x,message", REFUSALS, ids=[r[2] for r in REFUSALS])
def test_refusals(kwargs, x, message):
    with pytest.raises(ValueError) as info:
        IsolationForest(**kwargs).fit_predict(x)
    assert str(info.value) == "invalid parameter: " + message


@pytest.mark.parametrize("max_samples", [None, 0, 1, 2**26 + 1])
def test_no_rows_give_two_empty_lists(max_samples):
    assert IsolationForest(max_samples=max_samples).fit_predict(np.empty((0, 3))) == ([], [])


def test_constructor_conversions():
    for name, value, error in [("n_estimators", -1, OverflowError), ("max_samples", 2**64, OverflowError),
                               ("seed", 1.0, TypeError), ("contamination", "0.1", TypeError)]:
        with pytest.raises(error):
            IsolationForest(**{name: value})
    with pytest.raises(TypeError, match="argument 'x'"):
        IsolationForest().fit_predict(np.zeros((4, 2), dtype=np.int64))


def test_text_signature_and_docstring():
    assert IsolationForest.__text_signature__ == "(n_estimators=100, max_samples=None, contamination=0.1, seed=42)"
    assert IsolationForest.__doc__ is None
    assert IsolationForest.fit_predict.__text_signature__ == "($self, x)"
    assert str(inspect.signature(IsolationForest().fit_predict)) == "(x)"
    assert IsolationForest.fit_predict.__doc__ == (
        "Fit and return `(scores, labels)`. `scores` are anomaly scores in\n"
        "`[0, 1]` (higher = more anomalous); `labels` are `1` (anomaly) or `0`\n"
        "(normal), thresholded by `contamination`.")
