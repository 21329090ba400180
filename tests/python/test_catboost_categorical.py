"""CatBoost's categorical columns: ordered target statistics at training, final tables and priors at
evaluation and prediction, keys by truncation, and the refusal of codes without a 64-bit key."""

import numpy as np
import pytest

from torvo import CatBoost


def categorical_data(n=400, levels=6, seed=0):
    """Column 0 numeric noise, column 1 a category that sets most of the target."""
    rng = np.random.default_rng(seed)
    cat = rng.integers(0, levels, size=n).astype(float)
    noise = rng.normal(size=n)
    effect = np.linspace(-3, 3, levels)[cat.astype(int)]
    return np.column_stack([noise, cat]), effect + 0.1 * noise


def test_categories_predict_by_their_key_and_unseen_codes_by_the_prior():
    x, y = categorical_data()
    m = CatBoost(n_estimators=20, depth=3)
    m.fit(x, y, cat_features=[1])
    rows = lambda *codes: np.column_stack([np.zeros(len(codes)), np.array(codes, dtype=float)])
    seen = m.predict(rows(0, 5))
    assert seen[1] - seen[0] > 4  # the categories' effects come through their table values
    # codes fit refuses are refused here too
    for bad in (3.7, -0.5, np.inf, -7):
        with pytest.raises(ValueError, match="^invalid parameter: categorical feature 1 has non-integer or negative"):
            m.predict(rows(3, bad))
    unseen = m.predict(rows(99, 1e15, 2**60))
    assert np.all(unseen == unseen[0])  # every unseen key takes the prior
    assert seen[0] < unseen[0] < seen[1]
    assert np.mean((m.predict(x) - y) ** 2) < 0.1


def test_a_missing_category_follows_its_trained_side():
    x, y = categorical_data(300)
    x[::5, 1] = np.nan
    y[::5] = 10.0
    m = CatBoost(n_estimators=20, depth=3)
    m.fit(x, y, cat_features=[1])
    pred = m.predict(np.array([[0.0, np.nan], [0.0, 2.0]]))
    assert pred[0] > 8 and pred[1] < 3


def test_a_column_with_one_category_per_row_changes_nothing():
    x, y = categorical_data(200)
    ids = np.arange(200, dtype=float).reshape(-1, 1)
    with_ids = CatBoost(n_estimators=5, depth=3)
    with_ids.fit(np.hstack([x, ids]), y, cat_features=[2])
    plain = CatBoost(n_estimators=5, depth=3)
    plain.fit(x, y)
    probe = np.hstack([x, np.arange(200, 400, dtype=float).reshape(-1, 1)])
    assert with_ids.predict(np.hstack([x, ids])).tolist() == plain.predict(x).tolist()
    assert with_ids.predict(probe).tolist() == plain.predict(x).tolist()
    assert dict(with_ids.feature_importances_)["x2"] == 0.0


def test_one_target_per_category_makes_the_seed_irrelevant():
    rng = np.random.default_rng(1)
    cat = rng.integers(0, 2, size=64).astype(float)
    x = cat.reshape(-1, 1)
    y = np.where(cat == 1, 4.0, 0.0)
    y[:2] = [0.0, 4.0]
    x[:2, 0] = [0.0, 1.0]
    models = []
    for seed in (1, 2, 3):
        m = CatBoost(n_estimators=1, depth=2, learning_rate=1.0, seed=seed)
        m.fit(x, y, cat_features=[0])
        models.append(m.predict(np.array([[0.0], [1.0], [5.0]])).tolist())
    assert models[0] == models[1] == models[2]


def test_the_seed_matters_with_categorical_columns():
    x, y = categorical_data(300)
    preds = []
    for seed in (1, 2):
        m = CatBoost(n_estimators=5, seed=seed)
        m.fit(x, y, cat_features=[1])
        preds.append(m.predict(x).tolist())
    assert preds[0] != preds[1]


def test_many_classes_encode_each_output_with_its_own_table():
    rng = np.random.default_rng(2)
    cat = rng.integers(0, 6, size=600)
    x = np.column_stack([rng.normal(size=600), cat.astype(float)])
    y = cat // 2  # three classes, two categories each
    m = CatBoost(n_estimators=30, depth=3)
    m.fit(x, y, cat_features=[1])
    assert np.mean(m.predict(x) == y) > 0.95
    proba = m.predict_proba(np.array([[0.0, 0.0], [0.0, 3.0], [0.0, 5.0], [0.0, 77.0]]))
    assert proba[:3].argmax(axis=1).tolist() == [0, 1, 2]
    assert np.allclose(proba.sum(axis=1), 1.0)
    assert proba[3].max() < 0.6  # an unseen category: every class at its prior


def test_an_evaluation_set_with_unseen_categories_trains_and_stops():
    x, y = categorical_data(400)
    xv, yv = categorical_data(200, levels=9, seed=4)
    m = CatBoost(n_estimators=300, depth=3)
    m.fit(x, y, cat_features=[1], eval_set=(xv, yv), early_stopping_rounds=5)
    m2 = CatBoost(n_estimators=300, depth=3)
    m2.fit(x, y, cat_features=[1], eval_set=(xv, yv))
    assert m.predict(x).tolist() != m2.predict(x).tolist()


def test_weights_and_classification_roads_train_with_categories():
    x, y = categorical_data(300)
    labels = (y > 0).astype(np.int64)
    w = np.where(labels == 1, 2.0, 1.0)
    m = CatBoost(n_estimators=10, depth=3)
    m.fit(x, labels, cat_features=[1], sample_weight=w)
    assert np.mean(m.predict(x) == labels) > 0.9


@pytest.mark.parametrize("code, text", [
    (2.0 ** 63, "9223372036854776000"),
    (2.0 ** 64 - 2048, "18446744073709550000"),
])
def test_codes_without_a_signed_key_are_refused_at_fit(code, text):
    x, y = categorical_data(20)
    x[7, 1] = code
    x[9, 1] = 2.0 ** 63
    with pytest.raises(ValueError) as info:
        CatBoost(n_estimators=2).fit(x, y, cat_features=[1])
    assert str(info.value) == (f"invalid parameter: categorical feature 1 has code {text} at row 7 outside the "
                               "signed 64-bit category keys")
    x[7, 1] = 2.0 ** 63 - 1024  # the largest whole double below 2^63 has a key
    x[9, 1] = 3.0
    CatBoost(n_estimators=2).fit(x, y, cat_features=[1])
