"""EBM: the additive per-feature boosting machine, its class surface and its model file."""
import json
import math
import os

import numpy as np
import pytest

import torvo
from member_texts import REGRESSOR_PROBA_PATTERN


def fitted(x, y, **kwargs):
    model = torvo.EBM(**kwargs)
    model.fit(np.asarray(x, dtype=float), np.asarray(y))
    return model


def record(model, tmp_path, name="ebm.json"):
    path = tmp_path / name
    model.save(str(path))
    return path, json.loads(path.read_text())["model"]


def test_one_round_of_depth_one_gives_the_worked_predictions_and_importances(tmp_path):
    x = [[0.0, 5.0], [1.0, 5.0], [2.0, 6.0], [3.0, 6.0]]
    y = [1.0, 2.0, 9.0, 12.0]
    model = fitted(x, y, n_rounds=1, learning_rate=0.1, max_depth=1)
    intercept = (((1.0 + 2.0) + 9.0) + 12.0) / 4
    e0 = [v - intercept for v in y]
    left0, right0 = (e0[0] + e0[1]) / 2, (e0[2] + e0[3]) / 2   # column 0 splits at 1.5
    f = [left0 * 0.1 + intercept] * 2 + [right0 * 0.1 + intercept] * 2
    e1 = [v - s for v, s in zip(y, f)]
    left1, right1 = (e1[0] + e1[1]) / 2, (e1[2] + e1[3]) / 2   # column 1 splits at 5.5
    expected = [left1 * 0.1 + s if i < 2 else right1 * 0.1 + s for i, s in enumerate(f)]
    assert model.predict(np.array(x)).tolist() == expected
    s0, s1 = abs(left0) + abs(right0), abs(left1) + abs(right1)
    assert model.feature_importances_ == [("x0", s0 / (s0 + s1)), ("x1", s1 / (s0 + s1))]
    _, rec = record(model, tmp_path)
    assert list(rec) == ["model_type", "shape_trees", "intercept", "learning_rate", "feature_names",
                         "is_classifier", "n_classes"]
    assert rec["shape_trees"][0] == [{"Split": {"feature": 0, "threshold": 1.5, "left": {"Leaf": {"Value": left0}},
                                                "right": {"Leaf": {"Value": right0}}}}]
    assert (rec["intercept"], rec["is_classifier"], rec["n_classes"]) == (intercept, False, 0)


def test_zero_rounds_give_the_mean_and_no_importances(tmp_path):
    model = fitted([[1.0, 2.0], [3.0, 4.0], [5.0, 7.0]], [1.0, 2.0, 6.0], n_rounds=0)
    assert model.predict(np.zeros((2, 2))).tolist() == [3.0, 3.0]
    assert model.feature_importances_ is None
    assert record(model, tmp_path)[1]["shape_trees"] == [[], []]


def test_the_seed_changes_nothing(tmp_path):
    rng = np.random.default_rng(0)
    x, y = rng.normal(size=(200, 3)), rng.normal(size=200)
    a, _ = record(fitted(x, y, n_rounds=5, seed=1), tmp_path, "a.json")
    b, _ = record(fitted(x, y, n_rounds=5, seed=2), tmp_path, "b.json")
    assert a.read_bytes() == b.read_bytes()


def test_classification_edges(tmp_path):
    x = np.arange(12.0).reshape(6, 2)
    with pytest.raises(ValueError) as err:
        fitted(x, [0, 1, 2, 0, 1, 2])
    assert str(err.value) == (
        "invalid parameter: EBM only supports binary classification (got 3 classes) -- multiclass would need one "
        "EBM per class (one-vs-rest), not implemented; the previous behavior silently treated any target as binary")
    zeros = fitted(x, [0] * 6, n_rounds=3)
    assert zeros.predict_proba(x).tolist() == [[1.0, 0.0]] * 6
    assert zeros.predict(x).tolist() == [0] * 6
    # The -inf intercept predicts rightly but cannot be read back: save refuses it and writes nothing.
    path = tmp_path / "zeros.json"
    with pytest.raises(RuntimeError, match="intercept"):
        zeros.save(str(path))
    assert not path.exists()
    ones = fitted(x, [1] * 6, n_rounds=0)
    assert record(ones, tmp_path)[1]["intercept"] == 34.538776394910684
    # Balanced labels and no rounds: the score is exactly 0, a probability of 0.5, label 1.
    half = fitted(x, [0, 1] * 3, n_rounds=0)
    assert half.predict_proba(x[:1]).tolist() == [[0.5, 0.5]]
    assert half.predict(x[:1]).tolist() == [1]


@pytest.mark.parametrize("weights,message", [
    (True, "EBM does not support sample weights yet; remove sample_weight or use a weight-aware learner"),
    (False, "NaN found at row 0, column 3"),
])
def test_weights_come_before_nan_and_nan_is_found_in_row_order(weights, message):
    x = np.ones((4, 4))
    x[2, 0] = np.nan
    x[0, 3] = np.nan
    model = torvo.EBM()
    with pytest.raises(ValueError) as err:
        model.fit(x, np.array([0.0, 1.0, 2.0, 3.0]), sample_weight=np.ones(4) if weights else None)
    assert str(err.value) == "invalid parameter: " + message


def test_each_shape_tree_reads_its_own_column():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(300, 2))
    model = fitted(x, 3.0 * (x[:, 1] > 0.0) + 0.1 * x[:, 0], n_rounds=20, learning_rate=0.3, max_depth=2)
    row = np.array([[0.0, -1.0]])
    moved = row.copy()
    moved[0, 1] = 1.0   # crosses feature 1's split
    assert model.predict(moved)[0] > model.predict(row)[0] + 1.0
    # Column 0 of a feature-1 tree is never read: the shape of feature 1 alone moves with column 1.
    zero_rounds_on_0 = fitted(np.c_[np.zeros(300), x[:, 1]], 3.0 * (x[:, 1] > 0.0), n_rounds=5, max_depth=2)
    a, b = np.array([[0.0, 0.7]]), np.array([[0.0, 0.7]])
    b[0, 0] = 1e9
    assert zero_rounds_on_0.predict(a)[0] == zero_rounds_on_0.predict(b)[0]


def test_class_surface():
    assert torvo.EBM.__text_signature__ == "(n_rounds=..., learning_rate=..., max_depth=..., seed=...)"
    params = torvo.EBM().get_params()
    assert list(params.items()) == [("n_rounds", 100), ("learning_rate", 0.01), ("max_depth", 3), ("seed", 42)]
    assert [type(v) for v in params.values()] == [int, float, int, int]
    with pytest.raises(TypeError):
        torvo.EBM(max_depth=None)
    model = torvo.EBM(max_depth=0)
    with pytest.raises(TypeError):
        model.set_params(max_depth=None)
    assert model.get_params()["max_depth"] == 0
    assert list(model.properties.values()) == [True, True, False, True, False, False, True, True]
    assert model.supports_classification and model.supports_regression and not model.supports_sample_weight
    with pytest.raises(RuntimeError, match=r"^Model not fitted. Call fit\(\) first.$"):
        model.feature_importances_
    model.fit(np.arange(8.0).reshape(4, 2), np.arange(4.0))
    with pytest.raises(RuntimeError, match=REGRESSOR_PROBA_PATTERN):
        model.predict_proba(np.zeros((1, 2)))


def test_round_trip_is_exact_and_load_uses_the_literal_defaults(tmp_path):
    rng = np.random.default_rng(1)
    x = rng.normal(size=(300, 4))
    y = (x[:, 0] + x[:, 1] ** 2 > 1.0).astype(np.int64)
    model = fitted(x, y, n_rounds=15, learning_rate=0.2, max_depth=4, seed=7)
    path, _ = record(model, tmp_path)
    loaded = torvo.EBM.load(str(path), is_classif=True)
    assert loaded.get_params() == torvo.EBM().get_params()
    np.testing.assert_array_equal(loaded.predict_proba(x), model.predict_proba(x))
    assert loaded.feature_importances_ == model.feature_importances_
    again = tmp_path / "again.json"
    loaded.save(str(again))
    assert again.read_bytes() == path.read_bytes()


def edited(tmp_path, change):
    model = fitted(np.arange(12.0).reshape(6, 2), [1.0, 2.0, 4.0, 3.0, 8.0, 9.0], n_rounds=2, max_depth=2)
    path, _ = record(model, tmp_path)
    doc = json.loads(path.read_text())
    change(doc["model"])
    path.write_text(json.dumps(doc))
    return str(path)


def test_loaded_records_are_checked(tmp_path):
    def drop_n_classes(m):
        del m["n_classes"]

    def drop_a_tree_list(m):
        m["shape_trees"].pop()

    def split_on_feature_one(m):
        m["shape_trees"][1][0] = {"Split": {"feature": 1, "threshold": 0.0, "left": {"Leaf": {"Value": 1.0}},
                                            "right": {"Leaf": {"Value": 2.0}}}}

    with pytest.raises(RuntimeError, match="missing field `n_classes`"):
        torvo.EBM.load(edited(tmp_path, drop_n_classes))
    with pytest.raises(RuntimeError, match="shape_trees has 1 tree list"):
        torvo.EBM.load(edited(tmp_path, drop_a_tree_list))
    with pytest.raises(RuntimeError, match="uses feature 1"):
        torvo.EBM.load(edited(tmp_path, split_on_feature_one))


def test_class_leaves_of_a_loaded_record_add_nothing(tmp_path):
    def class_leaves(m):
        m["intercept"] = 1.5
        m["shape_trees"] = [[{"Leaf": {"Class": [0, [1.0]]}}], [{"Leaf": {"Value": 2.0}}]]
        m["learning_rate"] = 0.5

    loaded = torvo.EBM.load(edited(tmp_path, class_leaves))
    assert loaded.predict(np.zeros((1, 2))).tolist() == [2.5]


def test_save_refuses_files_the_loader_would_refuse(tmp_path):
    # Pairs of +-2**k whose sum is exactly 0: every level peels the largest remaining pair off one end,
    # so the tree is far deeper than the reader's nesting limit.
    x, y = [], []
    for k in range(90):
        x += [1000 + k, -1000 - k, 1000.5 + k, -1000.5 - k]
        y += [2.0 ** k, -(2.0 ** k)] * 2
    deep = fitted(np.array(x)[:, None], y, n_rounds=1, max_depth=1000)
    path = tmp_path / "deep.json"
    path.write_text("earlier")
    with pytest.raises(RuntimeError, match="max_depth"):
        deep.save(str(path))
    assert path.read_text() == "earlier"
    # A smooth target keeps every tree bushy to depth 12: 300 of them pass the file size limit.
    x = np.random.default_rng(2).normal(size=(3000, 1))
    big = fitted(x, 100.0 * np.sin(3.0 * x[:, 0]), n_rounds=300, learning_rate=0.001, max_depth=12)
    with pytest.raises(RuntimeError, match=r"larger than 100000000 bytes.*n_rounds, max_depth"):
        big.save(str(tmp_path / "big.json"))
    assert not os.path.exists(tmp_path / "big.json")
