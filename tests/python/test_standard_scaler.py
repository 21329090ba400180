"""StandardScaler: the Python owner of the core column standardisation."""
import numpy as np
import pytest

from torvo import StandardScaler


def test_two_column_example():
    out = StandardScaler().fit_transform(np.array([[1.0, 2.0], [3.0, 2.0]]))
    np.testing.assert_array_equal(out, [[-1.0, 0.0], [1.0, 0.0]])


def test_values_match_population_statistics():
    rng = np.random.default_rng(0)
    x = rng.normal(3.0, 2.0, size=(500, 7))
    out = StandardScaler().fit_transform(x)
    np.testing.assert_allclose(out, (x - x.mean(axis=0)) / x.std(axis=0), rtol=1e-12, atol=1e-12)


def test_exact_variance_test_turns_three_tenths_into_minus_one():
    # The mean of three 0.1 is 0.10000000000000002, so the variance is tiny but positive.
    out = StandardScaler().fit_transform(np.full((3, 1), 0.1))
    np.testing.assert_array_equal(out, np.full((3, 1), -1.0))
    out = StandardScaler().fit_transform(np.full((3, 1), 2.0))
    np.testing.assert_array_equal(out, np.zeros((3, 1)))


def test_zero_rows_and_nan_columns():
    s = StandardScaler()
    s.fit(np.empty((0, 2)))
    assert np.all(np.isnan(s.transform(np.ones((3, 2)))))
    x = np.array([[1.0, np.nan], [2.0, 5.0], [3.0, 6.0]])
    out = StandardScaler().fit_transform(x)
    assert np.all(np.isnan(out[:, 1])) and not np.any(np.isnan(out[:, 0]))


def test_transform_takes_any_row_count_and_refuses_other_columns():
    s = StandardScaler()
    s.fit(np.array([[0.0, 0.0], [2.0, 4.0]]))
    np.testing.assert_array_equal(s.transform(np.array([[1.0, 2.0]] * 5)), np.zeros((5, 2)))
    with pytest.raises(ValueError) as info:
        s.transform(np.zeros((2, 3)))
    assert str(info.value) == "dimension mismatch: expected 2, got 3"
    np.testing.assert_array_equal(s.transform(np.array([[3.0, 6.0]])), [[2.0, 2.0]])  # statistics kept


def test_fit_transform_equals_fit_then_transform_and_leaves_x_alone():
    rng = np.random.default_rng(1)
    x = np.asfortranarray(rng.normal(size=(40, 4)))
    before = x.copy()
    a = StandardScaler().fit_transform(x)
    s = StandardScaler()
    assert s.fit(x) is None
    np.testing.assert_array_equal(a, s.transform(x))
    np.testing.assert_array_equal(x, before)
    assert a.dtype == np.float64 and a.shape == x.shape and not np.shares_memory(a, x)
    # a later fit replaces the statistics, also with another column count
    s.fit(np.array([[1.0], [3.0]]))
    np.testing.assert_array_equal(s.transform(np.array([[2.0]])), [[0.0]])


def test_refusals():
    with pytest.raises(RuntimeError, match="^model not trained$"):
        StandardScaler().transform(np.zeros((2, 2)))
    with pytest.raises(TypeError):
        StandardScaler(1)
    for bad in (np.zeros(3), np.zeros((2, 2), dtype=np.float32), [[1.0]], None):
        for method in ("fit", "transform", "fit_transform"):
            with pytest.raises(TypeError, match="argument 'x'"):
                getattr(StandardScaler(), method)(bad)


def test_signatures():
    assert StandardScaler.__text_signature__ == "()"
    assert StandardScaler.__doc__ is None
    for method in ("fit", "transform", "fit_transform"):
        assert getattr(StandardScaler, method).__text_signature__ == "($self, x)"
        assert getattr(StandardScaler, method).__doc__ is None
    assert [m for m in vars(StandardScaler) if not m.startswith("_")] == ["fit", "transform", "fit_transform"]
