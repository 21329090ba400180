"""The "CatBoost" model file: the exact record, round trips, the older keyed category tables, what
the reader fills in, every refusal with its position, and what save refuses."""

import json
import math
import re

import numpy as np
import pytest

import torvo
from torvo import CatBoost


def column(*values):
    return np.array(values, dtype=np.float64).reshape(-1, 1)


def envelope(record):
    return '{"format_version": 1, "model": %s}' % record


def write(tmp_path, text, name="m.json"):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


def record(**fields):
    """A small valid record as JSON text, fields replaced or removed (None) by keyword."""
    base = {
        "model_type": '"CatBoost"',
        "trees": '[{"splits": [[0, 2.5]], "nan_left": [false], "leaf_weights": [-1.0, 1.0], "gains": [3.0]}]',
        "initial": "[0.5]",
        "learning_rate": "0.5",
        "mode": '"Regression"',
        "feature_names": '["a", "b"]',
        "cat_features": "[1]",
        "cat_encodings": "[[[1, [[-4, 7.0], [2, 9.0]]]]]",
        "prior": "[3.0]",
    }
    base.update(fields)
    return "{" + ", ".join(f'"{k}": {v}' for k, v in base.items() if v is not None) + "}"


def load_error(tmp_path, text, **kwargs):
    with pytest.raises(RuntimeError) as info:
        CatBoost.load(write(tmp_path, text), **kwargs)
    return str(info.value)


# --- the written record ----------------------------------------------------------------------

def test_the_exact_record_of_a_small_model(tmp_path):
    path = write(tmp_path, envelope(record(
        cat_features="[3, 1]",
        cat_encodings='[[[3, [[2, 0.5], [-1, 0.25], [0, 1.0]]], [1, []]], []]',
        prior="[3.0, 4.0]", feature_names='["a", "b", "c", "d"]')))
    m = CatBoost.load(path)
    out = str(tmp_path / "again.json")
    m.save(out)
    text = open(out).read()
    model = json.loads(text)["model"]
    assert list(model) == ["model_type", "trees", "initial", "learning_rate", "mode", "feature_names",
                           "cat_features", "cat_encodings", "prior"]
    assert model["model_type"] == "CatBoost"
    assert list(model["trees"][0]) == ["splits", "nan_left", "leaf_weights", "gains"]
    assert model["trees"][0] == {"splits": [[0, 2.5]], "nan_left": [False], "leaf_weights": [-1.0, 1.0],
                                 "gains": [3.0]}
    assert model["cat_features"] == [3, 1]
    # columns ascending, keys ascending as signed integers, an empty table as []
    assert model["cat_encodings"] == [[[1, []], [3, [[-1, 0.25], [0, 1.0], [2, 0.5]]]], []]
    assert model["mode"] == "Regression"
    m.save(str(tmp_path / "third.json"))
    assert open(str(tmp_path / "third.json")).read() == text


@pytest.mark.parametrize("y, mode", [
    (np.array([0.0, 1.0, 5.0, 6.0]), "Regression"),
    (np.array([0, 1, 0, 1]), "BinaryClassif"),
    (np.array([0, 1, 2, 1]), {"MultiClassif": {"n_classes": 3}}),
])
def test_the_three_mode_forms(tmp_path, y, mode):
    m = CatBoost(n_estimators=2, depth=1)
    m.fit(column(1, 2, 3, 4), y)
    path = str(tmp_path / "m.json")
    m.save(path)
    model = json.loads(open(path).read())["model"]
    assert model["mode"] == mode
    assert model["cat_features"] == [] and model["cat_encodings"] == [[]] * (3 if isinstance(mode, dict) else 1)


def categorical_model(classes=None, seed=0):
    rng = np.random.default_rng(seed)
    cat = rng.integers(0, 12, size=300).astype(float)
    x = np.column_stack([rng.normal(size=300), cat, rng.integers(0, 4, size=300).astype(float)])
    x[::13, 0] = np.nan
    x[::11, 1] = np.nan
    target = np.sin(cat) + x[:, 0] * 0.3
    y = np.nan_to_num(target) if classes is None else (np.digitize(np.nan_to_num(target), [-0.5, 0.5]) % classes)
    m = CatBoost(n_estimators=12, depth=4)
    m.fit(x, y, cat_features=[1, 2])
    return m, x


@pytest.mark.parametrize("classes", [None, 2, 3])
def test_a_categorical_model_round_trips_bit_for_bit(tmp_path, classes):
    m, x = categorical_model(classes)
    path = str(tmp_path / "m.json")
    m.save(path)
    loaded = CatBoost.load(path, is_classif=classes is not None)
    probe = np.vstack([x, [[0.0, 99.0, 1e15], [np.nan, np.nan, 3.0]]])
    assert loaded.predict(probe).tobytes() == m.predict(probe).tobytes()
    if classes:
        assert loaded.predict_proba(probe).tobytes() == m.predict_proba(probe).tobytes()
    assert loaded.feature_importances_ == m.feature_importances_
    loaded.save(str(tmp_path / "again.json"))
    assert open(str(tmp_path / "again.json"), "rb").read() == open(path, "rb").read()
    assert loaded.get_params()["learning_rate"] == 0.3


# --- what the reader fills in and accepts ----------------------------------------------------

def test_the_legacy_keyed_tables_mixed_with_the_written_form(tmp_path):
    legacy = '{"+1": {"+7": 5.0, "-3": 6.0}}'
    written = '[[1, [[7, 8.0]]]]'
    keyed = '{"001": {"007": 9.0}}'
    path = write(tmp_path, envelope(record(
        trees='[{"splits": [[1, 6.0]], "leaf_weights": [0.0, 1.0]}, {"splits": [], "leaf_weights": [0.0]},'
              ' {"splits": [], "leaf_weights": [0.0]}]',
        initial="[0.0, 0.0, 0.0]", mode='{"MultiClassif": {"n_classes": 3}}',
        cat_encodings=f"[{legacy}, {written}, {keyed}]", prior="[1.0, 2.0, 3.0]", learning_rate="1")))
    m = CatBoost.load(path, is_classif=True)
    m.save(str(tmp_path / "out.json"))
    tables = json.loads(open(str(tmp_path / "out.json")).read())["model"]["cat_encodings"]
    assert tables == [[[1, [[-3, 6.0], [7, 5.0]]]], [[1, [[7, 8.0]]]], [[1, [[7, 9.0]]]]]
    # class 0 reads key 7 as 5.0 (below the threshold 6), key 3 as its prior 1.0
    p = m.predict_proba(np.array([[0.0, 7.0], [0.0, 9.0]]))
    assert p[0].tolist() == p[1].tolist()  # both encode below 6 for class 0


def test_absent_optional_keys_load_with_their_defaults(tmp_path):
    path = write(tmp_path, envelope(record(
        trees='[{"splits": [[0, 2.5], [1, 0.0]], "leaf_weights": [1, 2, 3, 4]}]',
        cat_encodings=None, prior=None, learning_rate="1")))
    m = CatBoost.load(path)
    # no tables: categorical columns stay as they are; a missing value takes bit 0 at every level
    assert m.predict(np.array([[np.nan, np.nan], [3.0, 5.0], [1.0, np.nan]])).tolist() == [1.5, 4.5, 1.5]
    assert m.feature_importances_ == [("a", 0.5), ("b", 0.5)]


def test_positional_forms(tmp_path):
    text = ('{"format_version": 1, "model": ["CatBoost", [[[[0, 2.5]], [true], [-1.0, 1.0]]], [0.5], 1, '
            '"Regression", ["a"], []]}')
    m = CatBoost.load(write(tmp_path, text))
    assert m.predict(column(np.nan, 3.0)).tolist() == [-0.5, 1.5]


def test_another_kind_is_refused(tmp_path):
    path = str(tmp_path / "x.json")
    x = torvo.XGBoost(n_estimators=1)
    x.fit(column(1, 2), np.array([0.0, 1.0]))
    x.save(path)
    with pytest.raises(ValueError, match=f"^expected a 'CatBoost' model in {re.escape(path)}, found 'XGBoost'$"):
        CatBoost.load(path)


def test_load_signature_docstring_and_flag(tmp_path):
    assert CatBoost.load.__text_signature__ == "(path, is_classif=False)"
    assert CatBoost.load.__doc__.startswith("Load a previously saved model from a JSON file.")
    m, x = categorical_model(2)
    path = str(tmp_path / "m.json")
    m.save(path)
    assert CatBoost.load(path).predict(x).tolist() == m.predict(x).tolist()


# --- refusals --------------------------------------------------------------------------------

def at(line_col_free):
    return re.compile("^JSON error: " + re.escape(line_col_free) + r" at line \d+ column \d+$")


REFUSALS = {
    "trees of a string": (record(trees='"x"'), 'invalid type: string "x", expected a sequence'),
    "missing trees first": (record(trees=None, initial=None), "missing field `trees`"),
    "missing cat_features": (record(cat_features=None), "missing field `cat_features`"),
    "duplicate key": (record()[:-1] + ', "prior": [3.0]}', "duplicate field `prior`"),
    "trees not a list": (record(trees="{}"), "invalid type: map, expected a sequence"),
    "tree not an object": (record(trees="[3]"), "invalid type: integer `3`, expected struct ObliviousTree"),
    "tree without leaves": (record(trees='[{"splits": []}]'), "missing field `leaf_weights`"),
    "null threshold": (record(trees='[{"splits": [[0, null]], "leaf_weights": [1, 2]}]'),
                       "invalid type: null, expected f64"),
    "fractional feature": (record(trees='[{"splits": [[2.0, 1]], "leaf_weights": [1, 2]}]'),
                           "invalid type: floating point `2.0`, expected u64"),
    "short split": (record(trees='[{"splits": [[0]], "leaf_weights": [1, 2]}]'),
                    "invalid length 1, expected a tuple of size 2"),
    "long split": (record(trees='[{"splits": [[0, 1, 2]], "leaf_weights": [1, 2]}]'),
                   "invalid length 3, expected 2 elements in sequence"),
    "nan_left entry": (record(trees='[{"splits": [], "nan_left": [1], "leaf_weights": [1]}]'),
                       "invalid type: integer `1`, expected a boolean"),
    "feature name": (record(feature_names="[1]"), "invalid type: integer `1`, expected a string"),
    "negative column": (record(cat_features="[-1]"), "invalid value: integer `-1`, expected u64"),
    "null learning rate": (record(learning_rate="null"), "invalid type: null, expected f64"),
    "bare MultiClassif": (record(mode='"MultiClassif"'), "invalid type: unit variant, expected struct variant"),
    "unknown mode": (record(mode='"Ranking"'),
                     "unknown variant `Ranking`, expected one of `Regression`, `BinaryClassif`, `MultiClassif`"),
    "two-key mode": (record(mode='{"Regression": null, "BinaryClassif": null}'),
                     "invalid value: map, expected map with a single key"),
    "mode number": (record(mode="3"), "invalid type: integer `3`, expected string or map"),
    "multi of a string": (record(mode='{"MultiClassif": "x"}'), 'invalid type: string "x", expected struct variant'),
    "multi empty list": (record(mode='{"MultiClassif": []}'),
                         "invalid length 0, expected struct variant CBMode::MultiClassif with 1 element"),
    "multi long list": (record(mode='{"MultiClassif": [2, 3]}'), "invalid length 2, expected 1 element in sequence"),
    "multi without count": (record(mode='{"MultiClassif": {}}'), "missing field `n_classes`"),
    "tables not a list": (record(cat_encodings="{}"), "invalid type: map, expected a sequence"),
    "null in a table": (record(cat_encodings="[[[1, [[2, null]]]]]"),
                        "data did not match any variant of untagged enum WireEntry"),
    "fractional column": (record(cat_encodings="[[[3.0, []]]]"),
                          "data did not match any variant of untagged enum WireEntry"),
    "table of a number": (record(cat_encodings="[5]"), "data did not match any variant of untagged enum WireEntry"),
    "legacy null": (record(cat_encodings='[{"1": {"2": null}}]'),
                    "data did not match any variant of untagged enum WireEntry"),
    "legacy column -7": (record(cat_encodings='[{"-7": {}}]'),
                         'legacy cat_encodings column key "-7" is not a valid column index'),
    "legacy key 7.0": (record(cat_encodings='[{"1": {"7.0": 1}}]'),
                       'legacy cat_encodings category key "7.0" is not a valid integer code'),
    "legacy blank key": (record(cat_encodings='[{"1": {" 7": 1}}]'),
                         'legacy cat_encodings category key " 7" is not a valid integer code'),
    "legacy empty key": (record(cat_encodings='[{"": {}}]'),
                         'legacy cat_encodings column key "" is not a valid column index'),
    "legacy lone minus": (record(cat_encodings='[{"1": {"-": 1}}]'),
                          'legacy cat_encodings category key "-" is not a valid integer code'),
    "legacy key too big": (record(cat_encodings='[{"1": {"9223372036854775808": 1}}]'),
                           'legacy cat_encodings category key "9223372036854775808" is not a valid integer code'),
    "legacy quote escaped": (record(cat_encodings='[{"a\\"b": {}}]'),
                             'legacy cat_encodings column key "a\\"b" is not a valid column index'),
    "positional record short": (None, "invalid length 5, expected struct TrainedCatBoost with 8 elements"),
    "positional record long": (None, "invalid length 9, expected 8 elements in sequence"),
    "positional tree empty": (None, "invalid length 0, expected struct ObliviousTree with 4 elements"),
    "positional tree of one": (None, "invalid length 2, expected struct ObliviousTree with 4 elements"),
    "positional tree long": (None, "invalid length 5, expected 4 elements in sequence"),
}

POSITIONAL = {
    "positional record short": '["CatBoost", [], [0.5], 1, "Regression", ["a"]]',
    "positional record long": '["CatBoost", [], [0.5], 1, "Regression", ["a"], [], [], [], 7]',
    "positional tree empty": '["CatBoost", [[]], [0.5], 1, "Regression", ["a"], []]',
    "positional tree of one": '["CatBoost", [[[]]], [0.5], 1, "Regression", ["a"], []]',
    "positional tree long": '["CatBoost", [[[], [], [1], [], 5]], [0.5], 1, "Regression", ["a"], []]',
}


@pytest.mark.parametrize("case", list(REFUSALS))
def test_refusals_name_the_fault_and_its_place(tmp_path, case):
    body, message = REFUSALS[case]
    text = envelope(POSITIONAL[case] if body is None else body)
    assert at(message).match(load_error(tmp_path, text)), load_error(tmp_path, text)


def test_duplicate_and_missing_positions(tmp_path):
    text = envelope('{"model_type": "CatBoost", "prior": [], "prior": []}')
    assert load_error(tmp_path, text) == "JSON error: duplicate field `prior` at line 1 column %d" % (
        text.index('"prior": []}') + 9)  # just past the key's colon
    text = envelope(record(initial=None))
    assert load_error(tmp_path, text) == "JSON error: missing field `initial` at line 1 column %d" % (len(text) - 1)


# --- records that disagree with themselves, and what save refuses ------------------------------

@pytest.mark.parametrize("fields, words", [
    ({"trees": '[{"splits": [[2, 1.0]], "leaf_weights": [1, 2]}]'}, "splits on feature 2"),
    ({"cat_encodings": "[[[5, []]]]"}, "cat_encodings: output 0 has column 5"),
    ({"trees": '[{"splits": [[0, 1.0]], "leaf_weights": [1, 2, 3]}]'}, "3 leaf weights for 1 levels"),
    ({"trees": '[{"splits": [%s], "leaf_weights": [0]}]' % ", ".join(["[0, 1]"] * 17)}, "17 levels"),
    ({"initial": "[]"}, "initial is empty"),
    ({"mode": '{"MultiClassif": {"n_classes": 2}}', "initial": "[0.1]"}, "initial has 1 value(s)"),
    ({"mode": '{"MultiClassif": {"n_classes": 0}}', "initial": "[]"}, "n_classes must be between 1 and 65536"),
    ({"mode": '{"MultiClassif": {"n_classes": 65537}}'}, "n_classes must be between 1 and 65536, got 65537"),
])
def test_disagreeing_records_are_refused(tmp_path, fields, words):
    message = load_error(tmp_path, envelope(record(**fields)))
    assert message.startswith("JSON error: invalid CatBoost record: ") and words in message, message


def test_what_the_parts_allow_still_loads(tmp_path):
    m = CatBoost.load(write(tmp_path, envelope(record(
        trees='[{"splits": [[0, 1.0], [1, 2.0]], "nan_left": [true], "leaf_weights": [1, 2, 3, 4], "gains": []},'
              ' {"splits": [], "leaf_weights": [5]}, {"splits": [], "leaf_weights": [6]}]',
        mode='{"MultiClassif": {"n_classes": 2}}', initial="[0, 0]", prior="[]", cat_encodings="[]"))),
        is_classif=True)
    assert m.predict_proba(np.array([[0.0, 3.0]])).shape == (1, 2)


def test_save_refuses_what_the_file_cannot_hold(tmp_path):
    m = CatBoost(n_estimators=1)
    m.fit(column(1, 2), np.array([0, 1]), sample_weight=[1.0, 0.0])
    assert m.predict_proba(column(1)).tolist() == [[1.0, 0.0]]
    path = tmp_path / "m.json"
    path.write_text("earlier")
    with pytest.raises(RuntimeError, match="initial"):
        m.save(str(path))
    assert path.read_text() == "earlier"
    # A learning rate that is not finite is refused at fit, so no record holds one.
    with pytest.raises(ValueError, match="catboost learning_rate is inf"):
        CatBoost(n_estimators=1, learning_rate=math.inf).fit(column(1, 2), np.array([0.0, 1.0]))
    assert path.read_text() == "earlier"
