import inspect
import math
import threading

import numpy as np
import pytest

import torvo
from torvo import SplitConformal

CALIBRATION_FAILURE = (
    "calibration set is empty; conformal calibration needs at least ceil((n+1)(1-alpha)) <= n "
    "held-out samples for a finite interval"
)
NOT_CALIBRATED = "not calibrated. Call calibrate_from_predictions(cal_pred, cal_truth) first."


def calibrated(alpha, residuals):
    sc = SplitConformal(alpha)
    truth = [10.0 + i for i in range(len(residuals))]
    # Alternate the sign of the errors: only their absolute value counts.
    pred = [t + (r if i % 2 else -r) for i, (t, r) in enumerate(zip(truth, residuals))]
    sc.calibrate_from_predictions(pred, truth)
    return sc


class TestConstructor:
    @pytest.mark.parametrize("alpha", [0.5, 0.1, 1e-9, 0.999999])
    def test_accepts_open_interval(self, alpha):
        sc = SplitConformal(alpha)
        assert sc.alpha == alpha

    def test_default_alpha_and_keyword(self):
        assert SplitConformal().alpha == 0.1
        assert SplitConformal(alpha=0.25).alpha == 0.25
        assert SplitConformal(np.float32(0.5)).alpha == 0.5

    @pytest.mark.parametrize(
        "alpha, text",
        [(1, "1"), (1.0, "1"), (0, "0"), (1.5, "1.5"), (-0.2, "-0.2"), (float("nan"), "NaN"),
         (float("inf"), "inf"), (1e-30 - 1e-30, "0")],
    )
    def test_refuses_outside_open_interval(self, alpha, text):
        with pytest.raises(ValueError) as info:
            SplitConformal(alpha)
        assert str(info.value) == f"alpha must be in (0, 1), got {text}"

    @pytest.mark.parametrize("alpha", ["0.1", None, [0.1]])
    def test_refuses_non_float(self, alpha):
        with pytest.raises(TypeError, match="argument 'alpha'"):
            SplitConformal(alpha)

    def test_starts_uncalibrated(self):
        sc = SplitConformal(0.5)
        with pytest.raises(RuntimeError) as info:
            sc.interval_width
        assert str(info.value) == NOT_CALIBRATED
        with pytest.raises(RuntimeError) as info:
            sc.predict_interval([1.0])
        assert str(info.value) == NOT_CALIBRATED

    def test_read_only_attributes(self):
        sc = SplitConformal(0.5)
        with pytest.raises(AttributeError):
            sc.alpha = 0.2
        with pytest.raises(AttributeError):
            sc.interval_width = 1.0

    def test_signatures_and_doc(self):
        assert SplitConformal.__text_signature__ == "(alpha=0.1)"
        assert str(inspect.signature(SplitConformal)) == "(alpha=0.1)"
        assert SplitConformal.calibrate_from_predictions.__text_signature__ == "($self, cal_pred, cal_truth)"
        assert SplitConformal.predict_interval.__text_signature__ == "($self, test_pred)"
        doc = SplitConformal.__doc__
        assert "k = ceil((n + 1) * (1 - alpha))" in doc and "inf" in doc


class TestCalibration:
    @pytest.mark.parametrize(
        "alpha, residuals, expected",
        [
            # k = ceil(4.5) = 5 > 4: no finite width.
            (0.1, [1.0, 2.0, 3.0, 4.0], math.inf),
            # (1 - 0.1) * 10 is exactly 9.0: k = 9, the largest residual.
            (0.1, [9.0, 1.0, 8.0, 2.0, 7.0, 3.0, 6.0, 4.0, 5.0], 9.0),
            # k = ceil(10.45) = 11 > 10.
            (0.05, [float(i) for i in range(10)], math.inf),
            # k = ceil(8.8) = 9: the ninth smallest.
            (0.2, [float(i) for i in range(10, 0, -1)], 9.0),
            # Ties give the same q wherever they sit.
            (0.5, [2.0, 2.0, 1.0, 2.0, 3.0], 2.0),
            # A single pair with a large alpha: k = ceil(2 * 0.4) = 1.
            (0.6, [0.75], 0.75),
        ],
    )
    def test_rank_rule(self, alpha, residuals, expected):
        sc = calibrated(alpha, residuals)
        assert sc.interval_width == expected
        lower, upper = sc.predict_interval([1.0, -2.0])
        assert lower.dtype == np.float64 and upper.dtype == np.float64
        np.testing.assert_array_equal(lower, np.array([1.0, -2.0]) - expected)
        np.testing.assert_array_equal(upper, np.array([1.0, -2.0]) + expected)

    def test_residuals_are_absolute(self):
        sc = SplitConformal(0.5)
        sc.calibrate_from_predictions([0.0, 0.0, 0.0], [-3.0, 1.0, -2.0])
        assert sc.interval_width == 2.0  # k = ceil(2) = 2 of (1, 2, 3)

    @pytest.mark.parametrize(
        "alpha, residuals, expected",
        [
            # k = 2 of (1, 3, NaN): the numbers around a NaN are still ordered.
            (0.5, [3.0, math.nan, 1.0], 3.0),
            (0.6, [math.nan, 5.0, 2.0, 1.0], 2.0),
            # k = 10 of 10: the NaN, counted as the largest residual, is the width.
            (0.1, [1.0] * 4 + [math.nan] + [1.0] * 5, math.nan),
        ],
    )
    def test_nan_residual_counts_as_largest(self, alpha, residuals, expected):
        width = calibrated(alpha, residuals).interval_width
        assert width == expected or (math.isnan(expected) and math.isnan(width))

    def test_infinite_width_gives_unbounded_intervals(self):
        sc = calibrated(0.1, [1.0, 2.0])
        lower, upper = sc.predict_interval([0.0, 5.0])
        assert list(lower) == [-math.inf, -math.inf] and list(upper) == [math.inf, math.inf]

    def test_nan_prediction_gives_nan_bounds(self):
        sc = calibrated(0.5, [1.0, 2.0, 3.0])
        lower, upper = sc.predict_interval([float("nan")])
        assert math.isnan(lower[0]) and math.isnan(upper[0])

    def test_empty_prediction_list(self):
        sc = calibrated(0.5, [1.0, 2.0, 3.0])
        lower, upper = sc.predict_interval([])
        assert lower.shape == (0,) and upper.shape == (0,)

    @pytest.mark.parametrize(
        "kind", [list, tuple, np.array, lambda v: np.array(v, dtype=np.float32), lambda v: np.array(v, dtype=np.int64)]
    )
    def test_sequence_kinds(self, kind):
        sc = SplitConformal(0.5)
        sc.calibrate_from_predictions(kind([1, 2, 3]), kind([2, 4, 6]))
        assert sc.interval_width == 2.0
        lower, upper = sc.predict_interval(kind([1]))
        assert (lower[0], upper[0]) == (-1.0, 3.0)

    def test_recalibration_replaces_and_failure_keeps(self):
        sc = calibrated(0.5, [1.0, 2.0, 3.0])
        assert sc.interval_width == 2.0
        sc.calibrate_from_predictions([0.0, 0.0, 0.0], [5.0, 6.0, 7.0])
        assert sc.interval_width == 6.0
        with pytest.raises(ValueError):
            sc.calibrate_from_predictions([0.0], [1.0, 2.0])
        with pytest.raises(TypeError):
            sc.calibrate_from_predictions("abc", [1.0])
        assert sc.interval_width == 6.0

    @pytest.mark.parametrize(
        "pred, truth, message",
        [
            ([], [], CALIBRATION_FAILURE),
            ([], [1.0], CALIBRATION_FAILURE),
            ([1.0], [], CALIBRATION_FAILURE),
            ([1.0], [1.0, 2.0], "length mismatch: cal_pred has 1 elements but cal_truth has 2"),
            ([1.0, 2.0, 3.0], [1.0], "length mismatch: cal_pred has 3 elements but cal_truth has 1"),
        ],
    )
    def test_refusals(self, pred, truth, message):
        sc = SplitConformal(0.1)
        with pytest.raises(ValueError) as info:
            sc.calibrate_from_predictions(pred, truth)
        assert str(info.value) == message
        with pytest.raises(RuntimeError):
            sc.interval_width

    @pytest.mark.parametrize(
        "pred, truth, name",
        [("12", [1.0, 2.0], "cal_pred"), ([1.0, 2.0], "12", "cal_truth"), ([1.0, "a"], [1.0, 2.0], "cal_pred"),
         (None, [1.0], "cal_pred"), ([1.0], 3.0, "cal_truth")],
    )
    def test_conversion_errors_name_the_argument(self, pred, truth, name):
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            SplitConformal(0.1).calibrate_from_predictions(pred, truth)

    def test_predict_interval_conversion_error(self):
        sc = calibrated(0.5, [1.0, 2.0, 3.0])
        with pytest.raises(TypeError, match="argument 'test_pred'"):
            sc.predict_interval("1.0")

    def test_keywords(self):
        sc = SplitConformal(alpha=0.5)
        sc.calibrate_from_predictions(cal_pred=[1.0, 2.0, 3.0], cal_truth=[1.0, 2.0, 3.0])
        assert sc.interval_width == 0.0
        lower, upper = sc.predict_interval(test_pred=[4.0])
        assert lower[0] == upper[0] == 4.0

    def test_calibration_during_own_read_is_refused(self):
        sc = calibrated(0.5, [1.0, 2.0, 3.0])

        class Sneaky:
            def __len__(self):
                return 1

            def __getitem__(self, i):
                if i == 0:
                    sc.predict_interval([1.0])
                    return 1.0
                raise IndexError

        with pytest.raises(RuntimeError, match="Already mutably borrowed"):
            sc.calibrate_from_predictions(Sneaky(), [1.0])
        assert sc.interval_width == 2.0

    def test_coverage_on_exchangeable_data(self):
        rng = np.random.default_rng(0)
        hits = 0
        for _ in range(200):
            noise = rng.normal(size=40)
            sc = SplitConformal(0.2)
            sc.calibrate_from_predictions(np.zeros(39), noise[:39])
            lower, upper = sc.predict_interval([0.0])
            hits += lower[0] <= noise[39] <= upper[0]
        assert hits / 200 >= 0.7

    def test_threads_share_a_calibrated_object(self):
        sc = calibrated(0.5, [1.0, 2.0, 3.0])
        results = []

        def work():
            for _ in range(200):
                results.append(sc.predict_interval([0.0])[1][0])

        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert set(results) == {2.0}


def test_registered_in_module():
    assert "SplitConformal" in dir(torvo)
