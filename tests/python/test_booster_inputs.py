"""What the boosters hold their inputs to: eval-set labels and targets against the training task,
and categorical codes at predict and in the eval set as at fit."""

import json

import numpy as np
import pytest

import torvo
from member_texts import EVAL_FLOATS_FOR_INTEGERS, EVAL_INTEGERS_FOR_FLOATS

BOOSTERS = ["XGBoost", "LightGBM", "CatBoost"]
SMALL = {"n_estimators": 3}


def booster(name, **settings):
    return getattr(torvo, name)(**{**SMALL, **settings})


X = np.array([[float(i % 5), float(i % 3)] for i in range(30)])
Y_BINARY = np.array([int(r[0] >= 2) for r in X])
Y_THREE = np.array([int(r[0]) % 3 for r in X])


@pytest.mark.parametrize("name", BOOSTERS)
@pytest.mark.parametrize("y, y_val, text", [
    (X[:, 0] * 0.5, Y_BINARY, EVAL_INTEGERS_FOR_FLOATS),
    (Y_THREE, X[:, 1] * 1.0, EVAL_FLOATS_FOR_INTEGERS),
])
def test_an_eval_set_of_the_other_target_kind_is_refused_in_pythons_words(name, y, y_val, text):
    for rounds in (None, 2):
        with pytest.raises(ValueError) as caught:
            booster(name).fit(X, y, eval_set=(X, y_val), early_stopping_rounds=rounds)
        assert str(caught.value) == "invalid parameter: " + text


@pytest.mark.parametrize("name", BOOSTERS)
@pytest.mark.parametrize("y, y_val, text", [
    (Y_BINARY, [0, 1, 0, 2], "eval_set label 2 at index 3 is not below the class count 2"),
    (Y_BINARY, [0, 1, 7, 1], "eval_set label 7 at index 2 is not below the class count 2"),
    (Y_THREE, [0, 3, 1, 2], "eval_set label 3 at index 1 is not below the class count 3"),
])
def test_eval_labels_are_held_to_the_training_classes(name, y, y_val, text):
    model = booster(name)
    with pytest.raises(ValueError, match=text):
        model.fit(X, y, eval_set=(X[:4], np.array(y_val)))
    with pytest.raises(ValueError, match=text):
        model.fit(X, y, eval_set=(X[:4], np.array(y_val)), early_stopping_rounds=2)
    model.fit(X, y, eval_set=(X[:4], np.array([0, 1, 1, 0])), early_stopping_rounds=2)


def test_poisson_refuses_a_negative_target_in_training_or_eval():
    y = X[:, 0] + 1.0
    model = torvo.XGBoost(objective="poisson", **SMALL)
    bad = y.copy()
    bad[4] = -0.5
    with pytest.raises(ValueError, match="y value -0.5 at index 4 is negative; the poisson objective needs"):
        model.fit(X, bad)
    with pytest.raises(ValueError, match="eval_set target -2 at index 1 is negative; the poisson objective needs"):
        model.fit(X, y, eval_set=(X[:3], np.array([1.0, -2.0, 0.0])))
    zeros = np.zeros_like(y)
    model.fit(X, zeros, eval_set=(X[:3], np.array([0.0, -0.0, 3.0])))  # zero counts are counts
    torvo.XGBoost(**SMALL).fit(X, bad)  # squared error takes any real target


# A column of category codes 0..3 that decides the target, beside a numeric one.
X_CAT = np.array([[float(i % 4), float(i % 7)] for i in range(80)])
Y_CAT = np.array([1.0 if r[0] in (1.0, 3.0) else 0.0 for r in X_CAT])


def bad_codes(value, row):
    x = X_CAT[:6].copy()
    x[row, 0] = value
    return x


@pytest.mark.parametrize("name", BOOSTERS)
@pytest.mark.parametrize("value, row", [(-1.0, 2), (2.5, 0), (np.inf, 5), (1e20, 3)])
def test_predict_refuses_the_codes_fit_refuses(tmp_path, name, value, row):
    model = booster(name, n_estimators=5)
    with pytest.raises(ValueError) as at_fit:
        model.fit(bad_codes(value, row), Y_CAT[:6], cat_features=[0])
    text = str(at_fit.value)
    assert f"at row {row}" in text
    model.fit(X_CAT, Y_CAT, cat_features=[0])
    path = str(tmp_path / "m.json")
    model.save(path)
    loaded = getattr(torvo, name).load(path)
    for m in (model, loaded):
        for member in (m.predict,):
            with pytest.raises(ValueError) as at_predict:
                member(bad_codes(value, row))
            assert str(at_predict.value) == text
        # NaN is a missing value, and a code never seen in training routes like any unseen code
        fine = bad_codes(np.nan, row)
        fine[0, 0] = 9.0
        assert m.predict(fine).shape == (6,)


@pytest.mark.parametrize("name", BOOSTERS)
@pytest.mark.parametrize("value, row", [(-1.0, 2), (2.5, 0), (np.inf, 5), (1e20, 3)])
@pytest.mark.parametrize("rounds", [None, 2])
def test_eval_set_codes_are_held_to_what_fit_accepts(name, value, row, rounds):
    model = booster(name)
    with pytest.raises(ValueError) as at_fit:
        model.fit(bad_codes(value, row), Y_CAT[:6], cat_features=[0])
    with pytest.raises(ValueError) as at_eval:
        model.fit(X_CAT, Y_CAT, cat_features=[0], eval_set=(bad_codes(value, row), Y_CAT[:6]),
                  early_stopping_rounds=rounds)
    # fit's own text, with the rows named
    assert str(at_eval.value) == str(at_fit.value).replace(f"at row {row}", f"at row {row} of eval_set")
    model.fit(X_CAT, Y_CAT, cat_features=[0], eval_set=(bad_codes(np.nan, row), Y_CAT[:6]),
              early_stopping_rounds=rounds)


def test_predict_proba_checks_codes_too():
    model = booster("XGBoost", n_estimators=5)
    model.fit(X_CAT, Y_CAT.astype(np.int64), cat_features=[0])
    with pytest.raises(ValueError, match="categorical feature 0 has non-integer or negative code -3 at row 1"):
        model.predict_proba(bad_codes(-3.0, 1))


@pytest.mark.parametrize("name", BOOSTERS)
def test_the_explanation_members_check_codes_too(name):
    model = booster(name, n_estimators=5)
    model.fit(X_CAT, Y_CAT, cat_features=[0])
    bad, y = bad_codes(-2.0, 4), Y_CAT[:6]
    text = "^invalid parameter: categorical feature 0 has non-integer or negative code -2 at row 4$"
    calls = [lambda: model.shap_values(bad, y, n_background=3),
             lambda: model.permutation_importance(bad, y, n_repeats=1),
             lambda: model.conformal_predict(bad, y, X_CAT[:3]),
             lambda: model.conformal_predict(X_CAT[:6], y, bad)]
    for call in calls:
        with pytest.raises(ValueError, match=text):
            call()


def test_a_code_beyond_every_count_is_called_too_large():
    with pytest.raises(ValueError, match="categorical feature 0 has code 100000000000000000000 at row 3, too large"):
        torvo.XGBoost(**SMALL).fit(bad_codes(1e20, 3), Y_CAT[:6], cat_features=[0])
    with pytest.raises(ValueError, match="categorical feature 0 has non-integer or negative code -100000000000000000000 at row 3$"):
        torvo.XGBoost(**SMALL).fit(bad_codes(-1e20, 3), Y_CAT[:6], cat_features=[0])


def test_the_columns_a_model_splits_by_category_are_the_ones_checked(tmp_path):
    model = booster("XGBoost", n_estimators=5)
    model.fit(X_CAT, Y_CAT, cat_features=[0])
    path = tmp_path / "m.json"
    model.save(str(path))
    record = json.loads(path.read_text())["model"]
    assert "CatSplit" in json.dumps(record["trees"])
    x = X_CAT[:3].copy()
    x[1, 1] = -4.5  # a numeric column takes any value
    assert model.predict(x).shape == (3,)
