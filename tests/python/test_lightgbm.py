"""LightGBM from Python: hand-checked small fits (thresholds, leaf budgets, depth limits, one-side
sampling), the fit options, the class surface and its refusals, classification, and the model file."""

import inspect
import json
import re
import subprocess
import sys

import numpy as np
import pytest

import torvo
from torvo import LightGBM
from member_texts import EVAL_FLOATS_FOR_INTEGERS, EVAL_INTEGERS_FOR_FLOATS


def column(*values):
    return np.array(values, dtype=np.float64).reshape(-1, 1)


X4 = column(1, 2, 3, 4)
Y4 = np.array([0.0, 0.0, 10.0, 10.0])


def regression_data(n=200, p=4, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    return x, x[:, 0] * 3 + np.sin(x[:, 1]) + rng.normal(scale=0.1, size=n)


def fitted(x, y, **kwargs):
    fit_kwargs = {k: kwargs.pop(k) for k in ("cat_features", "eval_set", "early_stopping_rounds", "sample_weight")
                  if k in kwargs}
    m = LightGBM(**kwargs)
    assert m.fit(x, y, **fit_kwargs) is None
    return m


def tree_count(m, tmp_path):
    m.save(str(tmp_path / "m.json"))
    return len(json.loads((tmp_path / "m.json").read_text())["model"]["trees"])


# --- hand-checked regression fits ------------------------------------------------------------

def test_threshold_is_the_bin_edge_and_nan_goes_right():
    # Edges 2, 3, 4, inf; the split keeps codes 0..1 (values below 3) left. Base 5, leaves -5 and 5.
    m = fitted(X4, Y4, n_estimators=1, num_leaves=2, learning_rate=1.0)
    assert m.predict(column(1, 2.9999, 3, 4, np.nan)).tolist() == [0.0, 0.0, 10.0, 10.0, 10.0]
    assert m.feature_importances_ == [("x0", 1.0)]


@pytest.mark.parametrize("kwargs, leaves", [
    ({"num_leaves": 0}, 1), ({"num_leaves": 1}, 1), ({"num_leaves": 2}, 2), ({"num_leaves": 5}, 5),
    ({"num_leaves": 31, "max_depth": 0}, 1), ({"num_leaves": 31, "max_depth": 1}, 2),
    ({"num_leaves": 31, "max_depth": 2}, 4), ({"num_leaves": 3, "max_depth": 2}, 3),
])
def test_leaf_budget_and_depth_limit(kwargs, leaves):
    x = np.arange(64, dtype=np.float64).reshape(-1, 1)
    m = fitted(x, np.arange(64.0) ** 2, n_estimators=1, learning_rate=1.0, **kwargs)
    assert len(np.unique(m.predict(x))) == leaves


def test_a_single_leaf_predicts_the_mean_of_the_rows():
    m = fitted(X4, Y4, n_estimators=1, num_leaves=1, learning_rate=1.0)
    assert m.predict(X4).tolist() == [5.0] * 4
    assert m.feature_importances_ is None


def test_no_trees_predicts_the_weighted_base():
    m = fitted(X4, Y4, n_estimators=0, sample_weight=[1.0, 1.0, 1.0, 3.0])
    assert m.predict(column(1)).tolist() == [40.0 / 6.0]


def test_categorical_columns_and_unseen_codes():
    x = column(0, 1, 2, 0, 1, 2)
    y = np.array([0.0, 10, 0, 0, 10, 0])
    m = fitted(x, y, n_estimators=1, num_leaves=2, learning_rate=1.0, cat_features=[0])
    pred = m.predict(column(0, 1, 2, 1, 7))
    assert pred[1] == pred[3] and pred[1] > pred[0]
    assert pred[4] == pred[0] == pred[2]
    with pytest.raises(ValueError, match="^invalid parameter: categorical feature 0 has non-integer or negative code "
                                         "1.9 at row 3$"):
        m.predict(column(0, 1, 2, 1.9, 7))


def test_many_categories_train_as_they_predict():
    # 300 categories share 254 bins; training rows must reach the leaves prediction sends them to, so
    # each leaf weight is -sum(g) / count over the rows predicted with it.
    rng = np.random.default_rng(0)
    codes = rng.integers(0, 300, size=2000).astype(np.float64)
    y = np.where(codes >= 253, 50.0, codes % 7)
    m = fitted(codes.reshape(-1, 1), y, n_estimators=1, num_leaves=2, learning_rate=1.0, cat_features=[0])
    pred = m.predict(codes.reshape(-1, 1))
    base = y.mean()
    assert len(np.unique(pred)) == 2
    for leaf in np.unique(pred):
        rows = pred == leaf
        assert leaf - base == pytest.approx(-np.sum(base - y[rows]) / rows.sum(), rel=1e-9)


def test_nan_in_x_trains_and_routes():
    x, y = regression_data()
    x[::7, 0] = np.nan
    m = fitted(x, y, n_estimators=20)
    assert np.all(np.isfinite(m.predict(x)))


def test_unlimited_budgets_are_not_sized_up_front():
    x, y = regression_data(100)
    m = fitted(x, y, n_estimators=2**64 - 1, num_leaves=2**64 - 1, early_stopping_rounds=1)
    assert np.all(np.isfinite(m.predict(x)))


# --- one-side sampling -----------------------------------------------------------------------

def test_goss_rates_one_and_zero_draw_nothing_so_the_seed_does_not_matter():
    x, y = regression_data()
    a = fitted(x, y, n_estimators=5, seed=1)
    b = fitted(x, y, n_estimators=5, seed=2, top_rate=3.0, other_rate=-1.0)
    assert a.predict(x).tobytes() == b.predict(x).tobytes()


def test_goss_depends_on_the_seed_and_repeats_for_one():
    x, y = regression_data(500)
    runs = [fitted(x, y, n_estimators=5, top_rate=0.2, other_rate=0.1, seed=s).predict(x) for s in (1, 1, 2)]
    assert runs[0].tobytes() == runs[1].tobytes()
    assert runs[0].tobytes() != runs[2].tobytes()


def test_goss_top_rows_only_still_fits():
    x, y = regression_data(300)
    m = fitted(x, y, n_estimators=10, top_rate=0.3, other_rate=0.0, seed=5)
    rmse = np.sqrt(np.mean((m.predict(x) - y) ** 2))
    assert rmse < np.std(y)


# --- fit options -----------------------------------------------------------------------------

def test_early_stopping_on_eval_set_and_training_loss(tmp_path):
    y = np.full(4, 3.0)
    for kwargs in ({}, {"eval_set": (column(1.5), np.array([3.0]))}):
        m = fitted(X4, y, n_estimators=10**15, early_stopping_rounds=2, **kwargs)
        assert tree_count(m, tmp_path) == 1
    x, y = regression_data(400)
    full = fitted(x[:200], y[:200], n_estimators=200, learning_rate=0.5)
    stopped = fitted(x[:200], y[:200], n_estimators=200, learning_rate=0.5, eval_set=(x[200:], y[200:]),
                     early_stopping_rounds=3)
    assert 0 < tree_count(stopped, tmp_path) < 200
    assert not np.array_equal(full.predict(x), stopped.predict(x))
    off = fitted(x, y, n_estimators=10, early_stopping_rounds=0, eval_set=(x[:5], y[:5]))
    assert off.predict(x).tobytes() == fitted(x, y, n_estimators=10).predict(x).tobytes()


def test_eval_set_checks_in_their_order():
    x, y = regression_data(20)
    yi = (y > 0).astype(np.int64)
    m = LightGBM(n_estimators=2)
    with pytest.raises(ValueError, match=f"^invalid parameter: {re.escape(EVAL_INTEGERS_FOR_FLOATS)}$"):
        m.fit(x, y, eval_set=(x[:, :3], yi[:5]))  # the kind before the sizes
    with pytest.raises(ValueError, match=f"^invalid parameter: {re.escape(EVAL_FLOATS_FOR_INTEGERS)}$"):
        m.fit(x, yi, eval_set=(x, y))
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 4, got 3$"):
        m.fit(x, y, eval_set=(x[:, :3], y[:3]))
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 20, got 19$"):
        m.fit(x, y, eval_set=(x, y[:19]))
    with pytest.raises(ValueError, match=r"^invalid parameter: eval_set has no rows; early stopping needs at least one$"):
        m.fit(x, y, eval_set=(x[:0], y[:0]), early_stopping_rounds=1)
    m.fit(x, y, eval_set=(x[:0], y[:0]))
    labels = (y > 0).astype(np.int64) + (y > 2)
    with pytest.raises(ValueError, match=r"^invalid parameter: eval_set label 3 at index 1 is not below the class "
                                         r"count 3$"):
        m.fit(x, labels, eval_set=(x[:2], np.array([0, 3])))
    with pytest.raises(ValueError, match=r"^invalid parameter: eval_set label 3 at index 1 is not below the class "
                                         r"count 2$"):
        m.fit(x, yi, eval_set=(x[:2], np.array([0, 3])), early_stopping_rounds=1)


def test_failed_fit_keeps_the_previous_model():
    x, y = regression_data(20)
    m = fitted(x, y, n_estimators=3)
    before = m.predict(x).tolist()
    with pytest.raises(ValueError):
        m.fit(x, y, eval_set=(x, (y > 0).astype(np.int64)))
    assert m.predict(x).tolist() == before


# --- the class ---------------------------------------------------------------------------------

def test_signatures_and_docstrings():
    assert LightGBM.__doc__ is None
    assert str(inspect.signature(LightGBM)) == (
        "(n_estimators=100, num_leaves=31, learning_rate=0.1, max_depth=None, top_rate=1.0, other_rate=0.0, seed=42)")
    assert LightGBM.fit.__text_signature__ == (
        "($self, x, y, cat_features=None, eval_set=None, early_stopping_rounds=None, sample_weight=None)")
    assert LightGBM.fit.__doc__ == (
        "`cat_features`: column indices to treat as categorical (native Fisher\n"
        "splits). `eval_set`: `(x_val, y_val)` held out for\n"
        "`early_stopping_rounds`.")
    assert LightGBM.load.__text_signature__ == "(path, is_classif=False)"
    assert LightGBM.load.__doc__ == torvo.XGBoost.load.__doc__


def test_get_params_set_params_and_foreign_keys():
    m = LightGBM()
    assert list(m.get_params().items()) == [
        ("n_estimators", 100), ("num_leaves", 31), ("learning_rate", 0.1), ("max_depth", None), ("top_rate", 1.0),
        ("other_rate", 0.0), ("seed", 42)]
    m.set_params(max_depth=3, top_rate=1)
    assert m.get_params()["max_depth"] == 3 and m.get_params()["top_rate"] == 1.0
    m.set_params(max_depth=None)
    assert m.get_params()["max_depth"] is None
    for key in ("lambda_", "subsample", "max_bins"):
        with pytest.raises(ValueError, match=f"^invalid parameter '{key}' for this estimator$"):
            m.set_params(**{key: 1})
    with pytest.raises(OverflowError):
        LightGBM(max_depth=-1)
    with pytest.raises(TypeError, match="num_leaves"):
        LightGBM(num_leaves=1.5)


def test_properties_all_true():
    m = LightGBM()
    assert all(m.properties.values()) and len(m.properties) == 8
    assert m.supports_classification and m.supports_regression and m.supports_sample_weight


def test_not_fitted():
    m = LightGBM()
    for call in (lambda: m.predict(X4), lambda: m.feature_importances_, lambda: m.save("/nonexistent/x")):
        with pytest.raises(RuntimeError, match=r"^Model not fitted\. Call fit\(\) first\.$"):
            call()


THREADS_CHILD = r"""
import os, sys, numpy as np, torvo
if sys.argv[1] == "one":
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
rng = np.random.default_rng(3)
x = rng.normal(size=(6000, 8)); x[::11, 2] = np.nan
x[:, 5] = rng.integers(0, 40, size=6000)
y = x[:, 0] * 2 + np.nan_to_num(x[:, 2]) + (x[:, 5] % 3) + rng.normal(size=6000)
m = torvo.LightGBM(n_estimators=15, top_rate=0.3, other_rate=0.2, seed=4)
m.fit(x, y, cat_features=[5])
c = torvo.LightGBM(n_estimators=5, top_rate=0.5, other_rate=0.3, seed=4)
c.fit(x, (y > 1).astype(np.int64) + (y > 3))
sys.stdout.write(m.predict(x).tobytes().hex() + c.predict_proba(x).tobytes().hex())
"""


def test_one_thread_and_all_threads_give_identical_bytes():
    out = {mode: subprocess.run([sys.executable, "-c", THREADS_CHILD, mode], capture_output=True, text=True,
                                check=True).stdout for mode in ("one", "all")}
    assert out["one"] and out["one"] == out["all"]


# --- classification --------------------------------------------------------------------------

def sigmoid(s):
    return 1.0 / (1.0 + np.exp(-s))


def test_no_tree_models_predict_the_base_and_the_priors():
    b = fitted(X4, np.array([0, 1, 1, 1]), n_estimators=0)
    p = 0.75
    assert b.predict_proba(column(9)).tolist() == [[1 - sigmoid(np.log(p / (1 - p))), sigmoid(np.log(p / (1 - p)))]]
    m = fitted(column(1, 2, 3, 4, 5), np.array([0, 2, 2, 1, 1]), n_estimators=0)
    assert m.predict_proba(column(0))[0] == pytest.approx([0.2, 0.4, 0.4], rel=1e-12)
    assert m.predict(column(0)).tolist() == [2]  # ties go to the higher class


def test_one_round_binary_probabilities():
    # h = 0.25 per row, so a side needs four rows; leaves -2 and +2 around base 0.
    x = column(*range(1, 9))
    m = fitted(x, np.array([0, 0, 0, 0, 1, 1, 1, 1]), n_estimators=1, learning_rate=1.0)
    proba = m.predict_proba(column(1, 4, 5, 8))
    assert proba[:, 1] == pytest.approx(sigmoid(np.array([-2.0, -2.0, 2.0, 2.0])), rel=1e-12)
    assert m.predict(column(1, 8)).tolist() == [0, 1]


def test_one_round_three_class_probabilities():
    # h = 2/9 per row, so a side needs five rows: class 0 splits at 5 (leaves 3, -1.5), class 1 at 5
    # (the first of two equal gains: -1.5, 0.75), class 2 at 10 (-1.5, 3).
    x = column(*range(1, 16))
    m = fitted(x, np.repeat([0, 1, 2], 5), n_estimators=1, learning_rate=1.0, num_leaves=2)
    scores = np.array([[3.0, -1.5, -1.5], [-1.5, 0.75, -1.5], [-1.5, 0.75, 3.0]])
    expected = np.exp(scores) / np.exp(scores).sum(axis=1, keepdims=True)
    assert m.predict_proba(column(1, 8, 15)) == pytest.approx(expected, rel=1e-12)


def test_weighted_classification_and_zero_weight_positives(tmp_path):
    m = fitted(column(1, 2), np.array([0, 1]), n_estimators=1, sample_weight=[1.0, 0.0])
    assert m.predict_proba(column(1, 2)).tolist() == [[1.0, 0.0], [1.0, 0.0]]
    assert m.predict(column(2)).tolist() == [0]
    path = tmp_path / "m.json"
    path.write_text("earlier")
    with pytest.raises(RuntimeError, match="initial"):
        m.save(str(path))
    assert path.read_text() == "earlier"


def test_multiclass_early_stopping_keeps_whole_rounds(tmp_path):
    x, y = regression_data(300)
    labels = (y > 0).astype(np.int64) + (y > 2)
    rng = np.random.default_rng(1)
    m = fitted(x[:150], labels[:150], n_estimators=200, learning_rate=0.8,
               eval_set=(x[150:], rng.integers(0, 3, size=150)), early_stopping_rounds=2)
    count = tree_count(m, tmp_path)
    assert count % 3 == 0 and 0 < count < 600


def test_a_single_class_takes_the_softmax_road(tmp_path):
    m = fitted(X4, np.zeros(4, dtype=np.int64), n_estimators=2)
    assert m.predict_proba(X4).tolist() == [[1.0]] * 4
    m.save(str(tmp_path / "m.json"))
    assert json.loads((tmp_path / "m.json").read_text())["model"]["mode"] == {"MultiClassif": {"n_classes": 1}}


# --- the model file ------------------------------------------------------------------------------

ONE_SPLIT = """{
  "format_version": 1,
  "torvo_version": "%s",
  "model": {
    "model_type": "LightGBM",
    "trees": [
      {
        "Split": {
          "feature": 0,
          "threshold": 3.0,
          "nan_left": false,
          "left": {
            "Leaf": {
              "weight": -5.0
            }
          },
          "right": {
            "Leaf": {
              "weight": 5.0
            }
          }
        }
      }
    ],
    "initial": [
      5.0
    ],
    "learning_rate": 1.0,
    "mode": "Regression",
    "feature_names": [
      "x0"
    ],
    "feature_importances": [
      50.0
    ]
  }
}"""


def test_saved_text_of_a_one_split_model(tmp_path):
    m = fitted(X4, Y4, n_estimators=1, num_leaves=2, learning_rate=1.0)
    path = tmp_path / "m.json"
    m.save(str(path))
    text = path.read_text()
    assert text.rstrip("\n") == ONE_SPLIT % json.loads(text)["torvo_version"]


def classification_labels(y, k):
    return np.digitize(y, np.quantile(y, np.linspace(0, 1, k + 1)[1:-1]))


@pytest.mark.parametrize("task", ["regression", "binary", "multiclass", "categorical"])
def test_round_trips_are_bit_exact(tmp_path, task):
    x, y = regression_data()
    x[::5, 1] = np.nan
    x[:, 3] = np.arange(len(x)) % 6
    target = {"regression": y, "binary": classification_labels(y, 2), "multiclass": classification_labels(y, 4),
              "categorical": y}[task]
    extra = {"cat_features": [3]} if task == "categorical" else {}
    m = fitted(x, target, n_estimators=8, top_rate=0.5, other_rate=0.3, seed=3, **extra)
    path = str(tmp_path / "m.json")
    m.save(path)
    classif = task in ("binary", "multiclass")
    loaded = LightGBM.load(path, is_classif=classif)
    assert loaded.get_params() == LightGBM().get_params()
    assert loaded.predict(x).tobytes() == m.predict(x).tobytes()
    if classif:
        assert loaded.predict_proba(x).tobytes() == m.predict_proba(x).tobytes()
    assert loaded.feature_importances_ == m.feature_importances_
    again = str(tmp_path / "again.json")
    loaded.save(again)
    assert open(again).read() == open(path).read()


def test_explanation_members_after_load(tmp_path):
    x, y = regression_data()
    m = fitted(x, y, n_estimators=5)
    m.save(str(tmp_path / "m.json"))
    loaded = LightGBM.load(str(tmp_path / "m.json"))
    assert loaded.conformal_predict(x[:50], y[:50], x[50:60])["predictions"].shape == (10,)
    assert loaded.shap_values(x[:20], y[:20])["values"].shape == (20, 4)
    assert len(loaded.permutation_importance(x, y, n_repeats=2)) == 4


def test_load_refuses_another_kind(tmp_path):
    path = str(tmp_path / "x.json")
    g = torvo.XGBoost(n_estimators=2)
    g.fit(X4, Y4)
    g.save(path)
    with pytest.raises(ValueError, match=f"^expected a 'LightGBM' model in {path}, found 'XGBoost'$"):
        LightGBM.load(path)


def test_a_tree_deeper_than_the_file_holds_is_refused_and_nothing_written(tmp_path):
    # One-hot columns: every split isolates one row, so the tree is a chain as deep as its leaves.
    n = 80
    m = fitted(np.eye(n), np.arange(float(n)), n_estimators=1, num_leaves=n, learning_rate=1.0)
    path = tmp_path / "m.json"
    path.write_text("earlier")
    with pytest.raises(RuntimeError, match=r"61 levels.*max_depth.*num_leaves"):
        m.save(str(path))
    assert path.read_text() == "earlier"
    shallow = fitted(np.eye(n), np.arange(float(n)), n_estimators=1, num_leaves=n, max_depth=61, learning_rate=1.0)
    shallow.save(str(path))


LEAF = '{"Leaf": {"weight": 1}}'
SPLIT = ('{"Split": {"feature": 0, "threshold": 0.5, "nan_left": true, "left": %s, "right": %s}}' % (LEAF, LEAF))
REST = '"initial": [0], "learning_rate": 0.1, "feature_names": ["a"], "feature_importances": [0]'

READER_CASES = {
    "transform ignored": ('"trees": [%s], "mode": "Regression", %s, "transform": "Exp"' % (SPLIT, REST), None),
    "regression as a map": ('"trees": [], "mode": {"Regression": {}}, %s' % REST, None),
    "integer learning rate": ('"trees": [], "mode": {"Regression": null}, "initial": [0], "learning_rate": 1, '
                              '"feature_names": ["a"], "feature_importances": []', None),
    "xgboost flag key": ('"trees": [%s], "mode": "Regression", %s' % (SPLIT.replace("nan_left", "nan_goes_left"), REST),
                         "missing field `nan_left`"),
    "fractional feature": ('"trees": [%s], "mode": "Regression", %s' % (SPLIT.replace('"feature": 0', '"feature": 2.0'),
                                                                        REST),
                           "invalid type: floating point `2.0`, expected u64"),
    "unknown node": ('"trees": [{"Twig": {}}], "mode": "Regression", %s' % REST,
                     "unknown variant `Twig`, expected one of `Leaf`, `Split`, `CatSplit`"),
    "bare node": ('"trees": ["Leaf"], "mode": "Regression", %s' % REST,
                  "invalid type: unit variant, expected struct variant LGBNode::Leaf"),
    "short split": ('"trees": [{"Split": [0, 1.0, true]}], "mode": "Regression", %s' % REST,
                    "invalid length 3, expected struct variant LGBNode::Split with 5 elements"),
    "bare multiclass": ('"trees": [], "mode": "MultiClassif", %s' % REST,
                        "invalid type: unit variant, expected struct variant LGBMode::MultiClassif"),
    "null number": ('"trees": [], "mode": "Regression", "initial": [null], "learning_rate": 0.1, '
                    '"feature_names": ["a"], "feature_importances": []', "invalid type: null, expected f64"),
    "flag not boolean": ('"trees": [%s], "mode": "Regression", %s' % (SPLIT.replace("true", "1"), REST),
                         "invalid type: integer `1`, expected a boolean"),
    "duplicate": ('"trees": [], "trees": [], "mode": "Regression", %s' % REST, "duplicate field `trees`"),
    "missing": ('"trees": [], "mode": "Regression", "initial": [0], "learning_rate": 0.1, "feature_names": ["a"]',
                "missing field `feature_importances`"),
    # Broken invariants: refused by the record's check, never read out of bounds.
    "feature past the names": ('"trees": [%s], "mode": "Regression", %s' % (SPLIT.replace('"feature": 0', '"feature": 9'),
                                                                            REST),
                               "invalid LightGBM record: tree 0 splits on feature 9"),
    "empty initial": ('"trees": [], "mode": "Regression", "initial": [], "learning_rate": 0.1, "feature_names": ["a"], '
                      '"feature_importances": []', "invalid LightGBM record: initial is empty"),
    "too few class scores": ('"trees": [], "mode": {"MultiClassif": {"n_classes": 3}}, %s' % REST,
                             "invalid LightGBM record: initial has 1"),
    "no classes": ('"trees": [], "mode": {"MultiClassif": [0]}, %s' % REST, "invalid LightGBM record: n_classes"),
    "too many classes": ('"trees": [], "mode": {"MultiClassif": {"n_classes": 70000}}, %s' % REST,
                         "invalid LightGBM record: n_classes"),
}

READER_CHILD = r"""
import sys, numpy as np, torvo
try:
    m = torvo.LightGBM.load(sys.argv[1])
    print("OK", m.predict(np.array([[0.25]])).tolist())
except (RuntimeError, ValueError) as e:
    print(type(e).__name__, e)
"""


@pytest.mark.parametrize("case", list(READER_CASES))
def test_record_reader_cases_in_a_subprocess(tmp_path, case):
    body, message = READER_CASES[case]
    path = tmp_path / "h.json"
    path.write_text('{"format_version": 1, "model": {"model_type": "LightGBM", %s}}' % body)
    out = subprocess.run([sys.executable, "-c", READER_CHILD, str(path)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    if message is None:
        assert out.stdout.startswith("OK"), out.stdout
    else:
        assert out.stdout.startswith("RuntimeError JSON error: ") and message in out.stdout, out.stdout
