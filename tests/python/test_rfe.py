"""Recursive feature elimination: which columns survive with each of the five learners, the tie and
no-importance rules, naming, label handling, and the refusals."""
import numpy as np
import pytest

import torvo

LEARNERS = ["decision_tree", "random_forest", "extra_trees", "xgboost", "ridge"]


def one_informative_column(n=40, seed=0):
    """Three columns; column 1 alone decides the class (and the float target)."""
    rng = np.random.default_rng(seed)
    labels = np.arange(n) % 2
    x = rng.normal(size=(n, 3))
    x[:, 1] = labels * 4.0 + rng.normal(scale=0.1, size=n)
    return x, labels


@pytest.mark.parametrize("learner", LEARNERS)
def test_the_informative_column_survives(learner):
    x, labels = one_informative_column()
    y = labels * 3.0 - 1.0 if learner == "ridge" else labels.astype(np.int64)
    assert torvo.rfe(x, y, learner, 1) == [("f1", 1)]


@pytest.mark.parametrize("learner", ["decision_tree", "xgboost"])
def test_float_target_trains_a_regressor(learner):
    x, labels = one_informative_column()
    y = labels * 2.5 + 0.25
    assert torvo.rfe(x, y, learner, 1) == [("f1", 1)]


def test_no_more_columns_than_kept_trains_nothing():
    x, _ = one_informative_column()
    # "ridge" would refuse integer labels, and y's length would be refused, if anything were trained.
    assert torvo.rfe(x, [1, 2], "ridge", 3) == [("f0", 0), ("f1", 1), ("f2", 2)]
    assert torvo.rfe(x, [1, 2], "ridge", 2**64 - 1) == [("f0", 0), ("f1", 1), ("f2", 2)]


def test_zero_features_removes_every_column():
    x, labels = one_informative_column()
    assert torvo.rfe(x, labels, "decision_tree", 0) == []


def test_equal_smallest_shares_drop_the_earlier_column():
    x, labels = one_informative_column()
    x[:, 0] = 7.0
    x[:, 2] = -1.0
    # Columns 0 and 2 carry no split, so both have share 0: column 0 goes first.
    assert torvo.rfe(x, labels, "decision_tree", 2) == [("f1", 1), ("f2", 2)]
    x = np.column_stack([x[:, 1], np.full(len(labels), 3.0), np.zeros(len(labels))])
    assert torvo.rfe(x, labels, "decision_tree", 2) == [("f0", 0), ("f2", 2)]


@pytest.mark.parametrize("learner", ["decision_tree", "random_forest", "extra_trees"])
def test_without_importance_shares_the_last_column_goes(learner):
    x, _ = one_informative_column()
    # A constant target leaves the trees without a split, so there are no shares at all.
    assert torvo.rfe(x, np.zeros(40, dtype=np.int64), learner, 1) == [("f0", 0)]
    assert torvo.rfe(x, np.full(40, 2.5), learner, 2) == [("f0", 0), ("f1", 1)]


def test_names_come_from_feature_names_by_input_index():
    x, labels = one_informative_column()
    assert torvo.rfe(x, labels, "decision_tree", 1, ["a", "b", "c"]) == [("b", 1)]
    # A longer list is allowed; its extra names are never used.
    assert torvo.rfe(x, labels, feature_names=["a", "b", "c", "unused"], n_features=2) == [("b", 1), ("c", 2)]
    assert torvo.rfe(x, labels, n_features=3, feature_names=("p", "q", "r", "s")) == [("p", 0), ("q", 1), ("r", 2)]


def test_negative_labels_train_as_class_zero():
    x, labels = one_informative_column()
    minus_three = np.where(labels == 0, -3, 1)
    assert torvo.rfe(x, minus_three, "decision_tree", 1) == torvo.rfe(x, labels, "decision_tree", 1)
    mixed = np.where(labels == 0, -3, 0)
    assert torvo.rfe(x, mixed, "random_forest", 1) == torvo.rfe(x, np.zeros(40, dtype=np.int64), "random_forest", 1)
    # A plain list of integers is a class target too.
    assert torvo.rfe(x, minus_three.tolist(), "decision_tree", 1) == [("f1", 1)]


@pytest.mark.parametrize("value, text", [(np.nan, "NaN"), (np.inf, "inf"), (-np.inf, "-inf")])
@pytest.mark.parametrize("n_features", [1, 3])  # also when nothing would be trained
def test_a_non_finite_float_target_is_refused_as_fit_refuses_it(value, text, n_features):
    x, labels = one_informative_column()
    y = labels * 2.5
    y[3] = value
    with pytest.raises(ValueError) as caught:
        torvo.rfe(x, y, "decision_tree", n_features)
    assert str(caught.value) == (f"regression target contains non-finite value {text} at index 3; targets must be "
                                 "finite -- impute or filter missing values before fit")


@pytest.mark.parametrize("learner", ["decision_tree", "random_forest", "xgboost"])
def test_a_bool_target_is_read_as_the_labels_0_and_1(learner):
    x, labels = one_informative_column()
    assert torvo.rfe(x, labels.astype(bool), learner, 1) == torvo.rfe(x, labels, learner, 1) == [("f1", 1)]
    assert torvo.rfe(x, labels.astype(bool), learner, 2) == torvo.rfe(x, labels, learner, 2)


@pytest.mark.parametrize("learner", LEARNERS)
def test_repeated_calls_are_equal(learner):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(60, 6))
    y = x[:, 0] + 0.5 * x[:, 3] + rng.normal(scale=0.3, size=60)
    first = torvo.rfe(x, y, learner, 2)
    assert [torvo.rfe(x, y, learner, 2) for _ in range(3)] == [first] * 3


def test_refusals():
    x, labels = one_informative_column()
    with pytest.raises(RuntimeError, match=r"^Unknown learner for RFE: svm$"):
        torvo.rfe(x, ["a"], "svm")
    with pytest.raises(ValueError, match=r"^invalid parameter: ridge does not support classification$"):
        torvo.rfe(x, labels, "ridge", 1)
    bad = x.copy()
    bad[2, 1] = np.nan
    for learner in ("decision_tree", "random_forest", "extra_trees", "ridge"):
        with pytest.raises(ValueError, match=r"^invalid parameter: NaN found at row 2, column 1$"):
            torvo.rfe(bad, labels * 1.0, learner, 1)
    assert len(torvo.rfe(bad, labels, "xgboost", 1)) == 1  # missing values are accepted there
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 40, got 39$"):
        torvo.rfe(x, labels[:39], "decision_tree", 1)
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 3, got 2$"):
        torvo.rfe(x, labels, "decision_tree", 1, ["a", "b"])
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 3, got 0$"):
        torvo.rfe(x, labels, "decision_tree", 5, [])
    with pytest.raises(OverflowError):
        torvo.rfe(x, labels, "decision_tree", -1)
    with pytest.raises(TypeError, match="learner_type"):
        torvo.rfe(x, labels, 5)
    with pytest.raises(TypeError, match="'x'"):
        torvo.rfe(x.astype(np.float32), labels)
    with pytest.raises(TypeError, match="'y'"):
        torvo.rfe(x, "abc")
    with pytest.raises(TypeError, match="feature_names"):
        torvo.rfe(x, labels, feature_names=[1, 2, 3])
    with pytest.raises(RuntimeError, match=r"^empty dataset$"):
        torvo.rfe(np.empty((0, 3)), [], "decision_tree", 1)


def test_signature_and_result_types():
    assert torvo.rfe.__text_signature__ == '(x, y, learner_type="decision_tree", n_features=5, feature_names=None)'
    x, labels = one_informative_column()
    out = torvo.rfe(x=x, y=labels, learner_type="extra_trees", n_features=2)
    assert isinstance(out, list) and len(out) == 2
    assert all(type(name) is str and type(index) is int for name, index in out)
