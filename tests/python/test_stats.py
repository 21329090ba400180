import inspect
import math

import numpy as np
import pytest
import scipy.stats

import torvo
from torvo import _torvo


def paired(diffs):
    """Pairs (a, b) whose differences a - b are exactly `diffs`."""
    return [float(d) for d in diffs], [0.0] * len(diffs)


# --- sign test --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "a, b, statistic, p_value",
    [
        ([1, 2, 3], [0, 0, 0], 0.0, 0.25),
        ([1, 2, 3], [1, 2, 3], 0.0, 1.0),
        ([1.0, 2.0], [1.0 + 1e-16, 2.0], 0.0, 1.0),  # within 1e-15: a tie
        ([], [], 0.0, 1.0),
        ([1, 1, 1, 1, 1, -1], [0] * 6, 1.0, 0.21875),  # 2 * (1 + 6) / 64
        ([1, -1], [0, 0], 1.0, 1.0),  # 2 * 3/4 clipped to 1
        ([1, float("nan"), 2], [0, 0, 0], 0.0, 0.5),  # the NaN pair is a tie
    ],
)
def test_sign_test_values(a, b, statistic, p_value):
    r = torvo.sign_test(a, b)
    assert r.test == "Sign test"
    assert r.statistic == statistic
    assert r.p_value == pytest.approx(p_value, rel=1e-12)
    assert r.significant is (p_value < 0.05)


@pytest.mark.parametrize("n, seed", [(10, 0), (40, 1), (200, 2), (1001, 3)])
def test_sign_test_matches_binomial_test(n, seed):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n)
    b = a + rng.normal(0.3, 1.0, size=n)
    r = torvo.sign_test(a, b)
    pos, neg = int(np.sum(a > b)), int(np.sum(b > a))
    assert r.statistic == min(pos, neg)
    expected = scipy.stats.binomtest(min(pos, neg), pos + neg, 0.5).pvalue
    assert r.p_value == pytest.approx(expected, rel=1e-9, abs=1e-300)


# --- Wilcoxon signed-rank ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "diffs, statistic, p_value",
    [
        ([1, 2, 3, 4, 5], 0.0, 0.0625),
        ([1, 2, 3, 4, 5, 6], 0.0, 0.03125),
        ([1, -1, 2], 1.5, 0.75),  # the two 1s share rank 1.5: W+ = 4.5, W- = 1.5
        ([1, float("inf")], 0.0, 0.5),
        ([0, 1e-16, float("nan")], 0.0, 1.0),  # nothing left after dropping
        ([], 0.0, 1.0),
    ],
)
def test_wilcoxon_values(diffs, statistic, p_value):
    r = torvo.wilcoxon_signed_rank(*paired(diffs))
    assert r.test == "Wilcoxon signed-rank"
    assert r.statistic == statistic
    assert r.p_value == pytest.approx(p_value, rel=1e-12)
    assert r.significant is (p_value < 0.05)


@pytest.mark.parametrize("n, shift, seed", [(8, 0.0, 0), (25, 0.5, 1), (60, 0.1, 2), (100, 0.3, 3)])
def test_wilcoxon_exact_matches_scipy(n, shift, seed):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n)
    b = a - shift + rng.normal(size=n)  # continuous: no ties, no zeros
    r = torvo.wilcoxon_signed_rank(a, b)
    ref = scipy.stats.wilcoxon(a, b, method="exact")
    assert r.statistic == pytest.approx(ref.statistic, rel=1e-12)
    assert r.p_value == pytest.approx(ref.pvalue, rel=1e-9)


@pytest.mark.parametrize("n, shift, seed", [(130, 0.2, 4), (300, 0.1, 5), (1000, 0.0, 6)])
def test_wilcoxon_normal_branch_matches_scipy(n, shift, seed):
    rng = np.random.default_rng(seed)
    # Whole numbers: exact differences, with many tied magnitudes for the tie correction (the
    # tolerance of 1e-15 that groups near-equal magnitudes has no counterpart in scipy).
    a = rng.integers(-20, 21, size=n).astype(float)
    b = a - np.round(shift * 10) + rng.integers(-15, 16, size=n)
    assert np.count_nonzero(a - b) > 100  # the normal branch
    r = torvo.wilcoxon_signed_rank(a, b)
    ref = scipy.stats.wilcoxon(a, b, method="approx", correction=True, zero_method="wilcox")
    assert r.statistic == pytest.approx(ref.statistic, rel=1e-12)
    # The tail polynomial is accurate to about 1e-7.
    assert r.p_value == pytest.approx(ref.pvalue, abs=1e-6)


def test_wilcoxon_normal_p_value_is_clipped_to_one():
    # 51 positive and 51 negative differences of equal size: W+ equals its mean, z = 0.
    diffs = list(range(1, 52)) + [-d for d in range(1, 52)]
    r = torvo.wilcoxon_signed_rank(*paired(diffs))
    assert r.statistic == 102 * 103 / 4  # W+ = W- = half the rank total
    assert r.p_value == 1.0
    assert r.significant is False


def test_wilcoxon_far_tail_is_zero():
    r = torvo.wilcoxon_signed_rank(*paired(range(1, 400)))
    assert r.p_value == 0.0
    assert r.significant is True


# --- bootstrap --------------------------------------------------------------------------------


def test_bootstrap_single_score():
    assert torvo.bootstrap_ci([5.0]) == (5.0, 5.0, 5.0)


def test_bootstrap_is_deterministic_and_seeded():
    scores = np.random.default_rng(0).normal(0.8, 0.05, size=50)
    first = torvo.bootstrap_ci(scores, 0.9, 2000, 7)
    assert torvo.bootstrap_ci(scores, confidence=0.9, n_bootstrap=2000, seed=7) == first
    other = torvo.bootstrap_ci(scores, 0.9, 2000, 8)
    assert other[0] == first[0]
    assert other[1:] != first[1:]
    assert all(isinstance(v, float) for v in first)


def test_bootstrap_interval_is_a_percentile_interval():
    scores = np.random.default_rng(1).normal(10.0, 2.0, size=400)
    mean, lower, upper = torvo.bootstrap_ci(scores)
    assert mean == pytest.approx(scores.mean(), rel=1e-12)
    half = 1.96 * scores.std() / math.sqrt(len(scores))
    assert lower == pytest.approx(mean - half, abs=0.25 * half)
    assert upper == pytest.approx(mean + half, abs=0.25 * half)


def test_bootstrap_bounds_at_extreme_confidence():
    scores = [1.0, 2.0, 3.0, 10.0]
    # confidence 1.5: h = -0.25, so the bounds are the smallest and the largest resample mean.
    _, lower, upper = torvo.bootstrap_ci(scores, confidence=1.5, n_bootstrap=500)
    _, lo99, hi99 = torvo.bootstrap_ci(scores, confidence=0.99, n_bootstrap=500)
    assert lower <= lo99 and upper >= hi99
    assert lower >= 1.0 and upper <= 10.0
    # One resample: both bounds are its mean.
    _, lower, upper = torvo.bootstrap_ci(scores, n_bootstrap=1)
    assert lower == upper
    assert lower * 4 == pytest.approx(round(lower * 4))


def test_bootstrap_with_nan_scores_does_not_fail():
    mean, lower, upper = torvo.bootstrap_ci([1.0, float("nan"), 3.0], n_bootstrap=100)
    assert math.isnan(mean)
    assert isinstance(lower, float) and isinstance(upper, float)


# --- errors -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: torvo.sign_test([1, 2, 3], [1, 2]), ValueError, "dimension mismatch: expected 3, got 2"),
        (lambda: torvo.wilcoxon_signed_rank([1], [1, 2]), ValueError, "dimension mismatch: expected 1, got 2"),
        (lambda: torvo.bootstrap_ci([]), RuntimeError, "empty dataset"),
        (lambda: torvo.bootstrap_ci([1.0], n_bootstrap=0), ValueError, "invalid parameter: n_bootstrap must be > 0"),
    ],
)
def test_core_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, exc, name",
    [
        (lambda: torvo.sign_test("abc", [1, 2, 3]), TypeError, "a"),
        (lambda: torvo.wilcoxon_signed_rank([1], ["x"]), TypeError, "b"),
        (lambda: torvo.bootstrap_ci(3.0), TypeError, "scores"),
        (lambda: torvo.bootstrap_ci([1.0], confidence="high"), TypeError, "confidence"),
        (lambda: torvo.bootstrap_ci([1.0], n_bootstrap=1.5), TypeError, "n_bootstrap"),
        (lambda: torvo.bootstrap_ci([1.0], n_bootstrap=-1), OverflowError, None),
        (lambda: torvo.bootstrap_ci([1.0], seed=-1), OverflowError, None),
        (lambda: torvo.bootstrap_ci([1.0], seed=2**64), OverflowError, None),
    ],
)
def test_argument_errors(call, exc, name):
    with pytest.raises(exc) as info:
        call()
    if name is not None:
        assert f"argument '{name}'" in str(info.value)


def test_accepts_tuples_arrays_and_keywords():
    a, b = (3.0, 4.0, 5.0), np.array([1, 1, 1])
    assert repr(torvo.sign_test(b=b, a=a)) == repr(torvo.sign_test(list(a), [1.0, 1.0, 1.0]))
    assert torvo.bootstrap_ci(scores=np.array([2.0, 2.0]), seed=1, n_bootstrap=3, confidence=0.5) == (2.0, 2.0, 2.0)


# --- TestResult -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "result, text",
    [
        # 7/32 = 0.21875 comes out of the log-gamma sum as 0.21874999999999992.
        (lambda: torvo.sign_test([1, 1, 1, 1, 1, -1], [0] * 6),
         "TestResult(test='Sign test', statistic=1.0000, p_value=0.2187, significant=false)"),
        # 0.03125 is exact in binary: the tie rounds to even.
        (lambda: torvo.wilcoxon_signed_rank(*paired([1, 2, 3, 4, 5, 6])),
         "TestResult(test='Wilcoxon signed-rank', statistic=0.0000, p_value=0.0312, significant=true)"),
        (lambda: torvo.wilcoxon_signed_rank(*paired([1, -1, 2])),
         "TestResult(test='Wilcoxon signed-rank', statistic=1.5000, p_value=0.7500, significant=false)"),
    ],
)
def test_test_result_text(result, text):
    r = result()
    assert repr(r) == text
    assert str(r) == text


def test_test_result_is_read_only_and_unreachable():
    r = torvo.sign_test([1, 2, 3], [0, 0, 0])
    assert isinstance(r.statistic, float) and isinstance(r.p_value, float) and isinstance(r.significant, bool)
    for name in ("test", "statistic", "p_value", "significant"):
        with pytest.raises(AttributeError):
            setattr(r, name, 1)
    cls = type(r)
    assert cls.__name__ == "TestResult"
    assert not hasattr(_torvo, "TestResult") and "TestResult" not in dir(_torvo)
    assert not hasattr(torvo, "TestResult")
    with pytest.raises(TypeError, match="^No constructor defined for TestResult$"):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)
    assert type(torvo.wilcoxon_signed_rank([1], [0])) is cls


@pytest.mark.parametrize(
    "fn, signature",
    [
        (torvo.sign_test, "(a, b)"),
        (torvo.wilcoxon_signed_rank, "(a, b)"),
        (torvo.bootstrap_ci, "(scores, confidence=0.95, n_bootstrap=10000, seed=42)"),
    ],
)
def test_text_signatures(fn, signature):
    assert fn.__text_signature__ == signature
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ in (None, "")
