"""Smote: synthetic minority rows, exact against a plain-Python model of the draws, and its refusals."""
import math

import numpy as np
import pytest

from reference_chacha import ReferenceStream
from torvo import Smote

NAN_TEXT = (
    "invalid parameter: resampling requires NaN-free features: SMOTE/ADASYN interpolate between k-nearest "
    "neighbours, and NaN corrupts both the distances and the synthetic samples -- impute missing values BEFORE "
    "resampling (note: a Pipeline's resampler stage runs before its transformers, so put the Imputer in its own "
    "earlier step)"
)
INF_TEXT = (
    "invalid parameter: resampling requires finite features: an infinite value makes the synthetic samples NaN "
    "-- replace or clip infinite values before resampling"
)


def reference_balance(x, y, k_neighbors, seed):
    """The oversampling written out plainly: distances afresh for every row, a full stable sort."""
    rows = [list(map(float, r)) for r in x]
    labels = list(y)
    n_classes = max(labels) + 1
    members = [[i for i, label in enumerate(labels) if label == c] for c in range(n_classes)]
    largest = max(len(m) for m in members)
    stream = ReferenceStream(seed)
    out_rows, out_labels = [list(r) for r in rows], list(labels)
    for c, mem in enumerate(members):
        n_c = len(mem)
        if n_c == 0 or n_c == largest:
            continue
        k_eff = max(min(n_c - 1, k_neighbors), 1)
        for _ in range(largest - n_c):
            base = mem[stream.index_in(0, n_c)]
            if n_c == 1:
                out_rows.append([v + stream.double_in(-0.01, 0.01) for v in rows[base]])
            else:
                candidates = [m for m in mem if m != base]
                dist = {m: math.sqrt(sum((a - b) ** 2 for a, b in zip(rows[m], rows[base]))) for m in candidates}
                ranked = sorted(candidates, key=lambda m: dist[m])  # stable
                neighbour = ranked[stream.index_in(0, min(k_eff, n_c - 1))]
                u = stream.double_in(0.0, 1.0)
                out_rows.append([(nb - b) * u + b for nb, b in zip(rows[neighbour], rows[base])])
            out_labels.append(c)
    return np.array(out_rows), out_labels


def sample(n=60, p=3, classes=(0.6, 0.3, 0.1), seed=0, grid=False):
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 4, size=(n, p)).astype(float) if grid else rng.normal(size=(n, p))
    y = rng.choice(len(classes), size=n, p=classes)
    return x, y


@pytest.mark.parametrize(
    "case",
    [
        dict(k=5, seed=42),
        dict(k=0, seed=7),
        dict(k=1, seed=7),
        dict(k=100, seed=3),
        dict(k=20, seed=3),  # deep rankings (more than a few neighbours)
        dict(k=3, seed=11, grid=True),  # many equal distances: the lower row ranks first
        dict(k=5, seed=1, classes=(0.5, 0.0, 0.48, 0.02), n=50),  # a gap and a tiny class
    ],
    ids=str,
)
def test_rows_equal_the_plain_model_of_the_draws(case):
    x, y = sample(n=case.get("n", 60), classes=case.get("classes", (0.6, 0.3, 0.1)), seed=case["seed"],
                  grid=case.get("grid", False))
    got_x, got_y = Smote(k_neighbors=case["k"], seed=case["seed"]).balance(x, y)
    want_x, want_y = reference_balance(x, y, case["k"], case["seed"])
    assert got_y == want_y
    np.testing.assert_array_equal(got_x, want_x)


def test_k_zero_acts_as_one():
    x, y = sample(seed=5)
    a = Smote(k_neighbors=0, seed=9).balance(x, y)
    b = Smote(k_neighbors=1, seed=9).balance(x, y)
    np.testing.assert_array_equal(a[0], b[0])


def test_balanced_input_comes_back_unchanged():
    x = np.arange(12.0).reshape(4, 3)
    xb, yb = Smote().balance(x, [1, 0, 0, 1])
    np.testing.assert_array_equal(xb, x)
    assert yb == [1, 0, 0, 1]


# Balanced input is copied in and out unchanged, so it shows the array conversion bit for bit: every
# memory layout, below and above the size the pool copies in pieces.
@pytest.mark.parametrize("rows", [6, 400_000])
@pytest.mark.parametrize("layout", ["c", "fortran", "every_other_column", "reversed_rows"])
def test_balanced_input_of_any_layout_comes_back_bit_for_bit(rows, layout):
    full = np.random.default_rng(rows).normal(size=(rows + 1, 14))
    x = {
        "c": np.ascontiguousarray(full[:rows, :7]),
        "fortran": np.asfortranarray(full[:rows, :7]),
        "every_other_column": full[:rows, ::2],
        "reversed_rows": full[rows:0:-1, 3:10],
    }[layout]
    labels = [i % 2 for i in range(rows)]
    xb, yb = Smote().balance(x, labels)
    assert xb.flags.c_contiguous
    np.testing.assert_array_equal(xb, x)
    assert yb == labels


def test_one_member_class_gets_jitter_rows():
    x = np.array([[0.0, 0.0], [1.0, 1.0], [2.0, 2.0], [5.0, -3.0]])
    xb, yb = Smote(seed=4).balance(x, [0, 0, 0, 1])
    assert yb == [0, 0, 0, 1, 1, 1]
    jitter = xb[4:] - x[3]
    assert np.all(jitter >= -0.01) and np.all(jitter < 0.01) and np.any(jitter != 0.0)


def test_gap_in_class_indices_stays_empty_and_classes_come_in_order():
    rng = np.random.default_rng(2)
    x = rng.normal(size=(9, 2))
    y = [2, 0, 3, 3, 3, 3, 3, 2, 0]  # class 1 has no rows
    _, yb = Smote().balance(x, y)
    assert yb[:9] == y and yb[9:] == [0, 0, 0, 2, 2, 2]


def test_identical_rows_give_that_row_exactly():
    x = np.array([[1.5, -2.0]] * 3 + [[0.1, 0.2]] * 6)
    xb, yb = Smote().balance(x, [1, 1, 1, 0, 0, 0, 0, 0, 0])
    np.testing.assert_array_equal(xb[9:], np.tile([1.5, -2.0], (3, 1)))


def test_synthetic_rows_lie_between_base_and_a_class_member():
    x, y = sample(n=80, seed=8)
    xb, yb = Smote(seed=8).balance(x, y)
    for row, label in zip(xb[len(y):], yb[len(y):]):
        mem = x[y == label]
        # some pair of members spans the row: row - base is parallel to (neighbour - base) with factor in [0, 1)
        assert any(
            np.allclose(row, b + np.clip(np.dot(row - b, nb - b) / max(np.dot(nb - b, nb - b), 1e-300), 0, 1) * (nb - b))
            for b in mem for nb in mem
        )


def test_output_layout_and_types():
    x, y = sample(seed=3)
    xf = np.asfortranarray(x)
    xb, yb = Smote().balance(xf, y)
    np.testing.assert_array_equal(xb[: len(y)], x)
    assert yb[: len(y)] == list(y)
    assert xb.dtype == np.float64 and xb.flags.c_contiguous and not np.shares_memory(xb, xf)
    assert isinstance(yb, list) and all(type(v) is int for v in yb)
    counts = np.bincount(yb)
    assert np.all(counts == counts.max())


def test_same_seed_same_rows_other_seed_other_synthetic_rows():
    x, y = sample(n=200, seed=6)
    a = Smote(seed=1).balance(x, y)
    b = Smote(seed=1).balance(x, y)
    c = Smote(seed=2).balance(x, y)
    np.testing.assert_array_equal(a[0], b[0])
    assert not np.array_equal(a[0][len(y):], c[0][len(y):])
    np.testing.assert_array_equal(a[0][: len(y)], c[0][: len(y)])


def test_refusals_and_their_texts():
    x = np.zeros((4, 2))
    cases = [
        ((np.zeros((0, 2)), []), RuntimeError, "empty dataset"),
        ((x, [0, 1, 1]), ValueError, "dimension mismatch: expected 4, got 3"),
        ((np.zeros((4, 0)), [0, 1, 1, 1]), ValueError, "invalid parameter: features must have at least 1 column"),
        ((np.array([[0.0, 1.0], [2.0, 3.0], [4.0, np.nan], [1.0, 1.0]]), [0, 0, 0, 1]), ValueError, NAN_TEXT),
        ((np.array([[0.0, 1.0], [2.0, np.inf], [4.0, 1.0], [1.0, 1.0]]), [0, 0, 0, 1]), ValueError, INF_TEXT),
        ((np.array([[0.0, -np.inf], [2.0, np.nan]]), [0, 1]), ValueError, NAN_TEXT),  # NaN is checked first
        ((x, [0, -1, 0, 0]), ValueError,
         "negative class label -1 at index 1; class labels must be non-negative integers"),
        ((x.astype(np.float32), [0, 1, 1, 1]), TypeError, "argument 'x'"),
        ((x, "abcd"), TypeError, "argument 'y'"),
        ((x, [0, 70000, 0, 0]), ValueError, "exceeds the largest supported label"),
    ]
    for args, error, text in cases:
        with pytest.raises(error) as info:
            Smote().balance(*args)
        assert text in str(info.value)
        if error is ValueError and text.startswith("invalid"):
            assert str(info.value) == text


def test_nan_in_the_largest_class_is_refused_too():
    x = np.array([[np.nan], [1.0], [2.0], [3.0]])
    with pytest.raises(ValueError, match="NaN-free"):
        Smote().balance(x, [0, 0, 0, 1])


def test_constructor_conversions_and_signatures():
    with pytest.raises(OverflowError):
        Smote(k_neighbors=-1)
    with pytest.raises(OverflowError):
        Smote(seed=2**64)
    with pytest.raises(TypeError, match="argument 'k_neighbors'"):
        Smote(k_neighbors=1.5)
    assert Smote.__text_signature__ == "(k_neighbors=5, seed=42)"
    assert Smote.__doc__ is None
    assert Smote.balance.__text_signature__ == "($self, x, y)"
    assert Smote.balance.__doc__ == (
        "Oversample minority classes by interpolating between a minority\n"
        "instance and one of its k-nearest same-class neighbors. `y` must be\n"
        "non-negative integer class labels. Returns `(x_balanced, y_balanced)`."
    )
