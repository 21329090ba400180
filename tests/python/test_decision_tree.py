"""DecisionTree from Python: the road fit -> predict -> parameters, refusals with their exact texts,
text signatures and docstrings, and one object used from several threads."""
import inspect
import threading

import numpy as np
import pytest

import torvo
from torvo import DecisionTree

NOT_FITTED = "Model not fitted. Call fit() first."


def classification_data(n=400, p=4, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    y = (x[:, 0] > 0).astype(np.int64) + (x[:, 1] > 0.5).astype(np.int64)
    return x, y


def regression_data(n=400, p=4, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    return x, 3.0 * x[:, 0] - x[:, 1] ** 2


# --- the road ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("make_y", [
    lambda y: y,                       # int64 array
    lambda y: y.tolist(),              # list of Python ints
    lambda y: y.astype(np.uint8),      # unsigned array
])
def test_classification_fit_predict(make_y):
    x, y = classification_data()
    model = DecisionTree(max_depth=None)
    assert model.fit(x, make_y(y)) is None
    pred = model.predict(x)
    assert pred.dtype == np.float64 and pred.shape == (len(y),)
    np.testing.assert_array_equal(pred, y.astype(float))  # distinct values: grown to purity


def test_boolean_labels_make_a_classifier():
    x, y = classification_data()
    model = DecisionTree()
    model.fit(x, y > 0)
    assert set(np.unique(model.predict(x))) <= {0.0, 1.0}
    np.testing.assert_array_equal(model.predict(x), (y > 0).astype(float))


def test_regression_fit_predict():
    x, y = regression_data()
    model = DecisionTree(max_depth=None)
    model.fit(x, y)
    np.testing.assert_array_equal(model.predict(x), y)
    shallow = DecisionTree(max_depth=2)
    shallow.fit(x, y)
    assert len(np.unique(shallow.predict(x))) <= 4


def test_whole_valued_float_target_is_regression():
    x, y = classification_data()
    model = DecisionTree(max_depth=1)
    model.fit(x, y.astype(float))
    assert not set(np.unique(model.predict(x))) <= {0.0, 1.0, 2.0}


def test_default_depth_is_ten_and_none_is_unlimited():
    # Alternating labels along one sorted column need one split per row: a chain thousands deep.
    n = 3000
    x = np.arange(n, dtype=float).reshape(-1, 1)
    y = np.arange(n) % 2
    limited = DecisionTree()
    limited.fit(x, y)
    assert (limited.predict(x) == y).mean() < 1.0
    deep = DecisionTree(max_depth=None)
    deep.fit(x, y)
    np.testing.assert_array_equal(deep.predict(x), y.astype(float))


def test_zero_weight_rows_take_no_part():
    x, y = classification_data(200)
    noise_x = np.random.default_rng(9).normal(size=(50, x.shape[1]))
    noise_y = np.random.default_rng(9).integers(0, 3, size=50)
    plain = DecisionTree()
    plain.fit(x, y)
    weighted = DecisionTree()
    weighted.fit(np.vstack([x, noise_x]), np.concatenate([y, noise_y]),
                 sample_weight=[1.0] * len(y) + [0.0] * 50)
    np.testing.assert_array_equal(weighted.predict(x), plain.predict(x))


@pytest.mark.parametrize("data", [classification_data, regression_data])
def test_uniform_weights_match_no_weights(data):
    x, y = data()
    plain, uniform, none_given = DecisionTree(max_depth=4), DecisionTree(max_depth=4), DecisionTree(max_depth=4)
    plain.fit(x, y)
    uniform.fit(x, y, sample_weight=np.full(len(y), 2.0))
    none_given.fit(x, y, sample_weight=None)
    np.testing.assert_array_equal(uniform.predict(x), plain.predict(x))
    np.testing.assert_array_equal(none_given.predict(x), plain.predict(x))


def test_weights_decide_the_leaf():
    x = np.zeros((3, 1))
    model = DecisionTree()
    model.fit(x, [0, 0, 1])
    assert model.predict(x).tolist() == [0.0] * 3
    model.fit(x, [0, 0, 1], sample_weight=[1.0, 1.0, 5.0])
    assert model.predict(x).tolist() == [1.0] * 3
    model.fit(x, [1.0, 2.0, 4.0], sample_weight=[1.0, 2.0, 1.0])
    assert model.predict(x).tolist() == [2.25] * 3


def test_nan_and_infinity_at_prediction_follow_the_routing_rule():
    x = np.array([[1.0], [2.0], [3.0], [4.0]])
    model = DecisionTree()
    model.fit(x, np.array([0, 0, 1, 1]))
    probe = np.array([[2.5], [np.nextafter(2.5, 3)], [np.nan], [np.inf], [-np.inf]])
    np.testing.assert_array_equal(model.predict(probe), [0.0, 1.0, 1.0, 1.0, 0.0])


def test_large_inputs_of_any_layout_predict_row_by_row():
    # Over a megabyte of input, its copy prepared by the pool, and routed in blocks of rows: every
    # layout must give each row its own prediction, across the block boundaries.
    x, y = classification_data(n=2_000, p=4)
    model = DecisionTree(max_depth=6)
    model.fit(x, y)
    probe = np.random.default_rng(5).normal(size=(70_001, 4))
    expected = model.predict(probe)
    sample = list(range(0, 70_001, 6_997))
    np.testing.assert_array_equal(expected[sample], [model.predict(probe[i:i + 1])[0] for i in sample])
    wide = np.zeros((probe.shape[0] * 2, 8))
    wide[::2, ::2] = probe
    for view, order in ((np.asfortranarray(probe), slice(None)), (wide[::2, ::2], slice(None)),
                        (probe[::-1], slice(None, None, -1))):
        np.testing.assert_array_equal(model.predict(view), expected[order])


def test_infinite_training_values_route_like_their_training_rows():
    x = np.array([[1.0], [5.0], [np.inf], [-np.inf], [1e308], [1.7e308]])
    y = np.array([0, 0, 1, 1, 0, 1])
    model = DecisionTree(max_depth=None)
    model.fit(x, y)
    np.testing.assert_array_equal(model.predict(x), y.astype(float))


def test_failed_fit_keeps_the_earlier_model():
    x, y = classification_data()
    model = DecisionTree()
    model.fit(x, y)
    before = model.predict(x)
    bad = x.copy()
    bad[3, 1] = np.nan
    with pytest.raises(ValueError, match=r"^invalid parameter: NaN found at row 3, column 1$"):
        model.fit(bad, y)
    model.set_params(max_depth=0)
    with pytest.raises(ValueError, match="max_depth=0"):
        model.fit(x, y)
    np.testing.assert_array_equal(model.predict(x), before)


# --- refusals -------------------------------------------------------------------------------------

X4, Y4 = classification_data(20)

FIT_REFUSALS = [
    ("negative label", X4, np.where(Y4 == 1, -1, 0), {}, ValueError,
     "negative class label -1 at index {}; class labels must be non-negative integers".format(
         int(np.argmax(Y4 == 1)))),
    ("nan target", X4, np.where(np.arange(20) == 2, np.nan, 1.0), {}, ValueError,
     "regression target contains non-finite value NaN at index 2; targets must be finite -- impute or filter "
     "missing values before fit"),
    ("inf target", X4, np.where(np.arange(20) == 0, -np.inf, 1.0), {}, ValueError,
     "regression target contains non-finite value -inf at index 0; targets must be finite -- impute or filter "
     "missing values before fit"),
    ("weights length", X4, Y4, {"sample_weight": [1.0, 2.0]}, ValueError,
     "sample_weight has 2 element(s) but x has 20 sample(s); one weight per sample is required"),
    ("weight not finite", X4, Y4, {"sample_weight": [1.0, np.inf, -1.0] + [1.0] * 17}, ValueError,
     "sample_weight[1] is inf; all sample weights must be finite (no NaN/inf)"),
    ("weight negative", X4, Y4, {"sample_weight": [1.0, 1.0, -0.5] + [1.0] * 17}, ValueError,
     "sample_weight[2] is -0.5; sample weights must be >= 0"),
    ("weights all zero", X4, Y4, {"sample_weight": [0.0] * 20}, ValueError,
     "all 20 sample weights are zero; at least one sample must have positive weight"),
    ("label count", X4, Y4[:19], {}, ValueError, "dimension mismatch: expected 20, got 19"),
    ("empty data", np.empty((0, 4)), np.empty(0, dtype=np.int64), {}, RuntimeError, "empty dataset"),
    ("nan in x", np.where(np.eye(20, 4) == 1, np.nan, X4), Y4, {}, ValueError,
     "invalid parameter: NaN found at row 0, column 0"),
]


@pytest.mark.parametrize("case", FIT_REFUSALS, ids=lambda c: c[0])
def test_fit_refusals_have_exact_texts(case):
    _, x, y, kwargs, error, text = case
    with pytest.raises(error) as info:
        DecisionTree().fit(x, y, **kwargs)
    assert str(info.value) == text


def test_weights_are_checked_before_labels():
    with pytest.raises(ValueError, match="sample_weight has 1 element"):
        DecisionTree().fit(X4, np.full(20, -1), sample_weight=[1.0])


def test_max_depth_zero_is_accepted_until_fit():
    model = DecisionTree(max_depth=0)
    assert model.get_params() == {"max_depth": 0}
    with pytest.raises(ValueError) as info:
        model.fit(X4, Y4)
    assert str(info.value) == ("max_depth=0 would build a constant (root-only) tree; use max_depth=None for "
                               "unlimited depth or a positive integer")
    # argument conversion comes first
    with pytest.raises(TypeError, match="argument 'x'"):
        model.fit(X4.tolist(), Y4)
    with pytest.raises(TypeError, match="argument 'sample_weight'"):
        model.fit(X4, Y4, sample_weight="abc")


def test_prediction_refusals():
    model = DecisionTree()
    with pytest.raises(RuntimeError) as info:
        model.predict(X4)
    assert str(info.value) == NOT_FITTED
    with pytest.raises(TypeError, match="argument 'x'"):
        model.predict("not an array")
    model.fit(X4, Y4)
    with pytest.raises(ValueError) as info:
        model.predict(np.zeros((2, 5)))
    assert str(info.value) == "dimension mismatch: expected 4, got 5"
    assert model.predict(np.empty((0, 4))).shape == (0,)


def test_absent_members_raise_attribute_error():
    model = DecisionTree()
    model.fit(X4, Y4)
    for name in ("predict_proba", "feature_importances_", "partial_fit"):
        assert not hasattr(model, name)
        with pytest.raises(AttributeError):
            getattr(model, name)


# --- parameters -------------------------------------------------------------------------------------

def test_get_and_set_params():
    model = DecisionTree()
    assert model.get_params() == {"max_depth": 10}
    assert DecisionTree(None).get_params() == {"max_depth": None}
    assert model.set_params() is None
    assert model.set_params(max_depth=None) is None
    assert model.get_params() == {"max_depth": None}
    model.set_params(max_depth=4)
    assert model.get_params() == {"max_depth": 4}
    with pytest.raises(ValueError) as info:
        model.set_params(max_depth=3, n_estimators=5)
    assert str(info.value) == "invalid parameter 'n_estimators' for this estimator"
    assert model.get_params() == {"max_depth": 3}  # keys before the failure stay applied
    with pytest.raises(TypeError):
        model.set_params(4)
    with pytest.raises(TypeError):
        model.get_params(1)
    with pytest.raises(TypeError):
        model.set_params(max_depth=1.5)
    with pytest.raises(OverflowError):
        model.set_params(max_depth=-1)
    assert model.get_params() == {"max_depth": 3}


def test_set_params_does_not_touch_a_fitted_model():
    x, y = regression_data()
    model = DecisionTree(max_depth=2)
    model.fit(x, y)
    before = model.predict(x)
    model.set_params(max_depth=None)
    np.testing.assert_array_equal(model.predict(x), before)


@pytest.mark.parametrize("args,kwargs,error", [
    ((1.5,), {}, TypeError),
    (("3",), {}, TypeError),
    ((-1,), {}, OverflowError),
    ((2**64,), {}, OverflowError),
    ((1, 2), {}, TypeError),
    ((), {"depth": 3}, TypeError),
    ((3,), {"max_depth": 3}, TypeError),
])
def test_constructor_refusals(args, kwargs, error):
    with pytest.raises(error):
        DecisionTree(*args, **kwargs)


def test_constructor_type_error_names_the_argument():
    with pytest.raises(TypeError, match="argument 'max_depth'"):
        DecisionTree(max_depth="deep")


# --- capabilities, signatures, docstrings ---------------------------------------------------------

def test_properties_and_supports():
    model = DecisionTree()
    props = model.properties
    assert list(props) == ["supports_classification", "supports_regression", "supports_weights", "supports_proba",
                           "supports_nan", "supports_categorical", "provides_feature_importance", "serializable"]
    assert list(props.values()) == [True, True, True, True, False, False, True, True]
    assert props is not model.properties
    assert (model.supports_classification, model.supports_regression, model.supports_sample_weight) == (
        True, True, True)
    for name in ("properties", "supports_classification"):
        with pytest.raises(AttributeError):
            setattr(model, name, 1)


def test_text_signatures():
    assert DecisionTree.__text_signature__ == "(max_depth=10)"
    assert str(inspect.signature(DecisionTree)) == "(max_depth=10)"
    assert DecisionTree.__doc__ is None
    assert DecisionTree.fit.__text_signature__ == "($self, x, y, sample_weight=None)"
    assert DecisionTree.load.__text_signature__ == "(path, is_classif=False)"
    assert DecisionTree.predict.__text_signature__ == "($self, x)"
    assert DecisionTree.get_params.__text_signature__ == "($self)"
    assert DecisionTree.set_params.__text_signature__ == "($self, **kwargs)"
    assert DecisionTree.save.__text_signature__ == "($self, path)"


def test_docstrings():
    assert DecisionTree.predict.__doc__ is None
    assert DecisionTree.fit.__doc__ == (
        "`sample_weight`: optional per-sample\nweights, validated in the binding (length == n_samples,\n"
        "finite, >= 0, not all zero) before training; learners without\nweight support reject it with a clear "
        "ValueError.")
    assert DecisionTree.get_params.__doc__ == "Return constructor hyperparameters as a dict."
    assert DecisionTree.set_params.__doc__ == (
        "Update hyperparameters in place; unknown\nkeys raise `ValueError`. Does not affect an already-fitted model.")
    assert DecisionTree.save.__doc__ == "Save the fitted model to a JSON file."
    assert DecisionTree.load.__doc__.startswith("Load a previously saved model from a JSON file. `is_classif` must")
    assert DecisionTree.properties.__doc__ == (
        "Declarative capability metadata as a dict (same values as\n`torvo.learner_properties(id)`).")
    assert DecisionTree.supports_classification.__doc__ == (
        "Whether this learner can train on classification targets (integer y).")
    assert DecisionTree.supports_regression.__doc__ == (
        "Whether this learner can train on regression targets (continuous y).")
    assert DecisionTree.supports_sample_weight.__doc__ == (
        "Whether `fit(..., sample_weight=...)` is actually consumed by\nthis learner (passing weights to a "
        "non-supporting learner raises ValueError).")


# --- one object, two threads ----------------------------------------------------------------------

def test_fit_and_predict_on_one_object_from_two_threads():
    x, y = classification_data(20000, 10)
    model = DecisionTree(max_depth=None)
    model.fit(x, y)
    expected = model.predict(x)
    seen, unexpected = set(), []
    stop = threading.Event()

    def guarded(call):
        try:
            call()
        except RuntimeError as e:
            if str(e) in ("Already borrowed", "Already mutably borrowed"):
                seen.add(str(e))
            else:
                unexpected.append(e)
        except Exception as e:  # pragma: no cover - reported below
            unexpected.append(e)

    def fitter():
        for _ in range(6):
            guarded(lambda: model.fit(x, y))
        stop.set()

    def predictor():
        while not stop.is_set():
            guarded(lambda: np.testing.assert_array_equal(model.predict(x), expected))
            guarded(lambda: model.set_params(max_depth=None))
            guarded(lambda: model.get_params())

    threads = [threading.Thread(target=fitter), threading.Thread(target=predictor)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not unexpected
    assert seen  # the two threads did collide
    np.testing.assert_array_equal(model.predict(x), expected)


# --- save and load ------------------------------------------------------------------------------------

def _saved(model, path):
    model.save(str(path))
    return path.read_bytes()


@pytest.mark.parametrize("data,weighted", [
    (classification_data, False), (classification_data, True), (regression_data, False), (regression_data, True),
])
def test_round_trip_is_bit_identical(tmp_path, data, weighted):
    x, y = data()
    model = DecisionTree(max_depth=8)
    weights = np.random.default_rng(2).uniform(0.0, 2.0, size=len(y)) if weighted else None
    model.fit(x, y, sample_weight=weights)
    first = _saved(model, tmp_path / "a.json")
    loaded = DecisionTree.load(str(tmp_path / "a.json"), is_classif=data is classification_data)
    probe = np.vstack([x, np.random.default_rng(3).normal(size=(50, x.shape[1])) * 3])
    assert model.predict(probe).tobytes() == loaded.predict(probe).tobytes()
    assert _saved(loaded, tmp_path / "b.json") == first
    assert loaded.get_params() == {"max_depth": 10}


def test_file_layout(tmp_path):
    x = np.array([[1.0], [2.0], [3.0], [4.0]])
    model = DecisionTree()
    model.fit(x, np.array([0, 0, 1, 1]))
    text = _saved(model, tmp_path / "m.json").decode()
    assert text == """{
  "format_version": 1,
  "torvo_version": "3.2.0",
  "model": {
    "model_type": "DecisionTree",
    "root": {
      "Split": {
        "feature": 0,
        "threshold": 2.5,
        "left": {
          "Leaf": {
            "Class": [
              0,
              [
                1.0,
                0.0
              ]
            ]
          }
        },
        "right": {
          "Leaf": {
            "Class": [
              1,
              [
                0.0,
                1.0
              ]
            ]
          }
        }
      }
    },
    "feature_names": [
      "x0"
    ],
    "feature_importances": [
      2.0
    ],
    "is_classifier": true
  }
}"""
    model.fit(x, np.array([1.0, 1.0, 3.0, 3.0]))
    text = _saved(model, tmp_path / "r.json").decode()
    assert '"Value": 1.0' in text and '"Value": 3.0' in text and '"is_classifier": false' in text


def test_infinite_training_values_save_and_load(tmp_path):
    x = np.array([[-np.inf], [1.0], [5.0], [np.inf]])
    y = np.array([0, 1, 0, 1])
    model = DecisionTree(max_depth=None)
    model.fit(x, y)
    model.save(str(tmp_path / "m.json"))
    loaded = DecisionTree.load(str(tmp_path / "m.json"), True)
    np.testing.assert_array_equal(loaded.predict(x), y.astype(float))


def test_loaded_object_is_new_and_usable(tmp_path):
    x, y = regression_data()
    model = DecisionTree(max_depth=3)
    model.fit(x, y)
    model.save(str(tmp_path / "m.json"))
    other = DecisionTree(max_depth=2)
    loaded = other.load(str(tmp_path / "m.json"))
    assert type(loaded) is DecisionTree and loaded is not other
    with pytest.raises(RuntimeError, match="not fitted"):
        other.predict(x)
    loaded.fit(x, y)  # refits with the constructor defaults
    assert loaded.get_params() == {"max_depth": 10}


def _write(path, model_fields):
    import json
    path.write_text(json.dumps({"format_version": 1, "torvo_version": "3.2.0", "model": model_fields}))
    return str(path)


LEAF = {"Leaf": {"Value": 2.0}}
SPLIT = {"Split": {"feature": 0, "threshold": 1, "left": {"Leaf": {"Value": -1}}, "right": LEAF}}


@pytest.mark.parametrize("fields,expected", [
    ({"root": SPLIT, "feature_names": ["a"], "feature_importances": [1.0], "is_classifier": False}, [-1.0, 2.0]),
    ({"is_classifier": False, "extra": 1, "feature_importances": [1.0], "feature_names": ["a"],
      "root": {"Split": {"right": LEAF, "left": {"Leaf": {"Value": -1}}, "threshold": 1, "feature": 0}}},
     [-1.0, 2.0]),
    ({"root": {"Split": [0, 1.0, {"Leaf": {"Value": -1}}, LEAF]}, "feature_names": ["a"],
      "feature_importances": [], "is_classifier": False}, [-1.0, 2.0]),
])
def test_hand_made_records_load(tmp_path, fields, expected):
    path = _write(tmp_path / "m.json", {"model_type": "DecisionTree", **fields})
    loaded = DecisionTree.load(path)
    assert loaded.predict(np.array([[1.0], [1.5]])).tolist() == expected


@pytest.mark.parametrize("fields,message", [
    ({"root": LEAF, "feature_names": ["a"], "feature_importances": [0.0]}, "missing field `is_classifier`"),
    ({"root": {"Split": {"feature": 3, "threshold": 0, "left": LEAF, "right": LEAF}}, "feature_names": ["a"],
      "feature_importances": [], "is_classifier": False}, "invalid DecisionTree record"),
    ({"root": LEAF, "feature_names": ["a"], "feature_importances": [], "is_classifier": True},
     "invalid DecisionTree record"),
    ({"root": {"Split": {"feature": 0, "threshold": None, "left": LEAF, "right": LEAF}}, "feature_names": ["a"],
      "feature_importances": [], "is_classifier": False}, "invalid type: null"),
    ({"root": {"Split": {"feature": 0, "left": LEAF, "right": LEAF}}, "feature_names": ["a"],
      "feature_importances": [], "is_classifier": False}, "missing field `threshold`"),
    ({"root": {"Leaf": {"Class": [0]}}, "feature_names": ["a"], "feature_importances": [], "is_classifier": True},
     "invalid length 1"),
    ({"root": {"Node": LEAF}, "feature_names": ["a"], "feature_importances": [], "is_classifier": False},
     "unknown variant `Node`"),
])
def test_bad_records_are_refused(tmp_path, fields, message):
    path = _write(tmp_path / "m.json", {"model_type": "DecisionTree", **fields})
    with pytest.raises(RuntimeError, match=message.replace("[", r"\[")):
        DecisionTree.load(path)


def _raw(path, model_text):
    path.write_text('{"format_version": 1, "torvo_version": "3.2.0", "model": ' + model_text + "}")
    return str(path)


def test_record_as_array_of_four_values(tmp_path):
    path = _raw(tmp_path / "m.json", '["DecisionTree", {"Leaf": {"Value": 4}}, ["a", "b"], [0, 0], false]')
    assert DecisionTree.load(path).predict(np.zeros((1, 2))).tolist() == [4.0]
    path = _raw(tmp_path / "m.json", '["DecisionTree", {"Leaf": {"Value": 4}}, ["a", "b"], [0, 0]]')
    with pytest.raises(RuntimeError, match="struct TrainedDecisionTree with 4 elements"):
        DecisionTree.load(path)


def test_duplicate_field_is_refused(tmp_path):
    path = _raw(tmp_path / "m.json", '{"model_type": "DecisionTree", "root": {"Leaf": {"Value": 4}}, '
                '"root": {"Leaf": {"Value": 4}}, "feature_names": [], "feature_importances": [], '
                '"is_classifier": false}')
    with pytest.raises(RuntimeError, match="duplicate field `root`"):
        DecisionTree.load(path)


def test_save_and_load_refusals(tmp_path):
    import pathlib
    with pytest.raises(RuntimeError) as info:
        DecisionTree().save(str(tmp_path / "m.json"))
    assert str(info.value) == NOT_FITTED
    model = DecisionTree()
    model.fit(X4, Y4)
    with pytest.raises(TypeError, match="argument 'path'"):
        model.save(pathlib.Path(tmp_path / "m.json"))
    model.save(str(tmp_path / "m.json"))
    with pytest.raises(TypeError, match="argument 'path'"):
        DecisionTree.load(pathlib.Path(tmp_path / "m.json"))
    with pytest.raises(TypeError, match="argument 'is_classif'"):
        DecisionTree.load(str(tmp_path / "m.json"), None)
    assert DecisionTree.load(str(tmp_path / "m.json"), np.bool_(True)).predict(X4).shape == (20,)
    with pytest.raises(RuntimeError, match="I/O error"):
        DecisionTree.load(str(tmp_path / "missing.json"))


def test_save_into_a_fifo_without_reader_is_refused_at_once(tmp_path):
    import os
    import subprocess
    import sys
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    # In a child process, so that a save that waits for a reader fails the test instead of hanging it.
    script = (
        "import sys\n"
        "import numpy as np\n"
        "from torvo import DecisionTree\n"
        "model = DecisionTree()\n"
        "model.fit(np.arange(8.0).reshape(-1, 1), np.arange(8) % 2)\n"
        "try:\n"
        "    model.save(sys.argv[1])\n"
        "except RuntimeError as error:\n"
        "    print(error)\n"
    )
    done = subprocess.run([sys.executable, "-c", script, str(fifo)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "I/O error: no reader\n"
    assert fifo.is_fifo()


def test_too_deep_tree_is_not_written(tmp_path):
    n = 5000
    x = np.arange(n, dtype=float).reshape(-1, 1)
    model = DecisionTree(max_depth=None)
    model.fit(x, np.arange(n) % 2)
    target = tmp_path / "m.json"
    target.write_text("earlier")
    with pytest.raises(RuntimeError) as info:
        model.save(str(target))
    assert str(info.value).endswith("deeper than 127 levels, so its file could not be read back; "
                                    "a lower `max_depth` gives a model that can be saved")
    assert target.read_text() == "earlier"
    assert [p.name for p in tmp_path.iterdir()] == ["m.json"]


def test_load_refuses_another_record_kind(tmp_path):
    others = [name for name in ("RandomForest", "ExtraTrees", "GradientBoosting") if hasattr(torvo, name)]
    if not others:
        pytest.skip("no other tree class with a record in this build")
    x, y = classification_data(60)
    other = getattr(torvo, others[0])()
    other.fit(x, y)
    path = str(tmp_path / "other.json")
    other.save(path)
    with pytest.raises(ValueError) as info:
        DecisionTree.load(path)
    assert str(info.value) == f"expected a 'DecisionTree' model in {path}, found '{others[0]}'"
