"""The ten filter feature rankings: hand-checked values, the greedy order against a plain-Python
transcription of the selection, naming, k, and the refusals."""
import math

import numpy as np
import pytest

import torvo

FILTERS = ["filter_variance", "filter_correlation", "filter_anova_f", "filter_information_gain",
           "filter_mutual_information", "filter_mrmr", "filter_jmi", "filter_jmim", "filter_cmim", "filter_relief"]
GREEDY = ["mrmr", "jmi", "jmim", "cmim"]
CLASS_TEXT = ("invalid parameter: this filter scores features against a discrete class target, but target[{}] = {} "
              "is not a non-negative integer class label; for a continuous target use the correlation, mutual_info, "
              "or relief filter instead")


def scores(name, x, y, k=100):
    return dict(getattr(torvo, name)(x, y, [f"c{i}" for i in range(x.shape[1])], k))


# --- a plain transcription of the ten-bin rule, the information measures and the greedy selection ---

def bins(values):
    numbers = [v for v in values if not math.isnan(v)]
    lo, hi = (min(numbers), max(numbers)) if numbers else (math.inf, -math.inf)
    spread = hi - lo
    width = spread if spread > 1e-10 else 1e-10
    out = []
    for v in values:
        t = ((v - lo) / width) * 10
        out.append(0 if not t >= 1 else 9 if t >= 2.0**64 else min(int(t), 9))
    return out


def entropy(counts, n):
    h = 0.0
    for c in counts:
        if c:
            p = c / n
            h -= math.log(p) * p
    return h


def mi(a, b):
    n = len(a)
    joint, na, nb = [0] * 100, [0] * 10, [0] * 10
    for u, v in zip(a, b):
        joint[u * 10 + v] += 1
        na[u] += 1
        nb[v] += 1
    total = 0.0
    for u in range(10):
        if na[u] == 0:
            continue
        for v in range(10):
            c = joint[u * 10 + v]
            if c:
                p_ab, p_a, p_b = c / n, na[u] / n, nb[v] / n
                total += math.log(p_ab / (p_b * p_a)) * p_ab
    return total if total > 0 else 0.0


def joint_entropy(a, b):
    counts = [0] * 100
    for u, v in zip(a, b):
        counts[u * 10 + v] += 1
    return entropy(counts, len(a))


def cmi(x, y, z):
    triple, zc = [0] * 1000, [0] * 10
    for u, v, w in zip(x, y, z):
        triple[u * 100 + v * 10 + w] += 1
    for w in z:
        zc[w] += 1
    r = ((joint_entropy(x, z) + joint_entropy(y, z)) - entropy(triple, len(x))) - entropy(zc, len(z))
    return r if r > 0 else 0.0


def greedy_order(x, y, method):
    cols = [bins(list(x[:, f])) for f in range(x.shape[1])]
    target = bins(list(y))
    remaining, selected = list(range(x.shape[1])), []
    while remaining:
        best, winner = -math.inf, None
        for c in remaining:
            if not selected:
                s = mi(cols[c], target)
            elif method == "mrmr":
                s = mi(cols[c], target) - sum(mi(cols[c], cols[t]) for t in selected) / len(selected)
            elif method == "jmi":
                s = 0.0
                for t in selected:
                    s += mi(cols[t], target) + cmi(cols[c], target, cols[t])
            elif method == "jmim":
                s = min(mi(cols[t], target) + cmi(cols[c], target, cols[t]) for t in selected)
            else:
                s = min(cmi(cols[c], target, cols[t]) for t in selected)
            if s > best:
                best, winner = s, c
        remaining.remove(winner)
        selected.append(winner)
    return selected


def greedy_data(seed):
    rng = np.random.default_rng(seed)
    base = rng.normal(size=(60, 3))
    x = np.column_stack([base, base[:, 0] + 0.3 * rng.normal(size=60), rng.normal(size=(60, 3))])
    y = (base[:, 0] + base[:, 1] > 0).astype(float) + (base[:, 2] > 1)
    return x, y


def test_greedy_orders_equal_the_transcription_and_the_methods_disagree():
    orders_differ = False
    for seed in range(4):
        x, y = greedy_data(seed)
        orders = {}
        for method in GREEDY:
            got = getattr(torvo, f"filter_{method}")(x, y, [], k=99)
            assert [s for _, s in got] == [float(x.shape[1] - i) for i in range(x.shape[1])]
            orders[method] = [int(name[1:]) for name, _ in got]
            assert orders[method] == greedy_order(x, y, method), (seed, method)
        orders_differ |= len({tuple(o) for o in orders.values()}) > 1
    assert orders_differ


def test_identical_columns_are_chosen_in_index_order():
    rng = np.random.default_rng(3)
    col = rng.normal(size=50)
    x = np.column_stack([col, col, col])
    y = (col > 0).astype(float)
    for method in GREEDY:
        got = getattr(torvo, f"filter_{method}")(x, y, ["a", "b", "c"])
        assert [n for n, _ in got] == ["a", "b", "c"]
        assert [s for _, s in got] == [3.0, 2.0, 1.0]


def test_hand_checked_column_scores():
    y = np.array([0.0, 0.0, 1.0, 1.0])
    x = np.array([[0.0, 1.0, 5.0], [0.0, 2.0, 5.0], [1.0, 3.0, 5.0], [1.0, 6.0, 5.0]])
    assert scores("filter_variance", x, y) == {"c0": 0.25, "c1": 3.5, "c2": 0.0}
    corr = scores("filter_correlation", x, y)
    assert corr["c0"] == 1.0 and corr["c2"] == 0.0
    assert corr["c1"] == pytest.approx(np.corrcoef(x[:, 1], y)[0, 1], rel=1e-12)
    for name in ("filter_information_gain", "filter_mutual_information"):
        got = scores(name, x, y)
        assert got["c0"] == pytest.approx(math.log(2), rel=1e-15) and got["c2"] == 0.0
    anova = scores("filter_anova_f", x, y)
    assert anova["c0"] == math.inf  # no spread within the classes, some between them
    assert anova["c2"] == 0.0  # no spread at all: useless, not infinitely separating
    ssb, ssw = 4 * (1.5 - 3.0) ** 2, 0.5 + 4.5
    assert anova["c1"] == pytest.approx((ssb / 1) / (ssw / 2), rel=1e-12)
    relief = scores("filter_relief", x, y)
    assert relief["c0"] == pytest.approx(1.0, rel=1e-12) and relief["c2"] == 0.0


def test_constant_column_ranks_after_an_informative_one():
    rng = np.random.default_rng(0)
    y = np.repeat([0.0, 1.0, 2.0], 20)
    x = np.column_stack([np.full(60, 7.0), y + rng.normal(scale=0.5, size=60)])
    got = torvo.filter_anova_f(x, y, ["const", "useful"])
    assert [n for n, _ in got] == ["useful", "const"] and got[1][1] == 0.0
    for name in ("filter_variance", "filter_correlation", "filter_information_gain", "filter_mutual_information"):
        assert scores(name, x, y)["c0"] == 0.0, name


def test_anova_matches_scikit_learn():
    sklearn = pytest.importorskip("sklearn.feature_selection")
    rng = np.random.default_rng(4)
    x = rng.normal(size=(300, 6))
    y = rng.integers(0, 4, size=300)
    x[:, 2] += y
    got = scores("filter_anova_f", x, y.astype(float))
    f, _ = sklearn.f_classif(x, y)
    np.testing.assert_allclose([got[f"c{i}"] for i in range(6)], f, rtol=1e-10)


def test_single_class_target_and_constant_target():
    x = np.random.default_rng(1).normal(size=(10, 3))
    for name in ("filter_anova_f", "filter_information_gain", "filter_correlation"):
        assert set(scores(name, x, np.ones(10)).values()) == {0.0}, name
    relief = scores("filter_relief", np.column_stack([x, np.ones(10)]), np.ones(10))
    assert all(v <= 0.0 for v in relief.values()) and relief["c3"] == 0.0


def test_k_and_names():
    x = np.random.default_rng(2).normal(size=(20, 4))
    y = np.arange(20.0) % 2
    for name in FILTERS:
        fn = getattr(torvo, name)
        assert fn(x, y, ["a", "b", "c", "d"], k=0) == []
        full = fn(x, y, ["a", "b", "c", "d"], k=99)
        assert sorted(n for n, _ in full) == ["a", "b", "c", "d"]
        assert all(type(n) is str and type(s) is float for n, s in full)
        for names in ([], ["a"], ["a", "b", "c", "d", "e"]):
            assert sorted(n for n, _ in fn(x, y, names)) == ["f0", "f1", "f2", "f3"]
        assert len(fn(x, y, [], 2)) == 2
        assert fn(x=x, y=y, feature_names=[], k=1) == fn(x, y, [])[:1]


def test_equal_scores_keep_column_order():
    x = np.column_stack([np.zeros(6), np.ones(6), np.arange(6.0), np.zeros(6)])
    got = torvo.filter_variance(x, np.zeros(6), [])
    assert [n for n, _ in got] == ["f2", "f0", "f1", "f3"]


def test_nan_scores_rank_after_every_number():
    x = np.array([[0.0, 0.0, np.nan, 0.0], [1.0, 0.0, 1.0, 10.0]])
    assert torvo.filter_variance(x, [0.0, 1.0], ["a", "b", "c", "d"], k=2) == [("d", 25.0), ("a", 0.25)]
    # Columns with NaN (NaN scores for most filters) between columns of growing spread: every filter
    # ranks its numbers higher first (ties in column order) and its NaNs last, in column order.
    rng = np.random.default_rng(3)
    y = np.tile([0.0, 1.0, 2.0], 8)
    x = np.column_stack([y * s + rng.normal(size=24) * (3 - s) for s in (0.2, 1.0, 2.0, 0.5, 1.5)])
    x = np.insert(x, [0, 2, 4], np.nan, axis=1)
    x[5, 2] = 1.0
    for name in FILTERS:
        got = [(int(n[1:]), s) for n, s in getattr(torvo, name)(x, y, [])]
        numbers = sorted((-s, c) for c, s in got if not math.isnan(s))
        nans = sorted(c for c, s in got if math.isnan(s))
        assert [c for c, _ in got] == [c for _, c in numbers] + nans, name
    assert sum(math.isnan(s) for _, s in torvo.filter_variance(x, y, [])) == 3


@pytest.mark.parametrize("value,text", [(2.5, "2.5"), (-1.0, "-1"), (math.nan, "NaN"), (math.inf, "inf")])
def test_class_target_refusal(value, text):
    x = np.zeros((4, 2))
    for name in ("filter_anova_f", "filter_information_gain"):
        with pytest.raises(ValueError) as info:
            getattr(torvo, name)(x, [0.0, 1.0, value, 3.5], [])
        assert str(info.value) == CLASS_TEXT.format(2, text)
    torvo.filter_correlation(x, [0.0, 1.0, value, 3.5], [])  # a numeric target is fine there


def test_float_labels_and_minus_zero_are_classes():
    x = np.array([[0.0], [0.1], [1.0], [1.1], [2.0], [2.2]])
    a = torvo.filter_anova_f(x, [0.0, -0.0, 1.0, 1.0, 2.0, 2.0], [])
    b = torvo.filter_anova_f(x, [0, 0, 1, 1, 2, 2], [])
    assert a == b and a[0][1] > 0


def test_target_length_must_match_rows():
    x = np.zeros((5, 2))
    for name in FILTERS:
        if name == "filter_variance":
            assert len(torvo.filter_variance(x, [1.0], [])) == 2
            continue
        for y in ([1.0] * 4, [1.0] * 6, []):
            with pytest.raises(ValueError) as info:
                getattr(torvo, name)(x, y, [])
            assert str(info.value) == f"dimension mismatch: expected 5, got {len(y)}"


def test_nan_and_infinity_never_crash():
    rng = np.random.default_rng(7)
    x = rng.normal(size=(30, 4))
    x[3, 1] = np.nan
    x[5, 2] = np.inf
    x[:, 3] = np.nan
    y = (rng.random(30) > 0.5).astype(float)
    for name in FILTERS:
        got = getattr(torvo, name)(x, y, [])
        assert sorted(n for n, _ in got) == ["f0", "f1", "f2", "f3"]
        if name not in ("filter_anova_f", "filter_information_gain"):
            assert len(getattr(torvo, name)(x, np.where(y > 0, np.nan, y), [])) == 4


def test_signatures_and_registration_order():
    for name in FILTERS:
        assert getattr(torvo, name).__text_signature__ == "(x, y, feature_names, k=15)"
    import torvo._torvo as ext
    names = [n for n in vars(ext) if n.startswith("filter_")]
    assert names == FILTERS[:5] + ["filter_mrmr", "filter_jmi", "filter_jmim", "filter_cmim", "filter_relief"]
    with pytest.raises(TypeError, match="argument 'x'"):
        torvo.filter_relief(np.zeros((2, 2), dtype=np.float32), [0, 1], [])
    with pytest.raises(TypeError, match="argument 'feature_names'"):
        torvo.filter_relief(np.zeros((2, 2)), [0, 1], "ab")
    with pytest.raises(OverflowError):
        torvo.filter_relief(np.zeros((2, 2)), [0, 1], [], k=-1)
