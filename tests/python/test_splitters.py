"""The k-fold, stratified, grouped and time-series splitter classes."""
import inspect

import numpy as np
import pytest

import torvo
from reference_chacha import ReferenceStream

SPLITTERS = {
    "CrossValidation": "(n_folds=5, seed=42)",
    "StratifiedCV": "(n_folds, labels, seed=42)",
    "GroupCV": "(n_folds, groups, seed=42)",
    "TimeSeriesCV": "(horizon, min_train_size=None, step=None, max_window=None, gap=0)",
}


def covers(splits, n):
    for train, test in splits:
        assert sorted(train + test) == list(range(n))


def reference_cv(n_folds, n, seed):
    perm = list(range(n))
    ReferenceStream(seed).permute(perm)
    q = n // n_folds
    out = []
    for i in range(n_folds):
        end = n if i == n_folds - 1 else (i + 1) * q
        out.append((perm[: i * q] + perm[end:], perm[i * q:end]))
    return out


@pytest.mark.parametrize("name", SPLITTERS)
def test_registration(name):
    cls = getattr(torvo, name)
    assert cls.__doc__ is None
    assert str(inspect.signature(cls)) == SPLITTERS[name]
    assert cls.splits.__text_signature__ == "($self, n_samples)"
    assert [a for a in vars(cls) if not a.startswith("_")] == ["splits"]


def test_result_is_a_list_of_tuples_of_int_lists_equal_on_every_call():
    objects = [torvo.CrossValidation(3, 5), torvo.StratifiedCV(2, [0, 1] * 5, 5), torvo.GroupCV(2, [0, 1, 2] * 3 + [4], 5),
               torvo.TimeSeriesCV(2)]
    for obj, twin in zip(objects, [torvo.CrossValidation(3, 5), torvo.StratifiedCV(2, [0, 1] * 5, 5),
                                   torvo.GroupCV(2, [0, 1, 2] * 3 + [4], 5), torvo.TimeSeriesCV(2)]):
        first = obj.splits(10)
        assert type(first) is list and first == obj.splits(n_samples=10) == twin.splits(10)
        for split in first:
            assert type(split) is tuple and len(split) == 2
            assert all(type(side) is list and all(type(i) is int for i in side) for side in split)
        assert not hasattr(obj, "n_folds") and not hasattr(obj, "get_params")


def test_cross_validation_cuts_the_seeded_permutation():
    splits = torvo.CrossValidation(3, 42).splits(10)
    assert [len(test) for _, test in splits] == [3, 3, 4]
    assert splits == reference_cv(3, 10, 42)
    assert any(test != sorted(test) for _, test in splits)
    for n_folds, n, seed in [(2, 2, 0), (5, 23, 7), (4, 4, 1)]:
        assert torvo.CrossValidation(n_folds, seed).splits(n) == reference_cv(n_folds, n, seed)


def test_stratified_examples():
    splits = torvo.StratifiedCV(3, [0, 0, 0, 0, 1, 1, 1]).splits(7)
    assert [len(test) for _, test in splits] == [3, 2, 2]
    covers(splits, 7)
    for train, test in splits:
        assert test == sorted(test) and train == sorted(train)
        assert {0, 1} <= {[0, 0, 0, 0, 1, 1, 1][i] for i in test}
    assert torvo.StratifiedCV(2, []).splits(0) == [([], []), ([], [])]
    halves = torvo.StratifiedCV(2, [0, 0, 0, 1, 1, 1]).splits(6)
    covers(halves, 6)
    # Each class deals from fold 0, so fold 0 takes both classes' odd member.
    assert [len(test) for _, test in halves] == [4, 2]
    assert all({i < 3 for i in test} == {True, False} for _, test in halves)


def test_stratified_deals_each_class_from_fold_zero():
    labels = [2] * 5 + [0] * 7 + [9] * 3
    for seed in range(5):
        splits = torvo.StratifiedCV(3, labels, seed).splits(len(labels))
        counts = [[sum(labels[i] == c for i in test) for c in (0, 2, 9)] for _, test in splits]
        assert counts == [[3, 2, 1], [2, 2, 1], [2, 1, 1]]


def test_group_cv_keeps_groups_whole():
    results = {tuple(map(tuple, split)) for seed in range(20)
               for split in torvo.GroupCV(2, [5, 5, 9, 9, 9], seed).splits(5)}
    assert results == {((2, 3, 4), (0, 1)), ((0, 1), (2, 3, 4))}
    orders = {tuple(tuple(t) for _, t in torvo.GroupCV(2, [5, 5, 9, 9, 9], s).splits(5)) for s in range(20)}
    assert len(orders) == 2
    groups = np.random.default_rng(0).integers(0, 40, 500)
    splits = torvo.GroupCV(4, groups).splits(500)
    covers(splits, 500)
    for train, test in splits:
        assert not set(groups[train]) & set(groups[test])


def test_group_ids_beyond_the_sample_count():
    big = [2**64 - 1, 7, 2**40, 7, 2**64 - 1]
    splits = torvo.GroupCV(3, big, 1).splits(5)
    assert sorted(tuple(t) for _, t in splits) == [(0, 4), (1, 3), (2,)]


def test_time_series_examples():
    assert torvo.TimeSeriesCV(2).splits(7) == [([0, 1], [2, 3]), ([0, 1, 2, 3], [4, 5])]
    assert torvo.TimeSeriesCV(2, min_train_size=4, step=1, max_window=3, gap=1).splits(10) == [
        ([1, 2, 3], [5, 6]), ([2, 3, 4], [6, 7]), ([3, 4, 5], [7, 8]), ([4, 5, 6], [8, 9])]
    assert torvo.TimeSeriesCV(1, min_train_size=2, max_window=5).splits(4) == [([0, 1], [2]), ([0, 1, 2], [3])]
    assert torvo.TimeSeriesCV(2, step=3).splits(9) == [([0, 1], [2, 3]), ([0, 1, 2, 3, 4], [5, 6])]
    assert torvo.TimeSeriesCV(2, min_train_size=3, gap=1).splits(6) == [([0, 1, 2], [4, 5])]
    with pytest.raises(ValueError) as info:
        torvo.TimeSeriesCV(2, min_train_size=3, gap=1).splits(5)
    assert str(info.value) == ("invalid parameter: TimeSeriesCV needs at least min_train_size + gap + horizon = 6 "
                               "samples for one split, got 5")


def test_time_series_sums_never_wrap():
    with pytest.raises(ValueError, match="= 18446744073709551617 samples for one split, got 10$"):
        torvo.TimeSeriesCV(1, gap=2**64 - 1).splits(10)
    with pytest.raises(ValueError, match="= 55340232221128654845 samples"):
        torvo.TimeSeriesCV(2**64 - 1, min_train_size=2**64 - 1, gap=2**64 - 1).splits(2**64 - 1)
    assert torvo.TimeSeriesCV(1, step=2**64 - 1).splits(10) == [([0], [1])]
    assert torvo.TimeSeriesCV(1, step=2**64 - 2).splits(3) == [([0], [1])]
    assert torvo.TimeSeriesCV(1, min_train_size=3, gap=2**64 - 6).splits(2**64 - 2) == [([0, 1, 2], [2**64 - 3])]


FAILURES = [
    (lambda: torvo.CrossValidation(1).splits(10), "invalid parameter: CrossValidation requires at least 2 folds, got 1"),
    (lambda: torvo.CrossValidation(0).splits(0), "invalid parameter: CrossValidation requires at least 2 folds, got 0"),
    (lambda: torvo.CrossValidation(5).splits(4),
     "invalid parameter: CrossValidation with 5 folds requires at least 5 samples, got 4"),
    (lambda: torvo.StratifiedCV(1, [0, 1]).splits(3), "invalid parameter: StratifiedCV requires at least 2 folds, got 1"),
    (lambda: torvo.StratifiedCV(2, [0, 1]).splits(3), "dimension mismatch: expected 3, got 2"),
    (lambda: torvo.StratifiedCV(2, [0] * 5 + [7]).splits(5), "dimension mismatch: expected 5, got 6"),
    (lambda: torvo.StratifiedCV(2, [0] * 5 + [7]).splits(6),
     "invalid parameter: StratifiedCV: class 7 has only 1 samples, fewer than n_folds=2; reduce n_folds or merge rare "
     "classes"),
    (lambda: torvo.StratifiedCV(2, [5, 3]).splits(2),
     "invalid parameter: StratifiedCV: class 3 has only 1 samples, fewer than n_folds=2; reduce n_folds or merge rare "
     "classes"),
    (lambda: torvo.GroupCV(0, [1]).splits(2), "invalid parameter: GroupCV requires at least 2 folds, got 0"),
    (lambda: torvo.GroupCV(2, [1]).splits(2), "dimension mismatch: expected 2, got 1"),
    (lambda: torvo.GroupCV(3, [1, 1, 2, 2]).splits(4), "invalid parameter: GroupCV: only 2 distinct groups, fewer than n_folds=3"),
    (lambda: torvo.GroupCV(2, []).splits(0), "invalid parameter: GroupCV: only 0 distinct groups, fewer than n_folds=2"),
    (lambda: torvo.TimeSeriesCV(0, step=0, min_train_size=0, max_window=0).splits(0),
     "invalid parameter: TimeSeriesCV horizon must be at least 1"),
    (lambda: torvo.TimeSeriesCV(0).splits(10), "invalid parameter: TimeSeriesCV horizon must be at least 1"),
    (lambda: torvo.TimeSeriesCV(1, step=0, min_train_size=0, max_window=0).splits(0),
     "invalid parameter: TimeSeriesCV step must be at least 1"),
    (lambda: torvo.TimeSeriesCV(1, min_train_size=0, max_window=0).splits(0),
     "invalid parameter: TimeSeriesCV min_train_size must be at least 1"),
    (lambda: torvo.TimeSeriesCV(1, max_window=0).splits(0),
     "invalid parameter: TimeSeriesCV sliding window must be at least 1 sample"),
    (lambda: torvo.TimeSeriesCV(1).splits(1),
     "invalid parameter: TimeSeriesCV needs at least min_train_size + gap + horizon = 2 samples for one split, got 1"),
]


@pytest.mark.parametrize("case", range(len(FAILURES)))
def test_refusals_in_order(case):
    call, text = FAILURES[case]
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == text


@pytest.mark.parametrize("make", [lambda: torvo.CrossValidation(2), lambda: torvo.StratifiedCV(2, [0, 0]),
                                  lambda: torvo.GroupCV(2, [0, 1]), lambda: torvo.TimeSeriesCV(1)])
def test_n_samples_conversion(make):
    obj = make()
    with pytest.raises(OverflowError):
        obj.splits(-1)
    with pytest.raises(TypeError, match="n_samples"):
        obj.splits(2.0)
    with pytest.raises(TypeError):
        obj.splits()


def test_constructor_conversions():
    with pytest.raises(TypeError, match="gap"):
        torvo.TimeSeriesCV(1, gap=None)
    with pytest.raises(TypeError, match="labels"):
        torvo.StratifiedCV(2, "abc")
    with pytest.raises(TypeError, match="groups"):
        torvo.GroupCV(2, [1.5, 2.0])
    with pytest.raises(OverflowError):
        torvo.GroupCV(2, [1, -1])
    with pytest.raises(OverflowError):
        torvo.CrossValidation(-1)
    with pytest.raises(TypeError):
        torvo.StratifiedCV(2)
    assert torvo.CrossValidation(1) is not None


@pytest.mark.parametrize("dtype", [np.int8, np.int32, np.int64, np.uint8, np.uint16, np.uint64])
def test_integer_arrays_convert_like_lists(dtype):
    labels = np.array([3, 1, 3, 1, 2, 2], dtype=dtype)
    assert torvo.StratifiedCV(2, labels).splits(6) == torvo.StratifiedCV(2, labels.tolist()).splits(6)
    assert torvo.GroupCV(2, labels[::2]).splits(3) == torvo.GroupCV(2, labels[::2].tolist()).splits(3)


def test_array_refusals_match_the_item_path():
    for bad in (np.array([1, -2]), np.array([1.0, 2.0]), np.array([True, False])):
        errors = []
        for value in (bad, bad.tolist() if bad.dtype.kind != "b" else list(bad)):
            with pytest.raises((OverflowError, TypeError)) as info:
                torvo.GroupCV(2, value)
            errors.append(type(info.value))
        assert errors[0] is errors[1]


def test_absurd_settings_return_at_once():
    # The text names the size asked for.
    with pytest.raises(MemoryError, match=r"^out of memory: a list of 1000000000000000 entries cannot be made$"):
        torvo.StratifiedCV(10**15, []).splits(0)
    with pytest.raises(MemoryError, match=rf"^out of memory: a list of {2**62 - 1} entries cannot be made$"):
        torvo.TimeSeriesCV(1).splits(2**62)
