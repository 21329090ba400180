"""The fourteen scoring functions: values, conversion rules, messages and edge cases."""

import inspect
import math

import numpy as np
import pytest

import torvo

LABEL_FUNCTIONS = [
    "accuracy_score",
    "f1_score",
    "precision_score",
    "recall_score",
    "balanced_accuracy_score",
    "cohens_kappa_score",
    "mcc_score",
]
REGRESSION_FUNCTIONS = ["rmse_score", "r2_score", "mae_score", "mape_score"]
PROBA_FUNCTIONS = ["auc_roc_score", "brier_score"]
ALL_FUNCTIONS = LABEL_FUNCTIONS + REGRESSION_FUNCTIONS + PROBA_FUNCTIONS + ["logloss_score"]

SECOND_ARGUMENT = {name: "y_pred" for name in LABEL_FUNCTIONS + REGRESSION_FUNCTIONS}
SECOND_ARGUMENT.update(auc_roc_score="y_proba", brier_score="y_proba", logloss_score="y_proba")


def fn(name):
    return getattr(torvo, name)


# --- signatures and documentation ------------------------------------------------------------


@pytest.mark.parametrize("name", ALL_FUNCTIONS)
def test_signature_and_keywords(name):
    second = SECOND_ARGUMENT[name]
    assert fn(name).__text_signature__ == f"(y_true, {second})"
    assert list(inspect.signature(fn(name)).parameters) == ["y_true", second]
    args = {"y_true": [0, 1], second: [[0.4, 0.6], [0.3, 0.7]] if name == "logloss_score" else [0, 1]}
    assert isinstance(fn(name)(**args), float)
    with pytest.raises(TypeError):
        fn(name)([0, 1])


@pytest.mark.parametrize(
    "name, beginning",
    [
        ("auc_roc_score", "AUC-ROC score. Accepts y_proba as either:"),
        ("brier_score", "Brier score."),
        ("mape_score", "Mean Absolute Percentage Error (lower is better)."),
        ("logloss_score", "Logarithmic loss (lower is better) from per-class probabilities"),
    ],
)
def test_documented_functions(name, beginning):
    assert fn(name).__doc__.startswith(beginning)


@pytest.mark.parametrize("name", sorted(set(ALL_FUNCTIONS) - {"auc_roc_score", "brier_score", "mape_score", "logloss_score"}))
def test_undocumented_functions_have_only_a_signature(name):
    assert fn(name).__doc__ is None


# --- values against hand-checked numbers --------------------------------------------------------


@pytest.mark.parametrize(
    "name, expected",
    [
        ("accuracy_score", math.nan),
        ("rmse_score", math.nan),
        ("mae_score", math.nan),
        ("mape_score", math.nan),
        ("r2_score", 0.0),
        ("f1_score", 0.0),
        ("precision_score", 0.0),
        ("recall_score", 0.0),
        ("balanced_accuracy_score", 0.0),
        ("mcc_score", 0.0),
        ("cohens_kappa_score", 1.0),
        ("auc_roc_score", 0.5),
        ("brier_score", math.nan),
        ("logloss_score", math.nan),
    ],
)
def test_empty_inputs(name, expected):
    value = fn(name)([], [])
    if math.isnan(expected):
        assert math.isnan(value)
    else:
        assert value == expected


@pytest.mark.parametrize(
    "name, expected",
    [
        ("precision_score", 0.5),  # class 1 never occurs; class 2 counts with precision 0
        ("recall_score", 0.25),
        ("f1_score", 0.3333333333333333),
        ("balanced_accuracy_score", 0.5),  # only class 0 is a true class
        ("accuracy_score", 0.5),
    ],
)
def test_macro_averages_count_only_occurring_classes(name, expected):
    assert fn(name)([0, 0], [0, 2]) == expected


@pytest.mark.parametrize("y", [[1, 1, 1], [0], [3, 3]])
def test_kappa_and_mcc_on_a_constant_prediction(y):
    assert torvo.cohens_kappa_score(y, y) == 1.0
    assert torvo.mcc_score(y, y) == 0.0


def test_kappa_and_mcc_hand_checked():
    # Confusion [[2, 1], [0, 1]]: p_o = 3/4, p_e = (3*2 + 1*2)/16 = 1/2.
    assert torvo.cohens_kappa_score([0, 0, 0, 1], [0, 0, 1, 1]) == pytest.approx(0.5)
    # MCC = (3*4 - (3*2 + 1*2)) / sqrt((16 - 8) * (16 - 10)).
    assert torvo.mcc_score([0, 0, 0, 1], [0, 0, 1, 1]) == pytest.approx(4 / math.sqrt(48))


@pytest.mark.parametrize(
    "name, y_true, y_pred, expected",
    [
        ("r2_score", [2.0, 2.0, 2.0], [1.0, 5.0, -3.0], 0.0),  # constant truth
        ("r2_score", [1.0, 2.0, 3.0], [1.0, 2.0, 4.0], 0.5),
        ("mape_score", [0.0, 2.0], [1.0, 3.0], 0.25),  # the zero row adds 0 but counts
        ("mae_score", [1.0, 2.0], [2.0, 4.0], 1.5),
        ("rmse_score", [0.0, 0.0], [3.0, 4.0], math.sqrt(12.5)),
        ("accuracy_score", [0, 1], [0.0, 1.0], 1.0),
    ],
)
def test_hand_checked_values(name, y_true, y_pred, expected):
    assert fn(name)(y_true, y_pred) == expected


@pytest.mark.parametrize(
    "y_true, y_proba, expected",
    [
        ([0], [[0.0, 1.0]], 34.538776394910684),  # clamped from below
        ([0], [[math.nan, 1.0]], 34.538776394910684),
        ([1], [[0.0, 1.0]], 9.992007221626415e-16),  # clamped from above
        ([0, 1], [[0.5, 0.5], [0.2, 0.8]], (-math.log(0.5) - math.log(0.8)) / 2),
        ([2, 0], [[0.1, 0.2, 0.7], [0.9]], (-math.log(0.7) - math.log(0.9)) / 2),  # ragged rows
    ],
)
def test_logloss_values(y_true, y_proba, expected):
    assert torvo.logloss_score(y_true, y_proba) == expected


@pytest.mark.parametrize(
    "y_true, y_proba, expected",
    [
        ([0, 1, 1], [0.2, 0.6, 0.9], 0.14),  # 1-D: each p is the row [1 - p, p]
        ([1], [[0.3, 0.7]], 0.18000000000000002),
        ([1], [[0.3]], 0.09),  # the true class lies beyond the row: only the lone entry counts
        ([0, 2], [[1.0], [0.1, 0.2, 0.7]], (0.01 + 0.04 + 0.09000000000000002) / 2),
    ],
)
def test_brier_values(y_true, y_proba, expected):
    assert torvo.brier_score(y_true, y_proba) == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize(
    "y_true, y_proba, expected",
    [
        ([0, 1, 1], [0.2, 0.6, 0.9], 1.0),
        ([1, 1, 0, 0], [0.9, 0.8, 0.8, 0.1], 0.875),  # tie run earns half credit
        ([0, 1, 0, 1], [0.3, 0.3, 0.3, 0.3], 0.5),
        ([0, 1], [0.1, np.nextafter(0.1, 1.0)], 0.5),  # closer than epsilon: one threshold
        ([0, 0, 0], [0.1, 0.2, 0.3], 0.5),  # no class counted
        # Labels 1 and 2 only: three classes one-vs-rest, class 0 skipped; perfect ranking.
        ([1, 2, 2], [[0.1, 0.8, 0.1], [0.1, 0.2, 0.7], [0.0, 0.1, 0.9]], 1.0),
        # Four classes, ties inside the per-class rankings: the unweighted one-vs-rest mean.
        ([0, 1, 2, 1], [[0.8, 0.1, 0.1], [0.1, 0.3, 0.6], [0.1, 0.3, 0.6], [0.2, 0.6, 0.2]], None),
    ],
)
def test_auc_values(y_true, y_proba, expected):
    value = torvo.auc_roc_score(y_true, y_proba)
    if expected is None:
        from sklearn.metrics import roc_auc_score

        expected = roc_auc_score(y_true, y_proba, multi_class="ovr", average="macro")
    assert value == pytest.approx(expected, rel=1e-15)


# --- values against scikit-learn ----------------------------------------------------------------


def _classification_data(seed, n=400, k=3):
    rng = np.random.default_rng(seed)
    y_true = rng.integers(0, k, n)
    y_pred = np.where(rng.random(n) < 0.6, y_true, rng.integers(0, k, n))
    proba = rng.random((n, k)) + np.eye(k)[y_true] * rng.random((n, 1))
    proba /= proba.sum(axis=1, keepdims=True)
    return y_true, y_pred, proba


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("k", [2, 4])
def test_label_functions_match_scikit_learn(seed, k):
    m = pytest.importorskip("sklearn.metrics")
    y_true, y_pred, _ = _classification_data(seed, k=k)
    y_pred[:3] = k  # a predicted class that is never true
    pairs = [
        ("accuracy_score", m.accuracy_score(y_true, y_pred)),
        ("f1_score", m.f1_score(y_true, y_pred, average="macro", zero_division=0)),
        ("precision_score", m.precision_score(y_true, y_pred, average="macro", zero_division=0)),
        ("recall_score", m.recall_score(y_true, y_pred, average="macro", zero_division=0)),
        ("cohens_kappa_score", m.cohen_kappa_score(y_true, y_pred)),
        ("mcc_score", m.matthews_corrcoef(y_true, y_pred)),
    ]
    for name, expected in pairs:
        assert fn(name)(y_true, y_pred) == pytest.approx(expected, rel=1e-12, abs=1e-15), name
    with pytest.warns(UserWarning):
        expected = m.balanced_accuracy_score(y_true, y_pred)
    assert torvo.balanced_accuracy_score(y_true, y_pred) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("k", [2, 3, 5])
def test_probability_functions_match_scikit_learn(k):
    m = pytest.importorskip("sklearn.metrics")
    y_true, _, proba = _classification_data(7, k=k)
    auc = m.roc_auc_score(y_true, proba[:, 1]) if k == 2 else m.roc_auc_score(y_true, proba, multi_class="ovr")
    assert torvo.auc_roc_score(y_true, proba) == pytest.approx(auc, rel=1e-12)
    assert torvo.logloss_score(y_true, proba) == pytest.approx(m.log_loss(y_true, proba), rel=1e-12)
    onehot = np.eye(k)[y_true]
    assert torvo.brier_score(y_true, proba) == pytest.approx(((proba - onehot) ** 2).sum(axis=1).mean(), rel=1e-12)


def test_regression_functions_match_scikit_learn():
    m = pytest.importorskip("sklearn.metrics")
    rng = np.random.default_rng(3)
    y_true = rng.normal(5, 2, 500)
    y_pred = y_true + rng.normal(0, 1, 500)
    assert torvo.mae_score(y_true, y_pred) == pytest.approx(m.mean_absolute_error(y_true, y_pred), rel=1e-12)
    assert torvo.rmse_score(y_true, y_pred) == pytest.approx(math.sqrt(m.mean_squared_error(y_true, y_pred)), rel=1e-12)
    assert torvo.r2_score(y_true, y_pred) == pytest.approx(m.r2_score(y_true, y_pred), rel=1e-12)
    assert torvo.mape_score(y_true, y_pred) == pytest.approx(
        m.mean_absolute_percentage_error(y_true, y_pred), rel=1e-12
    )


# --- conversion rules -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "y_true",
    [
        [0.0, 1.0],
        np.array([0.0, 1.0]),
        np.array([False, True]),
        (0, 1.0),
        "01",
        None,
        5,
        np.array([[0], [1]]),
    ],
    ids=["float-list", "float-array", "bool-array", "mixed-tuple", "text", "none", "scalar", "2d-array"],
)
@pytest.mark.parametrize("name", ["accuracy_score", "f1_score", "auc_roc_score", "brier_score"])
def test_y_true_must_be_integers(name, y_true):
    with pytest.raises(TypeError, match="y_true"):
        fn(name)(y_true, [1, 0])


@pytest.mark.parametrize("name", ["accuracy_score", "mcc_score", "auc_roc_score", "logloss_score"])
def test_negative_y_true_is_an_overflow_whatever_its_container(name):
    second = [[0.5, 0.5]] * 2 if name == "logloss_score" else [0, 1]
    for y_true in ([0, -1], np.array([0, -1]), np.array([0, -1], dtype=np.int8)):
        with pytest.raises(OverflowError):
            fn(name)(y_true, second)


@pytest.mark.parametrize(
    "y_true",
    [
        [0, 1, 2, 1],
        (0, 1, 2, 1),
        np.array([0, 1, 2, 1]),
        np.array([0, 1, 2, 1], dtype=np.uint8),
        np.array([0, 1, 2, 1], dtype=np.int32),
        np.array([9, 0, 9, 1, 9, 2, 9, 1])[1::2],  # strided view
        np.array([0, 1, 2, 1], dtype=object),
    ],
)
def test_y_true_containers_give_the_same_value(y_true):
    y_pred = np.array([0.0, 2.0, 2.0, 1.0])
    proba = np.array([[0.6, 0.3, 0.1], [0.2, 0.2, 0.6], [0.1, 0.1, 0.8], [0.3, 0.4, 0.3]])
    assert torvo.f1_score(y_true, y_pred) == torvo.f1_score([0, 1, 2, 1], [0, 2, 2, 1])
    assert torvo.auc_roc_score(y_true, proba) == torvo.auc_roc_score([0, 1, 2, 1], proba.tolist())
    assert torvo.logloss_score(y_true, proba) == torvo.logloss_score([0, 1, 2, 1], proba.tolist())
    assert torvo.logloss_score(y_true, np.asfortranarray(proba)) == torvo.logloss_score(y_true, proba)


@pytest.mark.parametrize(
    "y_pred, shown",
    [([0, 1.5], "1.5"), ([0, -1.0], "-1"), ([math.nan, 1], "NaN"), ([0, math.inf], "inf"), ([-math.inf, 0], "-inf")],
)
@pytest.mark.parametrize("name", LABEL_FUNCTIONS)
def test_y_pred_must_hold_class_labels(name, y_pred, shown):
    with pytest.raises(ValueError) as info:
        fn(name)([0, 1], y_pred)
    assert str(info.value) == f"y_pred must contain non-negative integer class labels, got {shown}"


@pytest.mark.parametrize(
    "y_pred",
    [
        [0, 2, 2, 1],
        np.array([0, 2, 2, 1]),
        np.array([0, 2, 2, 1], dtype=">i8"),
        np.array([0.0, 2.0, 2.0, 1.0], dtype=np.float32),
        np.array([0.0, 9.0, 2.0, 9.0, 2.0, 9.0, 1.0])[::2],
        np.array([False, True, True, True]).astype(np.int64) * np.array([0, 2, 2, 1]),
    ],
)
def test_y_pred_containers_give_the_same_value(y_pred):
    y_true = np.array([0, 1, 2, 1], dtype=">i8")
    assert torvo.mcc_score(y_true, y_pred) == torvo.mcc_score([0, 1, 2, 1], [0.0, 2.0, 2.0, 1.0])


@pytest.mark.parametrize("y_pred", [[0, -3], np.array([0, -3]), np.array([0.0, -3.0])])
def test_integer_and_float_predictions_are_refused_alike(y_pred):
    with pytest.raises(ValueError, match=r"^y_pred must contain non-negative integer class labels, got -3$"):
        torvo.accuracy_score([0, 1], y_pred)


def test_regression_arrays_in_any_layout():
    base = np.array([1.0, 9.0, 2.0, 9.0, 4.0])
    strided, swapped = base[::2], np.array([1.0, 2.0, 4.0], dtype=">f8")
    expected = torvo.mae_score([1.0, 2.0, 4.0], [0.0, 0.0, 0.0])
    assert torvo.mae_score(strided, np.zeros(3)) == expected
    assert torvo.mae_score(swapped, np.zeros(3, dtype=np.float32)) == expected


def test_negative_zero_prediction_is_label_zero():
    assert torvo.accuracy_score([0, 1], [-0.0, 1.0]) == 1.0
    assert torvo.f1_score([0, 1], np.array([-0.0, 1.0])) == 1.0


def test_label_beyond_every_class_table_is_refused():
    with pytest.raises(ValueError) as info:
        torvo.f1_score([0, 1], [0, 1e7])
    assert str(info.value) == "y_pred[1] = 10000000 exceeds the largest supported class label 65535"
    with pytest.raises(ValueError, match=r"^y_true\[0\] = 1000000 exceeds"):
        torvo.mcc_score([10**6], [0])
    # Accuracy needs no table: a huge label just does not match.
    assert torvo.accuracy_score([0, 1], [0, 1e30]) == 0.5


@pytest.mark.parametrize("name", LABEL_FUNCTIONS + REGRESSION_FUNCTIONS)
def test_length_mismatch_names_y_pred(name):
    with pytest.raises(ValueError) as info:
        fn(name)([1], [1.0, 2.0])
    assert str(info.value) == "length mismatch: y_true has 1 elements but y_pred has 2"


@pytest.mark.parametrize("name", PROBA_FUNCTIONS + ["logloss_score"])
def test_length_mismatch_names_y_proba(name):
    with pytest.raises(ValueError) as info:
        fn(name)([0, 1, 1], [[0.5, 0.5], [0.2, 0.8]])
    assert str(info.value) == "length mismatch: y_true has 3 elements but y_proba has 2"


def test_mismatch_comes_before_label_check():
    with pytest.raises(ValueError, match="length mismatch"):
        torvo.f1_score([0, 1, 2], [0, 1.5])


@pytest.mark.parametrize("name", REGRESSION_FUNCTIONS)
def test_regression_arguments_are_numbers(name):
    assert not math.isnan(fn(name)(np.array([1, 2, 3]), [1.5, 2.0, 2.5]))  # integers convert
    with pytest.raises(TypeError, match="y_true"):
        fn(name)("abc", [1.0, 2.0, 3.0])
    with pytest.raises(TypeError, match="y_pred"):
        fn(name)([1.0], ["a"])


@pytest.mark.parametrize("name", PROBA_FUNCTIONS)
@pytest.mark.parametrize("y_proba", ["ab", 0.5, [["a"]], [None], {"a": 1}])
def test_y_proba_neither_one_nor_two_dimensional(name, y_proba):
    with pytest.raises(ValueError) as info:
        fn(name)([0], y_proba)
    assert "1-D" in str(info.value) and "2-D" in str(info.value)


@pytest.mark.parametrize("name", PROBA_FUNCTIONS)
def test_empty_probability_row(name):
    with pytest.raises(ValueError) as info:
        fn(name)([0, 1], [[0.5, 0.5], []])
    assert str(info.value) == "y_proba contains an empty row"


def test_logloss_true_label_outside_its_row():
    with pytest.raises(ValueError) as info:
        torvo.logloss_score([2], [[0.5, 0.5]])
    assert str(info.value) == "y_true[0] = 2 but y_proba rows only cover 2 classes"
    with pytest.raises(ValueError) as info:
        torvo.logloss_score([0, 1, 3], [[1.0], [0.5], [0.2, 0.8]])
    assert str(info.value) == "y_true[1] = 1 but y_proba rows only cover 1 classes"


@pytest.mark.parametrize("y_proba", [[0.4], np.array([0.4]), 0.4, "ab"])
def test_logloss_refuses_the_one_dimensional_form(y_proba):
    with pytest.raises(TypeError, match="y_proba"):
        torvo.logloss_score([0], y_proba)


@pytest.mark.parametrize(
    "y_true, y_proba, message",
    [
        # 1-D probabilities give two-entry rows: a third class cannot be read.
        ([0, 2], [0.3, 0.4], "y_true[1] = 2 but y_proba rows only cover 2 classes"),
        # Row 0 holds its own label but not every class of y_true.
        ([0, 2], [[0.5, 0.5], [0.1, 0.1, 0.8]], "y_proba[0] has 2 entries but y_true has class labels up to 2"),
        ([1, 0], [[0.5], [0.5, 0.5]], "y_true[0] = 1 but y_proba rows only cover 1 classes"),
    ],
)
def test_auc_refuses_rows_too_short_for_the_classes(y_true, y_proba, message):
    with pytest.raises(ValueError) as info:
        torvo.auc_roc_score(y_true, y_proba)
    assert str(info.value) == message


def test_inputs_are_not_modified():
    y_true = np.array([0, 1, 1, 0])
    proba = np.array([0.1, 0.9, 0.8, 0.3])
    before = proba.copy()
    torvo.auc_roc_score(y_true, proba)
    torvo.brier_score(y_true, proba)
    np.testing.assert_array_equal(proba, before)
