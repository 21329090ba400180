"""XGBoost from Python: hand-checked small fits, the fit options (categories, eval set, early
stopping, weights), the class surface (signatures, docstrings, parameters) and its refusals."""

import inspect
import math
import re

import numpy as np
import pytest

import torvo
from torvo import XGBoost
from member_texts import EVAL_FLOATS_FOR_INTEGERS, EVAL_INTEGERS_FOR_FLOATS


def column(*values):
    return np.array(values, dtype=np.float64).reshape(-1, 1)


X4 = column(1, 2, 3, 4)
Y4 = np.array([0.0, 0.0, 10.0, 10.0])


def regression_data(n=200, p=4, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    return x, x[:, 0] * 3 + np.sin(x[:, 1]) + rng.normal(scale=0.1, size=n)


# --- hand-checked fits -----------------------------------------------------------------------

def test_one_split_midpoint_threshold_and_leaves():
    # base 5; gradients 5, 5, -5, -5 split at 2.5; leaves -10/3 and 10/3 (lambda 1)
    m = XGBoost(n_estimators=1, max_depth=1, learning_rate=1.0)
    assert m.fit(X4, Y4) is None
    pred = m.predict(column(1, 2.4999, 2.5, 4, np.nan))
    assert pred.tolist() == [5 - 10 / 3, 5 - 10 / 3, 5 + 10 / 3, 5 + 10 / 3, 5 + 10 / 3]
    assert m.feature_importances_ == [("x0", 1.0)]


@pytest.mark.parametrize("kwargs, right", [
    ({"lambda_": 0.0}, 5 + 10 / 2),
    ({"alpha": 2.0}, 5 + 8 / 3),
    ({"gamma": 40.0}, 5.0),
])
def test_regularisation(kwargs, right):
    m = XGBoost(n_estimators=1, max_depth=1, learning_rate=1.0, **kwargs)
    m.fit(X4, Y4)
    assert m.predict(column(4)).tolist() == [right]


def test_no_trees_predicts_the_base_and_poisson_exponentiates():
    y = np.array([1.0, 2.0, 3.0, 6.0])
    m = XGBoost(n_estimators=0)
    m.fit(X4, y)
    assert m.predict(X4).tolist() == [3.0] * 4
    assert m.feature_importances_ is None
    p = XGBoost(n_estimators=0, objective="poisson")
    p.fit(X4, y)
    assert p.predict(X4).tolist() == [math.exp(math.log(3.0))] * 4
    p = XGBoost(n_estimators=50, objective="poisson")
    p.fit(X4, y)
    assert np.all(p.predict(X4) > 0) and p.predict(column(4))[0] > 4.0


def test_huber_with_delta_zero_never_moves():
    m = XGBoost(n_estimators=5, objective="huber", huber_delta=0.0)
    m.fit(X4, Y4)
    assert m.predict(X4).tolist() == [5.0] * 4


def test_monotone_constraints_hold_on_a_grid():
    x, y = regression_data()
    grid = np.tile(np.median(x, axis=0), (200, 1))
    grid[:, 1] = np.linspace(-4, 4, 200)
    for sign in (1, -1):
        m = XGBoost(n_estimators=30, monotone_constraints=[0, sign, 0, 0])
        m.fit(x, y)
        steps = np.diff(m.predict(grid)) * sign
        assert np.all(steps >= 0)


def test_categorical_columns_and_unseen_codes():
    x = column(0, 1, 2, 0, 1, 2)
    y = np.array([0.0, 10, 0, 0, 10, 0])
    m = XGBoost(n_estimators=1, max_depth=1, learning_rate=1.0)
    m.fit(x, y, cat_features=[0])
    pred = m.predict(column(0, 1, 2, 1, 7))
    assert pred[1] == pred[3] and pred[1] > pred[0]
    assert pred[4] == pred[0] == pred[2]
    with pytest.raises(ValueError, match="^invalid parameter: categorical feature 0 has non-integer or negative code "
                                         "1.9 at row 3$"):
        m.predict(column(0, 1, 2, 1.9, 7))


def test_nan_in_x_trains_and_routes():
    x, y = regression_data()
    x[::7, 0] = np.nan
    m = XGBoost(n_estimators=20)
    m.fit(x, y)
    assert np.all(np.isfinite(m.predict(x)))


# --- fit options -----------------------------------------------------------------------------

def test_early_stopping_on_eval_set_and_training_loss():
    y = np.full(4, 3.0)
    m = XGBoost(n_estimators=10**15)
    m.fit(X4, y, early_stopping_rounds=2)
    m.fit(X4, y, eval_set=(column(1.5), np.array([3.0])), early_stopping_rounds=2)
    # early_stopping_rounds 0 trains exactly as without it
    x, y = regression_data()
    a, b = XGBoost(n_estimators=10), XGBoost(n_estimators=10)
    a.fit(x, y, early_stopping_rounds=0)
    b.fit(x, y)
    assert a.predict(x).tolist() == b.predict(x).tolist()


def test_early_stopping_cuts_to_the_best_round():
    x, y = regression_data(400)
    full = XGBoost(n_estimators=200, learning_rate=0.5, max_depth=8)
    full.fit(x[:200], y[:200])
    stopped = XGBoost(n_estimators=200, learning_rate=0.5, max_depth=8)
    stopped.fit(x[:200], y[:200], eval_set=(x[200:], y[200:]), early_stopping_rounds=3)
    assert not np.array_equal(full.predict(x), stopped.predict(x))


def test_weights_enter_the_base_score():
    m = XGBoost(n_estimators=0)
    m.fit(X4, Y4, sample_weight=[1.0, 1.0, 1.0, 3.0])
    assert m.predict(column(1)).tolist() == [40.0 / 6.0]


def test_same_seed_same_predictions_with_sampling():
    x, y = regression_data()
    preds = []
    for _ in range(2):
        m = XGBoost(n_estimators=15, subsample=0.6, colsample_bytree=0.5, seed=9)
        m.fit(x, y)
        preds.append(m.predict(x).tolist())
    assert preds[0] == preds[1]
    other = XGBoost(n_estimators=15, subsample=0.6, colsample_bytree=0.5, seed=10)
    other.fit(x, y)
    assert other.predict(x).tolist() != preds[0]


# --- refusals --------------------------------------------------------------------------------

def test_eval_set_and_constraint_refusals():
    x, y = regression_data(20)
    yi = (y > 0).astype(np.int64)
    m = XGBoost(n_estimators=2)
    with pytest.raises(ValueError, match=f"^invalid parameter: {re.escape(EVAL_INTEGERS_FOR_FLOATS)}$"):
        m.fit(x, y, eval_set=(x, yi))  # refused with early stopping off too
    with pytest.raises(ValueError, match=f"^invalid parameter: {re.escape(EVAL_FLOATS_FOR_INTEGERS)}$"):
        m.fit(x, yi, eval_set=(x, y))
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 4, got 3$"):
        m.fit(x, y, eval_set=(x[:, :3], y))
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 20, got 19$"):
        m.fit(x, y, eval_set=(x, y[:19]))
    with pytest.raises(ValueError, match=r"^invalid parameter: eval_set has no rows; early stopping needs at least one$"):
        m.fit(x, y, eval_set=(x[:0], y[:0]), early_stopping_rounds=1)
    m.fit(x, y, eval_set=(x[:0], y[:0]))
    bad = XGBoost(monotone_constraints=[1, 0, 2, 0])
    with pytest.raises(ValueError, match=r"^invalid parameter: monotone constraints must be -1, 0, or \+1$"):
        bad.fit(x, y)
    short = XGBoost(monotone_constraints=[1, 0, 0])
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 4, got 3$"):
        short.fit(x, y)
    huber = XGBoost(objective="huber", huber_delta=-1.0)
    with pytest.raises(ValueError, match=r"^invalid parameter: huber_delta must be at least 0, got -1$"):
        huber.fit(x, y)
    huber.set_params(huber_delta=float("nan"))
    with pytest.raises(ValueError, match=r"^invalid parameter: huber_delta must be at least 0, got NaN$"):
        huber.fit(x, y)


def test_failed_fit_keeps_the_previous_model():
    x, y = regression_data(20)
    m = XGBoost(n_estimators=3)
    m.fit(x, y)
    before = m.predict(x).tolist()
    with pytest.raises(ValueError):
        m.fit(x, y, eval_set=(x, (y > 0).astype(np.int64)))
    assert m.predict(x).tolist() == before


@pytest.mark.parametrize("kwargs, error, text", [
    ({"eval_set": [np.zeros((2, 1)), np.zeros(2)]}, TypeError, "argument 'eval_set'"),
    ({"eval_set": (np.zeros((2, 1)),)}, ValueError, "length"),
    ({"eval_set": (np.zeros((2, 1), dtype=np.float32), np.zeros(2))}, TypeError, "argument 'eval_set'"),
    ({"cat_features": [-1]}, OverflowError, None),
    ({"cat_features": "0"}, TypeError, "argument 'cat_features'"),
    ({"early_stopping_rounds": -1}, OverflowError, None),
    ({"early_stopping_rounds": 1.5}, TypeError, "argument 'early_stopping_rounds'"),
    ({"sample_weight": "w"}, TypeError, "argument 'sample_weight'"),
])
def test_fit_argument_conversions(kwargs, error, text):
    with pytest.raises(error, match=text):
        XGBoost().fit(X4, Y4, **kwargs)


def test_argument_conversion_precedes_the_borrow_and_x():
    with pytest.raises(TypeError, match="argument 'x'"):
        XGBoost().fit([[1.0]], Y4, eval_set=[1, 2])


# --- the class ---------------------------------------------------------------------------------

def test_signatures_and_docstrings():
    assert XGBoost.__doc__ is None
    assert str(inspect.signature(XGBoost)) == (
        "(n_estimators=100, max_depth=6, learning_rate=0.3, lambda_=1.0, alpha=0.0, gamma=0.0, subsample=1.0, "
        "colsample_bytree=1.0, seed=42, monotone_constraints=None, objective=Ellipsis, huber_delta=1.0)")
    assert XGBoost.fit.__text_signature__ == (
        "($self, x, y, cat_features=None, eval_set=None, early_stopping_rounds=None, sample_weight=None)")
    assert XGBoost.fit.__doc__ == (
        "`cat_features`: column indices to treat as categorical (native Fisher\n"
        "splits instead of numeric thresholds). `eval_set`: `(x_val, y_val)`\n"
        "held out for `early_stopping_rounds` to monitor; without it, early\n"
        "stopping watches training loss, which rarely plateaus under boosting.")
    assert XGBoost.load.__text_signature__ == "(path, is_classif=False)"
    assert XGBoost.load.__doc__.splitlines() == [
        "Load a previously saved model from a JSON file. `is_classif`",
        "must match how the model was originally trained -- the saved",
        "file carries no such flag of its own. Hyperparameters reset",
        "to the CONSTRUCTOR defaults (the file doesn't store them): a",
        "refit behaves like a fresh default-constructed learner, not",
        "like the (unknown) original configuration -- call",
        "`set_params` first to restore yours.",
    ]


def test_get_params_order_and_defaults():
    assert list(XGBoost().get_params().items()) == [
        ("n_estimators", 100), ("max_depth", 6), ("learning_rate", 0.3), ("lambda_", 1.0), ("alpha", 0.0),
        ("gamma", 0.0), ("subsample", 1.0), ("colsample_bytree", 1.0), ("seed", 42),
        ("monotone_constraints", None), ("objective", "squared_error"), ("huber_delta", 1.0)]
    m = XGBoost(monotone_constraints=np.array([1, 0, -1]), huber_delta=5.0)
    assert m.get_params()["monotone_constraints"] == [1, 0, -1]
    assert m.get_params()["huber_delta"] == 5.0


def test_objective_checked_at_construction_and_set_params():
    for name in ["Huber", "squared", "", "poisson "]:
        with pytest.raises(ValueError, match=r"^unknown objective '.*'; expected one of: squared_error, huber, "
                                             r"poisson$"):
            XGBoost(objective=name)
    m = XGBoost()
    with pytest.raises(ValueError, match="unknown objective 'l1'"):
        m.set_params(n_estimators=50, objective="l1", seed=7)
    assert m.get_params()["n_estimators"] == 50
    assert m.get_params()["objective"] == "squared_error"
    assert m.get_params()["seed"] == 42
    m.set_params(objective="huber", monotone_constraints=[1])
    m.set_params(monotone_constraints=None)
    assert m.get_params()["objective"] == "huber" and m.get_params()["monotone_constraints"] is None
    with pytest.raises(ValueError, match=r"^invalid parameter 'max_bins' for this estimator$"):
        m.set_params(max_bins=3)


@pytest.mark.parametrize("value, error", [
    ([200], OverflowError), ([-129], OverflowError), ("1", TypeError), ([1.5], TypeError)])
def test_constraint_conversion(value, error):
    with pytest.raises(error):
        XGBoost(monotone_constraints=value)
    assert XGBoost(monotone_constraints=[127, -128]).get_params()["monotone_constraints"] == [127, -128]


def test_properties_all_true():
    m = XGBoost()
    assert list(m.properties.values()) == [True] * 8
    assert m.supports_classification and m.supports_regression and m.supports_sample_weight


def test_empty_x_and_column_count():
    m = XGBoost(n_estimators=2)
    with pytest.raises(RuntimeError, match="^empty dataset$"):
        m.fit(np.empty((0, 2)), np.empty(0))
    m.fit(X4, Y4)
    assert m.predict(np.empty((0, 1))).shape == (0,)
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 1, got 2$"):
        m.predict(np.zeros((3, 2)))


def test_not_fitted():
    m = XGBoost()
    for call in (lambda: m.predict(X4), lambda: m.feature_importances_):
        with pytest.raises(RuntimeError, match=r"^Model not fitted\. Call fit\(\) first\.$"):
            call()


# --- the histogram road (more sampled rows than bins) --------------------------------------------

THREADS_CHILD = r"""
import os, sys, numpy as np, torvo
if sys.argv[1] == "one":
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
rng = np.random.default_rng(3)
x = rng.normal(size=(3000, 8)); x[::11, 2] = np.nan
x[:, 5] = rng.integers(0, 40, size=3000)
y = x[:, 0] * 2 + np.nan_to_num(x[:, 2]) + (x[:, 5] % 3) + rng.normal(size=3000)
m = torvo.XGBoost(n_estimators=15, subsample=0.8, colsample_bytree=0.8, seed=4)
m.fit(x, y, cat_features=[5])
yc = (y > 1).astype(np.int64)
c = torvo.XGBoost(n_estimators=5, seed=4)
c.fit(x, yc)
sys.stdout.write(m.predict(x).tobytes().hex() + c.predict_proba(x).tobytes().hex())
"""


def test_one_thread_and_all_threads_give_identical_bytes():
    import subprocess
    import sys
    out = {mode: subprocess.run([sys.executable, "-c", THREADS_CHILD, mode], capture_output=True, text=True,
                                check=True).stdout for mode in ("one", "all")}
    assert out["one"] and out["one"] == out["all"]


def exact_road_cases():
    rng = np.random.default_rng(11)
    x = np.round(rng.normal(size=(240, 6)), 1)  # ties in every column
    x[::5, 1] = np.nan
    x[::2, 2] = 0.0 * rng.choice([1.0, -1.0], size=120)  # 0.0 and -0.0 tie
    x[:, 3] = rng.integers(0, 5, size=240)
    y = x[:, 0] + np.nan_to_num(x[:, 1]) + (x[:, 3] == 2) + rng.normal(size=240) * 0.1
    w = rng.exponential(size=240)
    return {
        "ties_nan_signed_zeros": (dict(n_estimators=12, max_depth=7, seed=1), dict(x=x, y=y)),
        "weighted_categorical": (dict(n_estimators=12, max_depth=5, seed=1),
                                 dict(x=x, y=y, sample_weight=w, cat_features=[3])),
        "monotone_subsampled": (dict(n_estimators=12, max_depth=6, subsample=0.7, colsample_bytree=0.5, seed=4,
                                     monotone_constraints=[1, -1, 0, 0, 1, 0]), dict(x=x, y=y)),
        "three_classes": (dict(n_estimators=6, max_depth=6, seed=2), dict(x=x, y=np.digitize(y, [-0.5, 0.5]))),
        "few_rows": (dict(n_estimators=5, max_depth=12, lambda_=0.0, seed=3), dict(x=x[:9], y=y[:9])),
    }


# The saved files of these exact-road fits, as the node-by-node sort of each column gave them: equal
# values (0.0 with -0.0) and missing values are summed in row-list order.
EXACT_ROAD_DIGESTS = {
    "ties_nan_signed_zeros": "aa352ab5bb54cd29d4a0914c",
    "weighted_categorical": "9f06e22957b6513cc75d73ba",
    "monotone_subsampled": "3152294967df60d431f3cc03",
    "three_classes": "515c624d197519d57ff6c0b7",
    "few_rows": "fe81327655cce7be3d7775c9",
}


@pytest.mark.parametrize("name", list(EXACT_ROAD_DIGESTS))
def test_exact_road_gives_the_pinned_bytes(name, tmp_path):
    import hashlib
    kwargs, fit = exact_road_cases()[name]
    m = XGBoost(**kwargs)
    m.fit(**fit)
    m.save(str(tmp_path / "m.json"))
    assert hashlib.sha256((tmp_path / "m.json").read_bytes()).hexdigest()[:24] == EXACT_ROAD_DIGESTS[name]


def test_unbounded_depth_on_the_histogram_road():
    x, y = regression_data(600)
    m = XGBoost(n_estimators=3, max_depth=2**64 - 1)
    m.fit(x, y)
    assert np.all(np.isfinite(m.predict(x)))


def test_many_categories_train_as_they_predict():
    # 300 categories share 254 bins; training rows must reach the leaves prediction sends them to, so
    # each leaf weight is -sum(g) / (count + 1) over the rows predicted with it.
    rng = np.random.default_rng(0)
    codes = rng.integers(0, 300, size=2000).astype(np.float64)
    y = np.where(codes >= 253, 50.0, codes % 7)
    m = XGBoost(n_estimators=1, max_depth=1, learning_rate=1.0)
    m.fit(codes.reshape(-1, 1), y, cat_features=[0])
    pred = m.predict(codes.reshape(-1, 1))
    base = y.mean()
    for leaf in np.unique(pred):
        rows = pred == leaf
        g = np.sum(base - y[rows])
        assert leaf - base == pytest.approx(-g / (rows.sum() + 1.0), rel=1e-9)


# --- the model file ------------------------------------------------------------------------------

def test_save_and_load_round_trip_with_defaults(tmp_path):
    x, y = regression_data()
    x[::5, 1] = np.nan
    x[:, 3] = np.arange(len(x)) % 6
    m = XGBoost(n_estimators=10, objective="poisson", seed=3)
    m.fit(x, np.abs(y), cat_features=[3])
    path = str(tmp_path / "m.json")
    m.save(path)
    loaded = XGBoost.load(path)
    assert loaded.get_params() == XGBoost().get_params()
    assert loaded.predict(x).tobytes() == m.predict(x).tobytes()
    assert loaded.feature_importances_ == m.feature_importances_
    again = str(tmp_path / "again.json")
    loaded.save(again)
    assert open(again).read() == open(path).read()
    assert loaded.conformal_predict(x[:50], np.abs(y[:50]), x[50:60])["predictions"].shape == (10,)
    assert loaded.shap_values(x[:20], np.abs(y[:20]))["values"].shape == (20, 4)


def test_classifier_round_trip_and_flag(tmp_path):
    x, y = regression_data()
    labels = (y > 0).astype(np.int64) + (y > 2)
    m = XGBoost(n_estimators=5)
    m.fit(x, labels)
    path = str(tmp_path / "c.json")
    m.save(path)
    loaded = XGBoost.load(path, is_classif=True)
    assert loaded.predict_proba(x).tobytes() == m.predict_proba(x).tobytes()
    assert len(loaded.permutation_importance(x, labels, metric="accuracy", n_repeats=2)) == 4


def test_load_refuses_another_kind(tmp_path):
    path = str(tmp_path / "gb.json")
    g = torvo.GradientBoosting(n_estimators=2)
    g.fit(X4, Y4)
    g.save(path)
    with pytest.raises(ValueError, match=f"^expected a 'XGBoost' model in {path}, found 'GradientBoosting'$"):
        XGBoost.load(path)


def test_save_refuses_a_minus_infinity_base_and_writes_nothing(tmp_path):
    m = XGBoost(n_estimators=1)
    m.fit(column(1, 2), np.array([0, 1]), sample_weight=[1.0, 0.0])
    assert m.predict_proba(column(1)).tolist() == [[1.0, 0.0]]
    path = tmp_path / "m.json"
    path.write_text("earlier")
    with pytest.raises(RuntimeError, match="initial"):
        m.save(str(path))
    assert path.read_text() == "earlier"


HOSTILE_CHILD = r"""
import sys, torvo
try:
    torvo.XGBoost.load(sys.argv[1])
except (RuntimeError, ValueError) as e:
    print(type(e).__name__, e)
"""

HOSTILE = {
    "feature past the names": ('{"Split": {"feature": 9, "threshold": 0, "nan_goes_left": false, '
                               '"left": {"Leaf": {"weight": 1}}, "right": {"Leaf": {"weight": 1}}}}', '"Regression"',
                               "[0]", "splits on feature 9"),
    "empty initial": ('{"Leaf": {"weight": 1}}', '"Regression"', "[]", "initial is empty"),
    "too few class scores": ('{"Leaf": {"weight": 1}}', '{"MultiClassif": {"n_classes": 3}}', "[0]", "initial has 1"),
    "no classes": ('{"Leaf": {"weight": 1}}', '{"MultiClassif": {"n_classes": 0}}', "[]", "n_classes"),
    "too many classes": ('{"Leaf": {"weight": 1}}', '{"MultiClassif": {"n_classes": 70000}}', "[0]", "n_classes"),
}


@pytest.mark.parametrize("case", list(HOSTILE))
def test_hostile_records_are_refused_in_a_subprocess(tmp_path, case):
    import subprocess
    import sys
    tree, mode, initial, message = HOSTILE[case]
    path = tmp_path / "h.json"
    path.write_text('{"format_version": 1, "model": {"model_type": "XGBoost", "trees": [%s], "initial": %s, '
                    '"learning_rate": 0.1, "mode": %s, "feature_names": ["a"], "feature_importances": [0]}}'
                    % (tree, initial, mode))
    out = subprocess.run([sys.executable, "-c", HOSTILE_CHILD, str(path)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("RuntimeError JSON error: invalid XGBoost record: ") and message in out.stdout


def test_early_stopping_seen_in_the_file(tmp_path):
    import json
    y = np.full(4, 3.0)
    stopped = XGBoost(n_estimators=6)
    stopped.fit(X4, y, early_stopping_rounds=2)
    full = XGBoost(n_estimators=6)
    full.fit(X4, y)
    for model, count in ((stopped, 1), (full, 6)):
        model.save(str(tmp_path / "m.json"))
        assert len(json.loads((tmp_path / "m.json").read_text())["model"]["trees"]) == count
