"""Argument errors shared by every class call, member and module function: a call that does not fit the
signature is refused with the class call's TypeError texts; a value that does not convert names its
argument (also inside containers and in set_params) and never an internal type; help() shows module
functions as functions of the package."""
import inspect
import pydoc
import re

import numpy as np
import pytest

import torvo
import torvo._torvo as ext
from learner_catalog import available, available_spatial

STANDARD = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}
# Texts of the binding layer or of C++ that a user must never see.
INTERNAL = re.compile(r"\bVec\b|`|'Sequence'|\bC (long|int)\b|signed char|pybind11|std::|incompatible function "
                      r"arguments|\b[ui](8|16|32|64)\b|\bf64\b|usize|uint64_t|int64_t")

# Constructor arguments of the classes that have required parameters.
REQUIRED_CONSTRUCTOR_ARGUMENTS = {
    "CsvLoader": ("data.csv", "y"),
    "KMeans": (2,),
    "DBSCAN": (0.5,),
    "StratifiedCV": (2, [0, 1, 0, 1]),
    "GroupCV": (2, [0, 1, 2, 3]),
    "TimeSeriesCV": (1,),
    "SpatialBlockCV": (2, [(0.0, 0.0), (1.0, 1.0), (2.0, 2.0), (3.0, 3.0)]),
    "SpatialBufferCV": (2, [(0.0, 0.0), (1.0, 1.0), (2.0, 2.0), (3.0, 3.0)], 0.5),
    "TLearner": ("linear_regression", "linear_regression"),
    "SLearner": ("linear_regression",),
    "XLearner": ("linear_regression",) * 4 + ("logistic_regression",),
    "RLearner": ("linear_regression", "logistic_regression", "linear_regression"),
    "DrLearner": ("linear_regression", "linear_regression", "logistic_regression", "linear_regression"),
}


def module_members():
    return [(name, getattr(ext, name)) for name in vars(ext) if name not in STANDARD]


ENTRIES = {entry.name: entry for entry in available() + available_spatial()}


def make(cls):
    if cls.__name__ in ENTRIES:
        return ENTRIES[cls.__name__].make()
    return cls(*REQUIRED_CONSTRUCTOR_ARGUMENTS.get(cls.__name__, ()))


def callables():
    """(name in messages, callable) for every class call, method, static method and module function."""
    out = []
    for name, member in module_members():
        if not inspect.isclass(member):
            out.append((name, member))
            continue
        out.append((name, member))
        obj = make(member)
        for attr, value in vars(member).items():
            if attr.startswith("_") or isinstance(value, property) or not callable(getattr(member, attr)):
                continue
            out.append((f"{name}.{attr}", getattr(obj, attr)))
    return out


CALLABLES = callables()


def parameters(fn):
    return list(inspect.signature(fn).parameters.values())


def fixed(params):
    return [p for p in params if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]


@pytest.mark.parametrize("callee, fn", CALLABLES, ids=[c for c, _ in CALLABLES])
def test_a_call_that_does_not_fit_the_signature_gets_the_class_call_texts(callee, fn):
    params = parameters(fn)
    names = [p.name for p in fixed(params)]
    required = [p.name for p in fixed(params) if p.default is inspect.Parameter.empty]
    name = re.escape(callee)
    # The shape is checked before any value is converted, so None stands for every value.
    if not any(p.kind == p.VAR_KEYWORD for p in params):
        with pytest.raises(TypeError, match=rf"^{name}\(\) got an unexpected keyword argument 'bogus'$"):
            fn(*[None] * len(required), bogus=None)
    if not any(p.kind == p.VAR_POSITIONAL for p in params):
        n = len(names)
        with pytest.raises(TypeError, match=rf"^{name}\(\) takes at most {n} positional arguments? \({n + 1} given\)$"):
            fn(*[None] * (n + 1))
    if required:
        with pytest.raises(TypeError, match=rf"^{name}\(\) missing required argument '{required[0]}'$"):
            fn()
        with pytest.raises(TypeError, match=rf"^{name}\(\) got multiple values for argument '{required[0]}'$"):
            fn(None, **{required[0]: None})


class Opaque:
    """A value no argument accepts."""


def check_names(error, name):
    message = str(error.value)
    assert re.search(rf"\b{re.escape(name)}\b", message), message
    assert not INTERNAL.search(message), message


# Values that convert, by parameter name, so that one hostile value at a time is what fails.
X = np.random.default_rng(0).normal(size=(24, 3))
VALID = {
    "x": X, "x_cal": X, "x_test": X, "y_cal": X[:, 0], "a": [1.0, 2.0, 3.0], "b": [2.0, 1.0, 5.0],
    "scores": [0.5, 0.6], "y_true": [0, 1, 1], "y_pred": [0, 1, 0], "y_proba": [[0.5, 0.5]] * 3,
    "feature_names": None, "labels": [0, 1] * 12, "cal_pred": [1.0, 2.0], "cal_truth": [1.5, 2.5],
    "test_pred": [1.0], "coords": [(float(i), 0.0) for i in range(24)], "n_samples": 24, "metric": "rmse",
    "n_repeats": 2, "n_background": 3, "confidence": 0.9, "n_bootstrap": 20, "k": 2, "id": "random_forest",
}


def fitted_learners():
    out = []
    for entry in available():
        task = "classif" if entry.classification else "regress"
        y = (X[:, 0] > 0).astype(np.int64) if task == "classif" else 2.0 * X[:, 0]
        model = entry.make(task)
        model.fit(X, y)
        out.append((entry.name, model, y))
    return out


def hostile_cases():
    """(label, callable, keyword arguments with every value valid, the parameter to spoil)."""
    cases = []
    for name, model, y in fitted_learners():
        for attr in ("fit", "predict", "predict_proba", "shap_values", "permutation_importance",
                     "conformal_predict", "save", "predict_quantile", "predict_interval"):
            if not hasattr(model, attr):
                continue
            fn = getattr(model, attr)
            values = {p.name: VALID.get(p.name, y if p.name == "y" else p.default) for p in fixed(parameters(fn))}
            values.pop("sample_weight", None)
            for p in values:
                cases.append((f"{name}.{attr}", fn, values, p))
    for name, member in module_members():
        if inspect.isclass(member):
            continue
        values = {p.name: VALID.get(p.name, p.default) for p in fixed(parameters(member))}
        if name.startswith("filter_") or name == "rfe":
            values.update(y=[0, 1] * 12, feature_names=["a", "b", "c"])
        for p in values:
            cases.append((name, member, values, p))
    return cases


HOSTILE = hostile_cases()


@pytest.mark.parametrize("label, fn, values, name", HOSTILE, ids=[f"{c[0]}-{c[3]}" for c in HOSTILE])
def test_a_value_that_does_not_convert_names_its_argument(label, fn, values, name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # save() with a text path writes there
    for bad in (Opaque(), "abc", ["abc"], -1, 2**64, 1.5):
        try:
            fn(**{**values, name: bad})
        except (TypeError, OverflowError) as error:
            message = str(error)
            assert re.search(rf"\b{re.escape(name)}\b", message), (label, bad, message)
            assert not INTERNAL.search(message), (label, bad, message)
        except (ValueError, RuntimeError, NotImplementedError) as error:
            assert not INTERNAL.search(str(error)), (label, bad, str(error))
    with pytest.raises((TypeError, ValueError)) as info:
        fn(**{**values, name: Opaque()})
    owner = ENTRIES.get(label.removesuffix(".fit")) if label.endswith(".fit") else None
    if owner is not None and owner.non_integer_y_refusal and name == "y":
        assert str(info.value) == owner.non_integer_y_refusal  # the class's own text, before y is read
        return
    check_names(info, name)


OBJECT_SETTINGS = {"param_space"}


@pytest.mark.parametrize("entry", list(ENTRIES.values()), ids=str)
def test_constructor_and_set_params_name_the_parameter(entry):
    cls = getattr(torvo, entry.name)
    for p in parameters(cls):
        for bad in (Opaque(), "abc", [Opaque()]):
            for call in (lambda: entry.make(**{p.name: bad}), lambda: entry.make().set_params(**{p.name: bad})):
                try:
                    call()
                except (TypeError, OverflowError) as error:
                    message = str(error)
                    assert message.startswith(f"argument '{p.name}': "), message
                    assert not INTERNAL.search(message), message
                except ValueError as error:
                    assert not INTERNAL.search(str(error)), str(error)
        # A setting kept as the object given (a search space) is only read at fit.
        if p.name not in OBJECT_SETTINGS:
            with pytest.raises(TypeError) as info:
                entry.make().set_params(**{p.name: Opaque()})
            check_names(info, p.name)


def test_set_params_names_the_key_and_keeps_the_exception_class():
    model = torvo.RandomForest()
    with pytest.raises(TypeError, match=r"^argument 'max_depth': expected an integer, got str$"):
        model.set_params(max_depth="x")
    with pytest.raises(OverflowError, match=r"^argument 'max_depth': expected an integer from 0 to "
                                            r"18446744073709551615, got -1$"):
        model.set_params(max_depth=-1)


BOOSTERS = [n for n in ("XGBoost", "LightGBM", "CatBoost") if hasattr(torvo, n)]


@pytest.mark.parametrize("cls_name", BOOSTERS)
@pytest.mark.parametrize("y_val, text", [
    ("ab", "expected a sequence of numbers, got str"),
    (Opaque(), "expected a sequence of numbers, got Opaque"),
    ([0.5, "a", 1.0, 0.0], "sequence item 1: expected a number, got str"),
])
def test_eval_set_targets_name_eval_set(cls_name, y_val, text):
    x = X[:4]
    with pytest.raises(TypeError) as info:
        getattr(torvo, cls_name)(n_estimators=2).fit(X, 2.0 * X[:, 0], eval_set=(x, y_val))
    assert str(info.value) == f"argument 'eval_set': {text}"


def fitted_tree():
    model = torvo.DecisionTree()
    model.fit(X, [0, 1] * 12)
    return model


@pytest.mark.parametrize("call, error, text", [
    (lambda: torvo.DecisionTree().fit(X, [0, 1] * 12, sample_weight="w"), TypeError,
     "argument 'sample_weight': expected a sequence of numbers, got str"),
    (lambda: torvo.DecisionTree().fit(X, [0, 1] * 12, sample_weight=[1.0] * 23 + [None]), TypeError,
     "argument 'sample_weight': sequence item 23: expected a number, got NoneType"),
    (lambda: torvo.XGBoost().fit(X, [0, 1] * 12, cat_features=[0, -1]), OverflowError,
     "argument 'cat_features': sequence item 1: expected an integer from 0 to 18446744073709551615, got -1"),
    (lambda: fitted_tree().shap_values(X, [0, 1] * 12, feature_names=["a", 1, "c"]), TypeError,
     "argument 'feature_names': sequence item 1: expected a str, got int"),
    (lambda: torvo.accuracy_score("abc", [0]), TypeError, "argument 'y_true': expected a sequence of integers, got str"),
    (lambda: torvo.logloss_score([0], "abc"), TypeError,
     "argument 'y_proba': expected a sequence of sequences of numbers, got str"),
    (lambda: torvo.logloss_score([0], [[0.5, "p"]]), TypeError,
     "argument 'y_proba': sequence item 0: sequence item 1: expected a number, got str"),
    (lambda: torvo.AutoTuner("rf", {"max_depth": {"type": 5}}, cv=2).fit(X, [0, 1] * 12), TypeError,
     "argument 'param_space': expected a str, got int"),
    (lambda: torvo.GroupCV(2, "ab"), TypeError, "argument 'groups': expected a sequence of integers, got str"),
    (lambda: torvo.XGBoost(monotone_constraints=[0, 200]), OverflowError,
     "argument 'monotone_constraints': sequence item 1: expected an integer from -128 to 127, got 200"),
])
def test_conversion_texts(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == text


@pytest.mark.parametrize("name, fn", [(n, f) for n, f in module_members() if not inspect.isclass(f)])
def test_help_shows_module_functions_as_functions_of_the_package(name, fn):
    text = pydoc.render_doc(fn)
    assert "pybind11" not in text and " method of " not in text, text
    assert f"function {name} in module torvo\n" in text, text
    assert pydoc.plain(text).splitlines()[2] == name + str(inspect.signature(fn))
    assert fn.__module__ == "torvo" and getattr(fn, "__self__", None) is None
