"""Reader texts shared by many model-file records: surplus values in a positional form, the value
under a unit mode given as an object, whole positional member records and plain pairs."""

import json

import numpy as np
import pytest

import torvo

X = np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 1.0], [3.0, 0.0], [4.0, 1.0], [5.0, 0.0], [6.0, 1.0], [7.0, 0.0]])
Y_CLASS = np.array([0, 0, 0, 0, 1, 1, 1, 1])
Y_REAL = np.array([0.0, 0.5, 1.0, 1.5, 4.0, 4.5, 5.0, 5.5])


def saved(tmp_path, model):
    path = tmp_path / "m.json"
    model.save(str(path))
    return json.loads(path.read_text())


def load_error(tmp_path, cls, doc, **kwargs):
    path = tmp_path / "changed.json"
    path.write_text(json.dumps(doc))
    with pytest.raises(RuntimeError) as info:
        cls.load(str(path), **kwargs)
    return str(info.value)


def fitted(name, y, **settings):
    model = getattr(torvo, name)(**settings)
    model.fit(X, y)
    return model


# The class, its fit, and the number of values its record takes in positional form.
SURPLUS = [
    ("XGBoost", Y_REAL, {"n_estimators": 2}, 7),
    ("LightGBM", Y_REAL, {"n_estimators": 2}, 6),
    ("CatBoost", Y_REAL, {"n_estimators": 2}, 8),
    ("QuantileGB", Y_REAL, {"n_estimators": 2}, 4),
    ("AdaBoost", Y_CLASS, {"n_estimators": 2}, 4),
    ("LinearRegression", Y_REAL, {}, 2),
    ("Ridge", Y_REAL, {}, 3),
    ("LogisticRegression", Y_CLASS, {}, 5),
    ("LinearSVM", Y_CLASS, {"max_iter": 5}, 5),
    ("KNearestNeighbors", Y_CLASS, {"k": 3}, 4),
    ("KNearestNeighbors", Y_REAL, {"k": 3}, 3),
    ("GaussianNB", Y_CLASS, {}, 5),
    ("ExtremeLearningMachine", Y_REAL, {"n_hidden": 3}, 8),
    ("EBM", Y_REAL, {"n_rounds": 2}, 6),
]


@pytest.mark.parametrize("name, y, settings, n", SURPLUS, ids=lambda v: v if isinstance(v, str) else "")
def test_a_positional_record_with_a_surplus_value_counts_in_sequence(tmp_path, name, y, settings, n):
    doc = saved(tmp_path, fitted(name, y, **settings))
    record = doc["model"]
    values = [record[key] for key in record if key != "model_type"]
    assert len(values) == n
    doc["model"] = [record["model_type"], *values, 0]
    flag = {"is_classif": True} if y is Y_CLASS else {}
    message = load_error(tmp_path, getattr(torvo, name), doc, **flag)
    assert f"invalid length {n + 1}, expected {n} elements in sequence at line" in message


def first_tree(record):
    return record["trees"][0]


def split_of(tree):
    return tree["Split"]


# Bodies inside the boosters' records: (class, fit target, change, text).
NESTED = [
    ("XGBoost", Y_REAL, lambda m: first_tree(m).update(Split=list(split_of(first_tree(m)).values()) + [0]),
     "invalid length 6, expected 5 elements in sequence"),
    ("XGBoost", Y_REAL, lambda m: m["trees"].__setitem__(0, {"Leaf": [0.5, 1]}),
     "invalid length 2, expected 1 element in sequence"),
    ("LightGBM", Y_REAL, lambda m: first_tree(m).update(Split=list(split_of(first_tree(m)).values()) + [0]),
     "invalid length 6, expected 5 elements in sequence"),
    ("LightGBM", Y_REAL, lambda m: m["trees"].__setitem__(0, {"Leaf": [0.5, 1]}),
     "invalid length 2, expected 1 element in sequence"),
    ("XGBoost", Y_REAL, lambda m: m.update(mode={"MultiClassif": [2, 3]}),
     "invalid length 2, expected 1 element in sequence"),
    ("LightGBM", Y_REAL, lambda m: m.update(mode={"MultiClassif": [2, 3]}),
     "invalid length 2, expected 1 element in sequence"),
    ("AdaBoost", Y_CLASS, lambda m: m["stumps"].__setitem__(0, list(m["stumps"][0].values()) + [0]),
     "invalid length 5, expected 4 elements in sequence"),
    # The gradient-boosting record keeps the short form's text for surplus values.
    ("GradientBoosting", Y_REAL, lambda m: m.update(mode={"MultiClassif": [2, 3]}),
     "invalid length 2, expected struct variant GBMode::MultiClassif with 1 element"),
]


@pytest.mark.parametrize("name, y, change, text", NESTED, ids=lambda v: v if isinstance(v, str) else "")
def test_surplus_values_in_nested_bodies(tmp_path, name, y, change, text):
    doc = saved(tmp_path, fitted(name, y, n_estimators=2))
    change(doc["model"])
    flag = {"is_classif": True} if y is Y_CLASS else {}
    assert text in load_error(tmp_path, getattr(torvo, name), doc, **flag)


@pytest.mark.parametrize("name", ["XGBoost", "LightGBM", "CatBoost", "GradientBoosting"])
@pytest.mark.parametrize("value, found", [(1, "integer `1`"), ({"a": 1}, "map"), ([], "sequence")])
def test_a_unit_mode_holds_null_or_an_empty_object(tmp_path, name, value, found):
    model = fitted(name, Y_REAL, n_estimators=2)
    for ok in (None, {}):
        doc = saved(tmp_path, model)
        doc["model"]["mode"] = {"Regression": ok}
        path = tmp_path / "ok.json"
        path.write_text(json.dumps(doc))
        assert getattr(torvo, name).load(str(path)).predict(X).tolist() == model.predict(X).tolist()
    doc = saved(tmp_path, model)
    doc["model"]["mode"] = {"Regression": value}
    assert f"invalid type: {found}, expected unit at line" in load_error(tmp_path, getattr(torvo, name), doc)


def test_a_positional_hoeffding_member_needs_every_value(tmp_path):
    model = torvo.AdaptiveRandomForest(n_trees=2, grace_period=5, seed=3)
    model.fit(X, Y_CLASS)
    doc = saved(tmp_path, model)
    member = doc["model"]["trees"][0]
    values = list(member.values())
    assert len(values) == 7
    for given in (6, 5):
        doc["model"]["trees"][0] = values[:given]
        assert (f"invalid length {given}, expected struct HoeffdingTree with 7 elements"
                in load_error(tmp_path, torvo.AdaptiveRandomForest, doc))
    doc["model"]["trees"][0] = values
    path = tmp_path / "whole.json"
    path.write_text(json.dumps(doc))
    assert torvo.AdaptiveRandomForest.load(str(path)).predict(X).tolist() == model.predict(X).tolist()


@pytest.mark.parametrize("length", [1, 3])
def test_a_mondrian_forest_pair_of_the_wrong_length(tmp_path, length):
    model = torvo.MondrianForest(n_trees=2, seed=3)
    model.fit(X, Y_CLASS)
    doc = saved(tmp_path, model)
    root, flag = doc["model"]["trees"][0]
    doc["model"]["trees"][0] = [root, flag, 1][:length]
    message = load_error(tmp_path, torvo.MondrianForest, doc, is_classif=True)
    assert f"invalid length {length}, expected a tuple of size 2 at line" in message
