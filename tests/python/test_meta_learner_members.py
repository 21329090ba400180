"""The seven meta-learner classes side by side: exactly their member set, kinds, signatures and
docstrings; save and load; and what the explanation members answer over each class's trained model
(which calls succeed, what they explain, and the borrow they hold)."""
import inspect
import json
import math
import threading

import numpy as np
import pytest

import torvo
from learner_catalog import available
from member_texts import CONFORMAL_DOC, default_rmse_refusal
from meta_fixtures import COMPOSITE
from meta_fixtures import NOT_FITTED_TEXT as NOT_FITTED

REGRESSION_ONLY = "conformal_predict is only available for regression models"
SUPPORTS_DOCS = {
    "supports_classification": "Whether this learner can train on classification targets (integer y).",
    "supports_regression": "Whether this learner can train on regression targets (continuous y).",
}

# Per class: its text signature, its members beyond the common ones, (supports_classification,
# supports_regression), and words its class docstring must carry (None: no class docstring).
CLASSES = {
    "Bagging": ("(base, n_estimators=10, seed=42)", {"predict_proba", "feature_importances_"}, (True, True), None),
    "Stacking": ("(base_learners, meta=..., cv_folds=5, cv_seed=42)", {"predict_proba"}, (True, True), None),
    "DynamicEnsemble": ("(base_learners, k_neighbors=7, dsel_fraction=0.3, seed=42)", {"predict_proba"},
                        (True, False), None),
    "CalibratedClassifier": ("(base, method=..., calib_fraction=0.3, seed=42)",
                             {"predict_proba", "feature_importances_"}, (True, False),
                             ["Platt", "isotonic", "held-out", "refits the base on all the data", "Classification only",
                              "AUC"]),
    "CostSensitiveClassifier": ("(base, cost_matrix)", {"predict_proba", "feature_importances_"}, (True, False), None),
    "TargetTransformRegressor": ("(base, transform=...)", {"feature_importances_"}, (False, True),
                                 ["log, log1p, sqrt or standardize", "inverse transform", "Regression only",
                                  "median"]),
    "ThresholdedClassifier": ("(base, threshold=None, metric=..., calib_fraction=0.3, seed=42)",
                              {"predict_proba", "feature_importances_", "best_threshold_"}, (True, False),
                              ["fixed", "tuned on a holdout", "Binary classification only", "best_threshold_",
                               "CostSensitiveClassifier"]),
}
COMMON_MEMBERS = {"fit", "predict", "get_params", "set_params", "shap_values", "permutation_importance",
                  "conformal_predict", "supports_classification", "supports_regression", "save", "load"}
ATTRIBUTES = {"feature_importances_", "best_threshold_", "supports_classification", "supports_regression"}
METHOD_SIGNATURES = {
    "fit": "($self, x, y, sample_weight=None)",
    "predict": "($self, x)",
    "predict_proba": "($self, x)",
    "get_params": "($self)",
    "set_params": "($self, **kwargs)",
    "shap_values": "($self, x, y, n_background=50, feature_names=None, target_class=1)",
    "permutation_importance": '($self, x, y, metric="rmse", n_repeats=5, seed=42, feature_names=None)',
    "conformal_predict": "($self, x_cal, y_cal, x_test, alpha=0.1)",
    "save": "($self, path)",
    "load": "(path, is_classif=False)",
}
# Methods whose docstring is only their text signature.
BARE_METHODS = ("predict", "predict_proba", "get_params", "set_params")

ENTRIES = {e.name: e for e in available() if e.name in CLASSES}
pytestmark = pytest.mark.skipif(len(ENTRIES) != len(CLASSES), reason="meta-learner classes missing from this build")
NAMES = list(CLASSES)
CLASSIFIERS = [n for n in NAMES if CLASSES[n][2][0]]
REGRESSORS = [n for n in NAMES if CLASSES[n][2][1]]
MULTICLASS = [n for n in CLASSIFIERS if not ENTRIES.get(n) or not ENTRIES[n].binary_only]


def classification_data(n=150, classes=2, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    score = x[:, 0] - 0.5 * x[:, 1]
    y = (score > 0).astype(np.int64) if classes == 2 else np.digitize(score, [-0.6, 0.6]).astype(np.int64)
    return x, y


def regression_data(n=120, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    return x, 3.0 * x[:, 0] - x[:, 1] + 0.05 * rng.normal(size=n)


def fitted(name, x, y, **overrides):
    task = "classif" if y.dtype.kind in "iub" else "regress"
    model = ENTRIES[name].make(task, y, **overrides)
    model.fit(x, y)
    return model


# --- registration ---------------------------------------------------------------------------------

@pytest.mark.parametrize("name", NAMES)
def test_member_set_and_kinds(name):
    cls = getattr(torvo, name)
    _, extra, supports, _ = CLASSES[name]
    members = COMMON_MEMBERS | extra
    assert {m for m in dir(cls) if not m.startswith("_")} == members
    for member in members:
        raw = cls.__dict__[member]
        if member in ATTRIBUTES:
            assert inspect.isdatadescriptor(raw), member
        elif member == "load":
            assert isinstance(raw, staticmethod), member
        else:
            assert inspect.ismethoddescriptor(raw) and not isinstance(raw, staticmethod), member
    model = ENTRIES[name].make()
    assert (model.supports_classification, model.supports_regression) == supports
    for attribute in ATTRIBUTES & members:
        with pytest.raises(AttributeError):
            setattr(model, attribute, 1)
    with pytest.raises(TypeError):
        model.get_params(1)
    with pytest.raises(TypeError):
        model.get_params(x=1)


@pytest.mark.parametrize("name", NAMES)
def test_signatures_and_docstrings(name):
    cls = getattr(torvo, name)
    signature, extra, _, doc_words = CLASSES[name]
    assert cls.__text_signature__ == signature
    if doc_words is None:
        assert cls.__doc__ in (None, "")
    else:
        text = " ".join(cls.__doc__.split())
        for words in doc_words:
            assert words in text, words
    for member, expected in METHOD_SIGNATURES.items():
        if member in COMMON_MEMBERS | extra:
            assert getattr(cls, member).__text_signature__ == expected, member
    for member in BARE_METHODS:
        if member in COMMON_MEMBERS | extra:
            assert getattr(cls, member).__doc__ in (None, ""), member
    assert cls.shap_values.__doc__ == "Compute SHAP values for each sample."
    assert cls.permutation_importance.__doc__ == "Compute permutation importance."
    assert cls.conformal_predict.__doc__ == CONFORMAL_DOC
    assert cls.save.__doc__ == "Save the fitted model to a JSON file."
    load_doc = " ".join(cls.load.__doc__.split())
    for words in ("previously saved model from a JSON file", "is_classif", "constructor defaults", "set_params"):
        assert words.lower() in load_doc.lower(), words
    fit_doc = " ".join(cls.fit.__doc__.split())
    assert "sample_weight" in fit_doc
    if name in ("CalibratedClassifier", "ThresholdedClassifier"):
        assert "rejected with a clear ValueError" in fit_doc
    else:
        assert "ValueError" in fit_doc and "not all zero" in fit_doc
    for attribute, doc in SUPPORTS_DOCS.items():
        assert cls.__dict__[attribute].__doc__ == doc
    if "feature_importances_" in extra:
        assert cls.__dict__["feature_importances_"].__doc__ in (None, "")
    if "best_threshold_" in extra:
        text = " ".join(cls.__dict__["best_threshold_"].__doc__.split())
        assert "decision threshold" in text and "Raises if not fitted" in text


@pytest.mark.parametrize("name", NAMES)
def test_save_and_load_always_refuse(name, tmp_path):
    cls = getattr(torvo, name)
    path = tmp_path / "model.json"
    model = ENTRIES[name].make()
    with pytest.raises(TypeError, match="path"):
        model.save(3)
    with pytest.raises(RuntimeError) as caught:
        model.save(str(path))
    assert str(caught.value) == NOT_FITTED
    x, y = classification_data() if CLASSES[name][2][0] else regression_data()
    model = fitted(name, x, y)
    with pytest.raises(NotImplementedError) as caught:
        model.save(str(path))
    assert str(caught.value) == COMPOSITE and not path.exists()
    forest = torvo.RandomForest(n_estimators=2, max_depth=2)
    forest.fit(x, y)
    forest.save(str(path))
    assert json.loads(path.read_text())["model"]["model_type"] == "RandomForest"
    for flag in (False, True):
        with pytest.raises(ValueError) as caught:
            cls.load(str(path), is_classif=flag)
        assert str(caught.value) == f"expected a '{name}' model in {path}, found 'RandomForest'"
    # The flag is converted before the file is looked for.
    with pytest.raises(TypeError, match="is_classif"):
        cls.load(str(tmp_path / "missing.json"), is_classif=1)
    with pytest.raises(RuntimeError):
        cls.load(str(tmp_path / "missing.json"), is_classif=True)


# --- what each class's trained model lets the members do ------------------------------------------

@pytest.mark.parametrize("name", CLASSIFIERS)
def test_a_classifier_needs_a_classification_metric_and_refuses_conformal(name):
    x, y = classification_data()
    model = fitted(name, x, y)
    with pytest.raises(RuntimeError) as caught:
        model.permutation_importance(x, y)
    assert str(caught.value) == default_rmse_refusal("permutation_importance")
    for metric in ("accuracy", "f1", "logloss", "auc", "brier"):
        result = model.permutation_importance(x, y, metric=metric, n_repeats=2)
        assert sorted(r["feature"] for r in result) == ["f0", "f1", "f2"]
    assert model.permutation_importance(x, y, metric="accuracy")[0]["feature"] == "f0"
    # Refused without predicting, whatever the calibration data.
    with pytest.raises(RuntimeError) as caught:
        model.conformal_predict(x[:0], [], x[:0], alpha=5.0)
    assert str(caught.value) == REGRESSION_ONLY


@pytest.mark.parametrize("name", CLASSIFIERS)
def test_classifier_shap_explains_the_probability_of_target_class(name):
    x, y = classification_data(classes=2 if name not in MULTICLASS else 3)
    model = fitted(name, x, y)
    proba = model.predict_proba(x[:25])
    k = proba.shape[1]
    for target in range(k):
        result = model.shap_values(x[:25], y[:25], n_background=12, target_class=target)
        np.testing.assert_allclose(result["values"].sum(axis=1), proba[:, target] - result["base_value"], atol=1e-9)
    with pytest.raises(ValueError) as caught:
        model.shap_values(x, y, target_class=k)
    assert str(caught.value) == f"invalid parameter: target_class {k} out of range"


@pytest.mark.parametrize("name", REGRESSORS)
def test_regressor_shap_ignores_target_class_and_explains_the_prediction(name):
    x, y = regression_data()
    model = fitted(name, x, y)
    plain = model.shap_values(x[:30], y[:30], n_background=10)
    np.testing.assert_allclose(plain["values"].sum(axis=1), model.predict(x[:30]) - plain["base_value"], atol=1e-9)
    other = model.shap_values(x[:30], y[:30], n_background=10, target_class=5)
    np.testing.assert_array_equal(other["values"], plain["values"])
    assert other["base_value"] == plain["base_value"]
    assert model.permutation_importance(x, y)[0]["feature"] == "f0"  # the default "rmse" works


@pytest.mark.parametrize("name", REGRESSORS)
@pytest.mark.parametrize("n_cal, alpha", [(40, 0.1), (19, 0.1), (9, 0.1), (9, 0.05)])
def test_conformal_rank_and_exact_width(name, n_cal, alpha):
    x, y = regression_data()
    model = fitted(name, x, y)
    x_cal, y_cal = regression_data(n_cal, seed=5)
    x_test, _ = regression_data(6, seed=6)
    result = model.conformal_predict(x_cal, y_cal, x_test, alpha=alpha)
    residuals = sorted(np.abs(model.predict(x_cal) - y_cal))
    rank = math.ceil((n_cal + 1) * (1 - alpha))
    q = result["interval_width"]
    assert q == (math.inf if rank > n_cal else residuals[rank - 1])
    np.testing.assert_array_equal(result["predictions"], model.predict(x_test))
    np.testing.assert_array_equal(result["lower"], result["predictions"] - q)
    np.testing.assert_array_equal(result["upper"], result["predictions"] + q)
    assert result["alpha"] == alpha


def test_bagging_refitted_with_float_targets_answers_conformal():
    x, y = classification_data()
    model = fitted("Bagging", x, y)
    with pytest.raises(RuntimeError, match=REGRESSION_ONLY):
        model.conformal_predict(x, y.astype(float), x)
    model.fit(x, y.astype(float))
    assert list(model.conformal_predict(x, y.astype(float), x)) == [
        "predictions", "lower", "upper", "interval_width", "alpha"]


def test_target_transform_intervals_lie_on_the_scale_of_y():
    rng = np.random.default_rng(8)
    x = rng.normal(size=(120, 3))
    y = np.exp(1.0 + x[:, 0] + 0.1 * rng.normal(size=120))
    model = torvo.TargetTransformRegressor("linear_regression", transform="log")
    model.fit(x, y)
    result = model.conformal_predict(x[:40], y[:40], x[40:50], alpha=0.2)
    predictions = model.predict(x[40:50])
    np.testing.assert_array_equal(result["predictions"], predictions)
    assert (predictions > 0).all()
    residuals = sorted(np.abs(model.predict(x[:40]) - y[:40]))
    assert result["interval_width"] == residuals[math.ceil(41 * 0.8) - 1]
    np.testing.assert_array_equal(result["lower"], predictions - result["interval_width"])
    np.testing.assert_array_equal(result["upper"], predictions + result["interval_width"])


# Pairs of settings that change the labels but not the probabilities the labels come from.
LABEL_RULES = {
    "CostSensitiveClassifier": ({"cost_matrix": [[0.0, 1.0], [1.0, 0.0]]}, {"cost_matrix": [[0.0, 1.0], [8.0, 0.0]]}),
    "ThresholdedClassifier": ({"threshold": 0.2}, {"threshold": 0.8}),
}


@pytest.mark.parametrize("name", list(LABEL_RULES))
def test_shap_and_probability_measures_do_not_depend_on_the_label_rule(name):
    x, y = classification_data(seed=4)
    x = x + 0.8 * np.random.default_rng(5).normal(size=x.shape)  # overlapping classes: the rule matters
    first, second = (fitted(name, x, y, base="logistic_regression", **rule) for rule in LABEL_RULES[name])
    assert not np.array_equal(first.predict(x), second.predict(x))
    np.testing.assert_array_equal(first.predict_proba(x), second.predict_proba(x))
    a, b = (m.shap_values(x[:30], y[:30], n_background=10) for m in (first, second))
    np.testing.assert_array_equal(a["values"], b["values"])
    assert a["base_value"] == b["base_value"] and a["global_importance"] == b["global_importance"]
    for metric in ("logloss", "auc", "brier"):
        assert (first.permutation_importance(x, y, metric=metric, n_repeats=3)
                == second.permutation_importance(x, y, metric=metric, n_repeats=3))
    # Label measures score each object's own labels.
    assert (first.permutation_importance(x, y, metric="accuracy", n_repeats=3)
            != second.permutation_importance(x, y, metric="accuracy", n_repeats=3))


# --- the borrow an explanation member holds ------------------------------------------------------

class Hook:
    """An argument whose conversion runs `action`: the member converts it while holding the object."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __index__(self):
        self.action()
        return self.value

    def __float__(self):
        self.action()
        return float(self.value)


def refusals(*calls):
    out = []
    for call in calls:
        try:
            call()
            out.append(None)
        except RuntimeError as error:
            out.append(str(error))
    return out


@pytest.mark.parametrize("name", NAMES)
def test_an_explanation_member_holds_the_object_shared(name):
    x, y = classification_data() if CLASSES[name][2][0] else regression_data()
    model = fitted(name, x, y)
    before = model.predict(x)
    seen = []

    def meddle():
        seen.append(refusals(lambda: model.fit(x, y), lambda: model.set_params(),
                             lambda: model.predict(x[:3]), lambda: model.get_params()))

    metric = "accuracy" if model.supports_classification else "rmse"
    model.shap_values(x[:5], y[:5], n_background=Hook(3, meddle))
    model.permutation_importance(x, y, metric=metric, n_repeats=Hook(1, meddle))
    try:
        model.conformal_predict(x, y.astype(float), x, alpha=Hook(0.1, meddle))
    except RuntimeError as error:
        assert str(error) == REGRESSION_ONLY and model.supports_classification
    # fit and set_params are refused; shared members run alongside.
    assert seen == [["Already borrowed", "Already borrowed", None, None]] * 3
    np.testing.assert_array_equal(model.predict(x), before)


def test_fit_and_set_params_are_refused_while_the_body_runs_without_the_lock():
    x, y = regression_data(n=3000)
    model = torvo.Bagging("decision_tree", n_estimators=20)
    model.fit(x, y)
    for _ in range(20):  # the body can end before both calls land on a busy machine: run the race again
        started, errors = threading.Event(), []

        def explain():
            started.set()
            model.permutation_importance(x, y, n_repeats=60)

        thread = threading.Thread(target=explain)
        thread.start()
        started.wait()
        while thread.is_alive() and len(errors) < 2:
            try:
                model.set_params(seed=42)
            except RuntimeError as error:
                errors.append(str(error))
                # Still running: fit is refused the same way.
                try:
                    model.fit(x, y)
                except RuntimeError as fit_error:
                    errors.append(str(fit_error))
        thread.join()
        if len(errors) == 2:
            break
    assert errors == ["Already borrowed", "Already borrowed"]


def borrow_errors_while_fitting(model, x, y, call, passes, attempts=20):
    """Calls `call` over and over while `model.fit(x, y)` runs on another thread, until `call` raises
    a RuntimeError that is not one of `passes`; gives the texts of those errors. A fit can end before
    the first call lands on a busy machine, so the race is run again, up to `attempts` times."""
    errors = []
    for _ in range(attempts):
        started = threading.Event()

        def train():
            started.set()
            model.fit(x, y)

        thread = threading.Thread(target=train)
        thread.start()
        started.wait()
        while thread.is_alive() and not errors:
            try:
                call()
            except RuntimeError as error:
                if str(error) not in passes:
                    errors.append(str(error))
            except TypeError:
                pass  # the object was free and the argument was read
        thread.join()
        if errors:
            break
    return errors


def test_an_explanation_member_is_refused_while_fit_runs():
    x, y = regression_data(n=3000)
    model = torvo.Bagging("decision_tree", n_estimators=40)
    errors = borrow_errors_while_fitting(model, x, y, lambda: model.shap_values(x[:2], y[:2], n_background=2),
                                         passes=(NOT_FITTED,))
    assert errors == ["Already mutably borrowed"]


@pytest.mark.parametrize("name", NAMES)
def test_threads_explaining_one_object_agree_with_one_thread(name):
    """Every trained meta-model's predict only reads: many explanations at once give the serial bytes."""
    x, y = classification_data(n=300) if CLASSES[name][2][0] else regression_data(n=300)
    model = fitted(name, x, y)
    metric = "accuracy" if model.supports_classification else "r2"
    answer = model.predict_proba if "predict_proba" in CLASSES[name][1] else model.predict

    def explain():
        return (model.shap_values(x[:20], y[:20], n_background=10)["values"],
                model.permutation_importance(x, y, metric=metric, n_repeats=3), answer(x))

    expected = explain()
    results = [None] * 6

    def work(i):
        results[i] = explain()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for shap, importance, prediction in results:
        np.testing.assert_array_equal(shap, expected[0])
        assert importance == expected[1]
        np.testing.assert_array_equal(prediction, expected[2])


@pytest.mark.parametrize("name", ["Bagging", "CostSensitiveClassifier"])
def test_save_takes_the_object_before_it_reads_the_path(name):
    x, y = classification_data(n=3000)
    model = ENTRIES[name].make("classif", y, **({"n_estimators": 40} if name == "Bagging" else {}))
    assert borrow_errors_while_fitting(model, x, y, lambda: model.save(3), passes=()) == ["Already mutably borrowed"]
