"""The spatial block and buffer splitters."""
import inspect
import math

import numpy as np
import pytest

import torvo

CORNERS = [(0.1, 0.1), (0.9, 0.1), (0.1, 0.9), (0.9, 0.9)]


def test_registration():
    for cls, sig in ((torvo.SpatialBlockCV, "(n_folds, coords, block_size=None)"),
                     (torvo.SpatialBufferCV, "(n_folds, coords, buffer_distance, seed=42)")):
        assert cls.__doc__ is None and str(inspect.signature(cls)) == sig
        assert cls.splits.__text_signature__ == "($self, n_samples)"
    assert torvo.SpatialBlockCV.splits.__doc__ in (None, "")
    assert torvo.SpatialBufferCV.splits.__doc__.splitlines() == [
        "O(n^2) in `n_samples` (every fold rechecks every point against the",
        "buffer distance) and typically called with `n_folds = n_samples` for",
        "spatial leave-one-out \u2014 release the GIL for the computation."]


def test_block_grids():
    # 4 folds: a 2 x 2 grid, one corner per fold.
    assert torvo.SpatialBlockCV(4, CORNERS).splits(4) == [
        ([1, 2, 3], [0]), ([0, 2, 3], [1]), ([0, 1, 3], [2]), ([0, 1, 2], [3])]
    # 2 folds: still a 2 x 2 grid; cells 0 and 2 against 1 and 3, the left and right halves.
    halves = [(0.0, 0.0), (1.0, 0.0), (0.2, 1.0), (0.8, 1.0), (0.4, 0.4)]
    assert torvo.SpatialBlockCV(2, halves).splits(5) == [([1, 3], [0, 2, 4]), ([0, 2, 4], [1, 3])]
    # 5 folds: a 3 x 3 grid, cell k in fold k mod 5.
    low_row = [(0.0, 0.0), (0.5, 0.0), (1.0, 0.0), (0.0, 1.0)]  # cells 0, 1, 2 and 6 (fold 1)
    assert [t for _, t in torvo.SpatialBlockCV(5, low_row).splits(4)] == [[0], [1, 3], [2]]
    with pytest.raises(ValueError, match="no usable folds \\(5 requested\\)"):
        torvo.SpatialBlockCV(5, [(0.0, 0.0), (2.5, 1.5)], 1.0).splits(2)  # c = 3: cells 0 and 5, both fold 0


@pytest.mark.parametrize("n_folds, block, coords, tests", [
    # Extents of 2 and more lose the 2^-52 pad to rounding: the largest x and y stay in the last cell.
    (4, None, [(0, 0), (10, 0), (0, 10), (10, 10)], [[0], [1], [2], [3]]),
    (4, None, [(-1e6, 3), (1e6, 3), (-1e6, 5e8), (1e6, 5e8)], [[0], [1], [2], [3]]),
    (2, None, [(0, 0), (5, 5)], [[0], [1]]),
    # With a block size the columns are bounded (c = 2, cells 0, 1, 4, 5); the rows are not.
    (3, 5.0, [(0, 0), (10, 0), (0, 10), (10, 10)], [[0], [1, 2], [3]]),
])
def test_block_edges_stay_in_the_last_cell(n_folds, block, coords, tests):
    splits = torvo.SpatialBlockCV(n_folds, coords, block).splits(len(coords))
    assert [t for _, t in splits] == tests


def test_block_size_sets_the_columns():
    pts = [(0.0, 0.0), (1.0, 0.0), (2.5, 0.0), (0.5, 1.5)]  # columns of width 1: c = 3, cells 0, 1, 2, 3
    assert torvo.SpatialBlockCV(3, pts, block_size=1.0).splits(4) == [
        ([1, 2], [0, 3]), ([0, 2, 3], [1]), ([0, 1, 3], [2])]
    with pytest.raises(ValueError, match="no usable folds"):
        torvo.SpatialBlockCV(3, pts, block_size=float("nan")).splits(4)  # every sample in cell 0


def test_huge_fold_counts_visit_only_occupied_folds():
    pts = np.random.default_rng(0).random((50, 2))
    splits = torvo.SpatialBlockCV(10**15, pts).splits(50)
    c = math.ceil(math.sqrt(10**15))
    span_x, span_y = np.ptp(pts[:, 0]) + 2**-52, np.ptp(pts[:, 1]) + 2**-52
    folds = [(math.floor((y - pts[:, 1].min()) / (span_y / c)) * c + math.floor((x - pts[:, 0].min()) / (span_x / c)))
             % 10**15 for x, y in pts]
    expected = [[i for i in range(50) if folds[i] == f] for f in sorted(set(folds))]
    assert [t for _, t in splits] == expected


@pytest.mark.parametrize("call, text", [
    (lambda: torvo.SpatialBlockCV(0, CORNERS).splits(3), "dimension mismatch: expected 3, got 4"),
    (lambda: torvo.SpatialBlockCV(0, CORNERS, 0.0).splits(4), "invalid parameter: SpatialBlockCV requires at least 1 fold"),
    (lambda: torvo.SpatialBlockCV(2, CORNERS, 0.0).splits(4),
     "invalid parameter: SpatialBlockCV block_size must be positive, got 0"),
    (lambda: torvo.SpatialBlockCV(2, CORNERS, -1.0).splits(4),
     "invalid parameter: SpatialBlockCV block_size must be positive, got -1"),
    (lambda: torvo.SpatialBlockCV(2, CORNERS, -0.0).splits(4),
     "invalid parameter: SpatialBlockCV block_size must be positive, got -0"),
    (lambda: torvo.SpatialBlockCV(1, CORNERS).splits(4),
     "invalid parameter: SpatialBlockCV produced no usable folds (1 requested): every fold had an empty train or test "
     "side -- all samples fall in a single grid cell? Use more samples, a smaller block_size, or fewer folds"),
    (lambda: torvo.SpatialBlockCV(3, [(1.0, 1.0)] * 3).splits(3), "invalid parameter: SpatialBlockCV produced no usable"),
    (lambda: torvo.SpatialBufferCV(2, CORNERS, 1.0).splits(5), "dimension mismatch: expected 5, got 4"),
    (lambda: torvo.SpatialBufferCV(0, CORNERS, 1.0).splits(4),
     "invalid parameter: SpatialBufferCV requires n_folds in 1..=n_samples, got n_folds=0, n_samples=4"),
    (lambda: torvo.SpatialBufferCV(5, CORNERS, 1.0).splits(4),
     "invalid parameter: SpatialBufferCV requires n_folds in 1..=n_samples, got n_folds=5, n_samples=4"),
])
def test_refusals(call, text):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value).startswith(text)


def test_conversion_order():
    with pytest.raises(OverflowError):  # n_folds before block_size and coords
        torvo.SpatialBlockCV(-1, "bad", "bad")
    with pytest.raises(TypeError, match="block_size"):  # block_size before coords
        torvo.SpatialBlockCV(2, "bad", "bad")
    with pytest.raises(ValueError, match="coords must be"):
        torvo.SpatialBlockCV(2, "bad", 1.0)
    with pytest.raises(TypeError, match="buffer_distance"):  # buffer_distance before seed and coords
        torvo.SpatialBufferCV(2, "bad", "x", -1)
    with pytest.raises(OverflowError):  # seed before coords
        torvo.SpatialBufferCV(2, "bad", 1.0, -1)
    with pytest.raises(ValueError, match="must be finite"):
        torvo.SpatialBufferCV(2, [(0.0, float("nan"))], 1.0)
    assert torvo.SpatialBufferCV(2, CORNERS, float("nan")) is not None


@pytest.mark.parametrize("n_folds, seed", [(2, 42), (3, 7), (10, 1)])
def test_buffer_zero_equals_cross_validation(n_folds, seed):
    pts = np.random.default_rng(seed).random((23, 2))
    expected = torvo.CrossValidation(n_folds, seed).splits(23)
    for r in (0.0, -1.0, float("nan")):
        assert torvo.SpatialBufferCV(n_folds, pts, r, seed).splits(23) == expected


def test_buffer_keeps_a_candidate_exactly_at_the_distance():
    pts = [(0.0, 0.0), (3.0, 4.0), (10.0, 0.0)]  # 0 and 1 exactly 5 apart
    at = {tuple(t): train for train, t in torvo.SpatialBufferCV(3, pts, 5.0).splits(3)}
    assert sorted(at[(0,)]) == [1, 2] and sorted(at[(1,)]) == [0, 2]
    beyond = {tuple(t): train for train, t in torvo.SpatialBufferCV(3, pts, 5.000001).splits(3)}
    assert beyond[(0,)] == [2] and beyond[(1,)] == [2]


def test_buffer_leave_one_out_and_single_fold():
    pts = np.random.default_rng(3).random((30, 2))
    loo = torvo.SpatialBufferCV(30, pts, 1e9).splits(30)
    assert len(loo) == 30 and all(train == [] and len(test) == 1 for train, test in loo)
    assert sorted(t[0] for _, t in loo) == list(range(30))
    (train, test), = torvo.SpatialBufferCV(1, pts, 0.1).splits(30)
    assert train == [] and sorted(test) == list(range(30)) and test != list(range(30))


def plain_buffer(pts, n_folds, r, seed):
    base = torvo.CrossValidation(max(n_folds, 2), seed).splits(len(pts)) if n_folds > 1 else None
    out = []
    for train, test in base:
        kept = [j for j in train if all(not (math.dist(pts[j], pts[t]) < r) for t in test)]
        out.append((kept, test))
    return out


def test_buffer_grid_equals_the_plain_scan():
    rng = np.random.default_rng(5)
    pts = rng.random((600, 2)) * 10
    pts[300:320] = pts[:20]  # duplicates
    pts[400] = pts[401] + np.array([0.3, 0.4])  # exactly 0.5 apart
    pts[402] = pts[403] + np.array([0.0, 0.5])
    as_list = [tuple(p) for p in pts]
    for n_folds in (2, 5):
        for r in (0.5, 0.25, 3.0):
            assert torvo.SpatialBufferCV(n_folds, pts, r, 9).splits(600) == plain_buffer(as_list, n_folds, r, 9)


def test_buffer_repeats_and_returns_int_lists():
    pts = np.random.default_rng(2).random((40, 2))
    cv = torvo.SpatialBufferCV(4, pts, 0.1, 3)
    first = cv.splits(40)
    assert first == cv.splits(n_samples=40) == torvo.SpatialBufferCV(4, pts.tolist(), 0.1, 3).splits(40)
    assert all(type(s) is tuple and all(type(i) is int for side in s for i in side) for s in first)
