"""GradientBoosting from Python: the three training roads on hand-checked data, the model file,
the class surface (signatures, docstrings, parameters) and its refusals."""

import inspect
import json
import math

import numpy as np
import pytest

import torvo
from member_texts import CONFORMAL_DOC, REGRESSOR_PROBA_PATTERN
from torvo import GradientBoosting


def column(*values):
    return np.array(values, dtype=np.float64).reshape(-1, 1)


def sigmoid(s):
    return 1.0 / (math.exp(-s) + 1.0)


def softmax(scores):
    m = max(scores)
    e = [math.exp(s - m) for s in scores]
    total = sum(e)
    return [v / total for v in e]


X4 = column(1, 2, 3, 4)
X6 = column(1, 2, 3, 4, 5, 6)


# --- the three roads -------------------------------------------------------------------------

def test_regression_road_mean_then_residual_steps():
    # mean 2; residuals -1/1 split at 2.5; lr 0.5 gives 1.5/2.5, then 1.25/2.75.
    model = GradientBoosting(n_estimators=2, learning_rate=0.5).fit(X4, np.array([1.0, 1.0, 3.0, 3.0]))
    assert model is None
    gb = GradientBoosting(n_estimators=2, learning_rate=0.5)
    gb.fit(X4, np.array([1.0, 1.0, 3.0, 3.0]))
    pred = gb.predict(column(1, 2, 3, 4, 2.5, 2.6))
    assert pred.dtype == np.float64 and pred.shape == (6,)
    assert pred.tolist() == [1.25, 1.25, 2.75, 2.75, 1.25, 2.75]
    assert gb.feature_importances_ == [("x0", 1.0)]


def test_binary_road_log_odds_and_newton_leaves():
    # q = 3/4, c = ln 3; residuals -0.75 / 0.25 split at 1.5, curvature 0.1875, so the Newton
    # leaves are -4 and 4/3; lr 0.1.
    gb = GradientBoosting(n_estimators=1, learning_rate=0.1)
    gb.fit(X4, np.array([0, 1, 1, 1]))
    proba = gb.predict_proba(column(1, 4))
    c = math.log(3.0)
    assert proba.shape == (2, 2)
    assert proba[0, 1] == pytest.approx(sigmoid(c - 0.4), abs=1e-14)
    assert proba[1, 1] == pytest.approx(sigmoid(c + 0.4 / 3.0), abs=1e-14)
    assert proba[0, 0] == 1.0 - proba[0, 1]
    assert gb.predict(column(1, 4)).tolist() == [1.0, 1.0]


def test_multiclass_road_newton_leaves_per_class():
    # Equal shares: c_k = ln(1/3), p = 1/3, h = 2/9; each depth-2 tree gives its class's two rows
    # (4/3)/(4/9) = 3 and every other pair -1.5.
    gb = GradientBoosting(n_estimators=1, learning_rate=1.0, max_depth=2)
    gb.fit(X6, np.array([0, 0, 1, 1, 2, 2]))
    proba = gb.predict_proba(X6)
    assert proba.shape == (6, 3)
    c = math.log(1.0 / 3.0)
    for row, own in enumerate([0, 0, 1, 1, 2, 2]):
        scores = [c + (3.0 if k == own else -1.5) for k in range(3)]
        assert proba[row] == pytest.approx(softmax(scores), abs=1e-12)
    assert gb.predict(X6).tolist() == [0.0, 0.0, 1.0, 1.0, 2.0, 2.0]


@pytest.mark.parametrize("y, weights, expected", [
    (np.array([1.0, 2.0, 6.0]), None, [3.0]),
    (np.array([1.0, 2.0, 6.0]), [1.0, 1.0, 2.0], [3.75]),
])
def test_zero_rounds_regression_predicts_the_weighted_mean(y, weights, expected):
    gb = GradientBoosting(n_estimators=0)
    gb.fit(column(1, 2, 3), y, sample_weight=weights)
    assert gb.predict(column(0, 10)).tolist() == expected * 2
    assert gb.feature_importances_ is None


def test_zero_rounds_binary_predicts_the_initial_log_odds():
    gb = GradientBoosting(n_estimators=0)
    gb.fit(X4, np.array([0, 0, 0, 1]))
    c = math.log(0.25 / 0.75)
    proba = gb.predict_proba(column(0, 100))
    assert proba[:, 1].tolist() == [sigmoid(c)] * 2
    assert gb.predict(column(0)).tolist() == [0.0]


def test_zero_rounds_multiclass_predicts_the_class_shares():
    gb = GradientBoosting(n_estimators=0)
    gb.fit(column(1, 2, 3, 4, 5), np.array([0, 2, 2, 1, 2]))
    proba = gb.predict_proba(column(7))
    assert proba[0] == pytest.approx([0.2, 0.2, 0.6], abs=1e-15)
    assert gb.predict(column(7)).tolist() == [2.0]


def test_one_class_task_runs_the_multiclass_road():
    gb = GradientBoosting(n_estimators=5)
    gb.fit(column(1, 2, 3), np.array([0, 0, 0]))
    assert gb.predict_proba(column(1, 9)).tolist() == [[1.0], [1.0]]
    assert gb.predict(column(1, 9)).tolist() == [0.0, 0.0]


def test_all_positive_labels_predict_class_one():
    gb = GradientBoosting(n_estimators=3)
    gb.fit(column(1, 2, 3), np.array([1, 1, 1]))
    assert gb.predict(column(0, 5)).tolist() == [1.0, 1.0]
    assert gb.predict_proba(column(0)).shape == (1, 2)


def test_boolean_labels_are_classification():
    gb = GradientBoosting(n_estimators=3)
    gb.fit(X4, np.array([False, False, True, True]))
    assert gb.predict(X4).tolist() == [0.0, 0.0, 1.0, 1.0]


def test_fit_is_deterministic_and_weights_matter():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(200, 4))
    y = (x[:, 0] + 0.5 * x[:, 1] > 0).astype(np.int64)
    a, b = GradientBoosting(n_estimators=20), GradientBoosting(n_estimators=20, seed=7)
    a.fit(x, y)
    b.fit(x, y)
    assert np.array_equal(a.predict_proba(x), b.predict_proba(x))  # all rows every round: no draws
    w = np.where(y == 1, 5.0, 1.0)
    c = GradientBoosting(n_estimators=20)
    c.fit(x, y, sample_weight=w)
    assert not np.array_equal(a.predict_proba(x), c.predict_proba(x))
    assert (c.predict(x) == y).mean() > 0.9


# --- refusals ---------------------------------------------------------------------------------

def test_predict_proba_of_a_regression_model_has_no_probabilities():
    gb = GradientBoosting(n_estimators=2)
    gb.fit(X4, np.array([1.0, 2.0, 3.0, 4.0]))
    with pytest.raises(RuntimeError, match=REGRESSOR_PROBA_PATTERN):
        gb.predict_proba(X4)


def test_nan_in_x_is_refused_and_the_previous_model_kept():
    gb = GradientBoosting(n_estimators=2)
    gb.fit(X4, np.array([0, 1, 0, 1]))
    before = gb.predict_proba(X4)
    x = np.array([[1.0, 2.0], [3.0, np.nan]])
    with pytest.raises(ValueError, match=r"^invalid parameter: NaN found at row 1, column 1$"):
        gb.fit(x, np.array([1.0, 2.0]))
    assert np.array_equal(gb.predict_proba(X4), before)


def test_column_count_must_match_training():
    gb = GradientBoosting(n_estimators=1)
    gb.fit(np.ones((4, 3)), np.array([1.0, 2.0, 3.0, 4.0]))
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 3, got 4$"):
        gb.predict(np.ones((2, 4)))


@pytest.mark.parametrize("member", ["predict", "predict_proba"])
def test_unfitted_members(member):
    gb = GradientBoosting()
    with pytest.raises(RuntimeError, match=r"^Model not fitted\. Call fit\(\) first\.$"):
        getattr(gb, member)(X4)
    with pytest.raises(TypeError, match="x"):
        getattr(gb, member)([[1.0]])


def test_unfitted_save_and_importances(tmp_path):
    gb = GradientBoosting()
    with pytest.raises(RuntimeError, match=r"^Model not fitted\. Call fit\(\) first\.$"):
        gb.save(str(tmp_path / "m.json"))
    with pytest.raises(RuntimeError, match=r"^Model not fitted\. Call fit\(\) first\.$"):
        gb.feature_importances_


def test_fit_flags_follow_the_target_kind():
    gb = GradientBoosting(n_estimators=1)
    gb.fit(X4, np.array([0, 1, 0, 1]))
    assert gb.predict_proba(X4).shape == (4, 2)
    gb.fit(X4, np.array([0.5, 1.0, 0.0, 1.0]))
    with pytest.raises(RuntimeError, match=REGRESSOR_PROBA_PATTERN):
        gb.predict_proba(X4)


@pytest.mark.parametrize("weights, message", [
    ([1.0, 1.0], r"^sample_weight has 2 element\(s\) but x has 4 sample\(s\)"),
    ([1.0, -1.0, 1.0, 1.0], r"^sample_weight\[1\] is -1; sample weights must be >= 0$"),
    ([0.0, 0.0, 0.0, 0.0], r"^all 4 sample weights are zero"),
])
def test_bad_weights(weights, message):
    with pytest.raises(ValueError, match=message):
        GradientBoosting().fit(X4, np.array([0, 1, 0, 1]), sample_weight=weights)


# --- model file -------------------------------------------------------------------------------

def fitted(kind):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(120, 3))
    if kind == "regression":
        y = x[:, 0] * 2.0 + np.sin(x[:, 1])
    elif kind == "binary":
        y = (x[:, 0] > 0.1).astype(np.int64)
    else:
        y = np.digitize(x[:, 0], [-0.5, 0.0, 0.7]).astype(np.int64)
    gb = GradientBoosting(n_estimators=15, learning_rate=0.3, max_depth=3)
    gb.fit(x, y, sample_weight=rng.uniform(0.5, 2.0, size=120))
    return gb, x, kind != "regression"


@pytest.mark.parametrize("kind, mode", [
    ("regression", "Regression"),
    ("binary", "BinaryClassif"),
    ("multiclass", {"MultiClassif": {"n_classes": 4}}),
])
def test_save_load_round_trip_is_bit_exact(tmp_path, kind, mode):
    gb, x, is_classif = fitted(kind)
    first = tmp_path / "first.json"
    gb.save(str(first))
    doc = json.loads(first.read_text())
    assert list(doc) == ["format_version", "torvo_version", "model"]
    assert list(doc["model"]) == ["model_type", "initial", "trees", "learning_rate", "feature_names",
                                  "feature_importances", "mode"]
    assert doc["model"]["model_type"] == "GradientBoosting"
    assert doc["model"]["mode"] == mode
    assert doc["model"]["learning_rate"] == 0.3
    assert doc["model"]["feature_names"] == ["x0", "x1", "x2"]

    loaded = GradientBoosting.load(str(first), is_classif)
    assert loaded.get_params() == {"n_estimators": 100, "learning_rate": 0.1, "max_depth": 3, "seed": 42}
    assert np.array_equal(loaded.predict(x), gb.predict(x))
    if is_classif:
        assert np.array_equal(loaded.predict_proba(x), gb.predict_proba(x))
    assert loaded.feature_importances_ == gb.feature_importances_
    second = tmp_path / "second.json"
    loaded.save(str(second))
    assert second.read_bytes() == first.read_bytes()


def test_save_refuses_a_model_whose_file_could_not_be_read(tmp_path):
    # No weight on class 1: the initial log-odds is -inf, which the file cannot hold.
    gb = GradientBoosting(n_estimators=2)
    gb.fit(X4, np.array([0, 1, 0, 1]), sample_weight=[1.0, 0.0, 1.0, 0.0])
    assert gb.predict(X4).tolist() == [0.0] * 4
    assert gb.predict_proba(X4).tolist() == [[1.0, 0.0]] * 4
    path = tmp_path / "m.json"
    with pytest.raises(RuntimeError, match="initial"):
        gb.save(str(path))
    assert not path.exists()


def edit_saved(tmp_path, change):
    gb, x, _ = fitted("multiclass")
    path = tmp_path / "m.json"
    gb.save(str(path))
    doc = json.loads(path.read_text())
    change(doc["model"])
    path.write_text(json.dumps(doc))
    return str(path), gb, x


def test_mode_as_one_element_array_reads_like_the_object(tmp_path):
    path, gb, x = edit_saved(tmp_path, lambda m: m.update(mode={"MultiClassif": [4]}))
    assert np.array_equal(GradientBoosting.load(path, True).predict_proba(x), gb.predict_proba(x))


def test_unknown_record_keys_are_skipped(tmp_path):
    path, gb, x = edit_saved(tmp_path, lambda m: m.update(comment="hand edited"))
    assert np.array_equal(GradientBoosting.load(path, True).predict(x), gb.predict(x))


@pytest.mark.parametrize("change, message", [
    (lambda m: m.update(mode="MultiClassif"), "struct variant"),
    (lambda m: m.update(mode="Ranking"), "unknown variant `Ranking`"),
    (lambda m: m.update(mode={"Regression": None, "BinaryClassif": None}), "map with a single key"),
    (lambda m: m.update(mode=3), "string or map"),
    (lambda m: m.pop("learning_rate"), "missing field `learning_rate`"),
    (lambda m: m.update(initial=[None, 0.0, 0.0, 0.0]), "invalid type: null"),
    (lambda m: m.update(initial=[0.0, 0.0]), "initial"),
    (lambda m: m.update(mode={"MultiClassif": {"n_classes": 0}}), "n_classes"),
    (lambda m: m.update(feature_names=["a"]), "feature_importances has 3"),
    (lambda m: m["trees"].insert(0, {"Leaf": {"Class": [0, [1.0]]}}), "tree 0"),
    (lambda m: m["trees"].insert(0, {"Split": {"feature": 3, "threshold": 0.0, "left": {"Leaf": {"Value": 1.0}},
                                               "right": {"Leaf": {"Value": 2.0}}}}), "tree 0"),
])
def test_bad_records_are_refused_on_load(tmp_path, change, message):
    path, _, _ = edit_saved(tmp_path, change)
    with pytest.raises(RuntimeError, match=message):
        GradientBoosting.load(path, True)


def test_load_refuses_another_record_kind(tmp_path):
    tree = torvo.DecisionTree()
    tree.fit(X4, np.array([1.0, 2.0, 3.0, 4.0]))
    path = str(tmp_path / "tree.json")
    tree.save(path)
    with pytest.raises(ValueError, match=rf"^expected a 'GradientBoosting' model in {path}, found 'DecisionTree'$"):
        GradientBoosting.load(path)


# --- the class surface ------------------------------------------------------------------------

def test_class_signature_and_docstring():
    assert GradientBoosting.__doc__ is None
    assert GradientBoosting.__text_signature__ == "(n_estimators=..., learning_rate=..., max_depth=..., seed=...)"
    params = inspect.signature(GradientBoosting).parameters
    assert list(params) == ["n_estimators", "learning_rate", "max_depth", "seed"]
    assert all(p.default is Ellipsis for p in params.values())


FIT_DOC = ("`sample_weight`: optional per-sample\nweights, validated in the binding (length == n_samples,\n"
           "finite, >= 0, not all zero) before training; learners without\n"
           "weight support reject it with a clear ValueError.")
LOAD_DOC = ("Load a previously saved model from a JSON file. `is_classif` must\nmatch how the model was "
            "originally trained -- the saved file\ncarries no such flag of its own. Hyperparameters reset "
            "to the\nCONSTRUCTOR defaults (the file doesn't store them): a refit\nbehaves like a fresh "
            "default-constructed learner, not like the\n(unknown) original configuration -- call "
            "`set_params` first to\nrestore yours.")


# The explanation members come with the shared permutation-importance, SHAP and conformal routines.
EXPLANATION = pytest.mark.skipif(not hasattr(GradientBoosting, "shap_values"),
                                 reason="explanation members are not in this build yet")


@pytest.mark.parametrize("name, signature, doc", [
    ("fit", "($self, x, y, sample_weight=None)", FIT_DOC),
    ("predict", "($self, x)", None),
    ("predict_proba", "($self, x)", None),
    ("get_params", "($self)", "Return constructor hyperparameters as a dict."),
    ("set_params", "($self, **kwargs)",
     "Update hyperparameters in place; unknown\nkeys raise `ValueError`. Does not affect an already-fitted model."),
    ("save", "($self, path)", "Save the fitted model to a JSON file."),
    ("load", "(path, is_classif=False)", LOAD_DOC),
    pytest.param("shap_values", "($self, x, y, n_background=50, feature_names=None, target_class=1)",
                 "Compute SHAP values for each sample.", marks=EXPLANATION),
    pytest.param("permutation_importance",
                 '($self, x, y, metric="rmse", n_repeats=5, seed=42, feature_names=None)',
                 "Compute permutation importance.", marks=EXPLANATION),
    pytest.param("conformal_predict", "($self, x_cal, y_cal, x_test, alpha=0.1)", CONFORMAL_DOC,
                 marks=EXPLANATION),
])
def test_method_signatures_and_docstrings(name, signature, doc):
    member = getattr(GradientBoosting, name)
    assert member.__text_signature__ == signature
    assert member.__doc__ == doc


PROPERTIES_DOC = ("Declarative capability metadata as a dict (task support,\nweights, proba, NaN/categorical "
                  "tolerance, feature importance,\nserializability), the same values as\n"
                  "`torvo.learner_properties(id)`.")


@pytest.mark.parametrize("name, doc", [
    ("properties", PROPERTIES_DOC),
    ("supports_classification", "Whether this learner can train on classification targets (integer y)."),
    ("supports_regression", "Whether this learner can train on regression targets (continuous y)."),
    ("supports_sample_weight", "Whether `fit(..., sample_weight=...)` is actually consumed by\nthis learner "
                               "(passing weights to a non-supporting learner raises ValueError)."),
    ("feature_importances_", ""),
])
def test_attribute_docstrings(name, doc):
    assert getattr(GradientBoosting, name).__doc__ == doc


def test_capabilities_answer_before_fit():
    gb = GradientBoosting()
    assert gb.properties == {
        "supports_classification": True, "supports_regression": True, "supports_weights": True,
        "supports_proba": True, "supports_nan": False, "supports_categorical": False,
        "provides_feature_importance": True, "serializable": True,
    }
    assert list(gb.properties) == ["supports_classification", "supports_regression", "supports_weights",
                                   "supports_proba", "supports_nan", "supports_categorical",
                                   "provides_feature_importance", "serializable"]
    assert gb.properties is not gb.properties
    assert gb.supports_classification and gb.supports_regression and gb.supports_sample_weight
    with pytest.raises(AttributeError):
        gb.supports_regression = False


def test_parameters_defaults_positions_and_conversions():
    assert GradientBoosting().get_params() == {"n_estimators": 100, "learning_rate": 0.1, "max_depth": 3, "seed": 42}
    assert list(GradientBoosting().get_params()) == ["n_estimators", "learning_rate", "max_depth", "seed"]
    gb = GradientBoosting(200, 0.05)
    assert gb.get_params()["n_estimators"] == 200 and gb.get_params()["learning_rate"] == 0.05
    gb = GradientBoosting(learning_rate=1, n_estimators=True, seed=np.uint64(2**64 - 1), max_depth=0)
    params = gb.get_params()
    assert type(params["learning_rate"]) is float and params["learning_rate"] == 1.0
    assert params["n_estimators"] == 1 and type(params["n_estimators"]) is int
    assert params["seed"] == 2**64 - 1 and params["max_depth"] == 0
    assert math.isnan(GradientBoosting(learning_rate=float("nan")).get_params()["learning_rate"])
    GradientBoosting(n_estimators=0, learning_rate=-1.0)


@pytest.mark.parametrize("kwargs, error", [
    ({"n_estimators": 2.5}, TypeError),
    ({"max_depth": None}, TypeError),
    ({"learning_rate": "0.1"}, TypeError),
    ({"max_depth": -1}, OverflowError),
    ({"seed": 2**64}, OverflowError),
])
def test_constructor_refusals(kwargs, error):
    with pytest.raises(error) as info:
        GradientBoosting(**kwargs)
    if error is TypeError:
        assert str(info.value).startswith(f"argument '{next(iter(kwargs))}': ")


def test_constructor_call_shapes():
    with pytest.raises(TypeError):
        GradientBoosting(1, 0.1, 3, 42, 5)
    with pytest.raises(TypeError):
        GradientBoosting(depth=3)
    with pytest.raises(TypeError):
        GradientBoosting(100, n_estimators=100)


def test_max_depth_zero_reaches_the_learner():
    gb = GradientBoosting(n_estimators=3, max_depth=0, learning_rate=1.0)
    gb.fit(X4, np.array([1.0, 1.0, 3.0, 3.0]))
    assert gb.predict(X4).tolist() == [2.0] * 4  # every tree is a root leaf of mean residual 0


def test_set_params_walks_keys_in_order():
    gb = GradientBoosting()
    assert gb.set_params() is None
    assert gb.set_params(n_estimators=7, learning_rate=2) is None
    assert gb.get_params()["n_estimators"] == 7 and gb.get_params()["learning_rate"] == 2.0
    with pytest.raises(ValueError, match=r"^invalid parameter 'depth' for this estimator$"):
        gb.set_params(max_depth=5, depth=1)
    assert gb.get_params()["max_depth"] == 5
    with pytest.raises(ValueError, match=r"^invalid parameter 'depth' for this estimator$"):
        gb.set_params(depth=1, max_depth=9)
    assert gb.get_params()["max_depth"] == 5
    with pytest.raises(TypeError) as info:
        gb.set_params(seed="1")
    assert str(info.value).startswith("argument 'seed': ")
    with pytest.raises(OverflowError):
        gb.set_params(n_estimators=-1)
    with pytest.raises(TypeError):
        gb.set_params(5)
    with pytest.raises(TypeError):
        gb.get_params(1)


def test_set_params_leaves_the_fitted_model_alone():
    gb = GradientBoosting(n_estimators=10)
    gb.fit(X6, np.array([0.0, 1.0, 4.0, 9.0, 16.0, 25.0]))
    before = gb.predict(X6)
    gb.set_params(n_estimators=1)
    assert gb.get_params()["n_estimators"] == 1
    assert np.array_equal(gb.predict(X6), before)


def test_load_is_static_and_checks_its_arguments(tmp_path):
    gb, x, _ = fitted("binary")
    path = str(tmp_path / "m.json")
    gb.save(path)
    other = GradientBoosting(n_estimators=3)
    loaded = other.load(path, is_classif=np.bool_(True))
    assert other.get_params()["n_estimators"] == 3
    assert np.array_equal(loaded.predict(x), gb.predict(x))
    with pytest.raises(TypeError, match="is_classif"):
        GradientBoosting.load(path, None)
    with pytest.raises(TypeError, match="path"):
        GradientBoosting.load(tmp_path / "m.json")
    with pytest.raises(RuntimeError):
        GradientBoosting.load(str(tmp_path / "missing.json"))
