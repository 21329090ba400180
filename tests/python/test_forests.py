"""RandomForest and ExtraTrees: training, prediction, weights, importances, determinism across
thread counts, the model file, and what Python sees of the two classes."""

import inspect
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import torvo
from member_texts import REGRESSOR_PROBA_PATTERN

FORESTS = [torvo.RandomForest, torvo.ExtraTrees]
FOREST_IDS = ["RandomForest", "ExtraTrees"]


def classification_data(n=300, p=5, n_classes=3, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    score = x[:, 0] + 0.5 * x[:, 1]
    edges = np.quantile(score, np.linspace(0, 1, n_classes + 1)[1:-1])
    y = np.searchsorted(edges, score).astype(np.int64)
    return x, y


def regression_data(n=300, p=5, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    y = 3.0 * x[:, 0] - 2.0 * x[:, 1] ** 2 + 0.1 * rng.normal(size=n)
    return x, y


def fitted(cls, kind="classif", **params):
    x, y = classification_data() if kind == "classif" else regression_data()
    model = cls(**{"n_estimators": 15, **params})
    model.fit(x, y)
    return model, x, y


def saved_record(model, tmp_path, name="m.json"):
    path = tmp_path / name
    model.save(str(path))
    return path, json.loads(path.read_text())["model"]


# --- training and prediction ------------------------------------------------------------------


@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
def test_classification_learns_and_predicts_labels(cls):
    model, x, y = fitted(cls, n_estimators=30)
    pred = model.predict(x)
    assert pred.dtype == np.float64 and pred.shape == (len(y),)
    assert set(np.unique(pred)) <= {0.0, 1.0, 2.0}
    assert np.mean(pred == y) > 0.85
    x_test, y_test = classification_data(seed=5)
    assert np.mean(model.predict(x_test) == y_test) > 0.7


@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
def test_regression_learns(cls):
    model, x, y = fitted(cls, "regress", n_estimators=30)
    pred = model.predict(x)
    assert pred.shape == (len(y),)
    x_test, y_test = regression_data(seed=6)
    residual = np.mean((model.predict(x_test) - y_test) ** 2)
    assert residual < 0.3 * np.var(y_test)


def test_predict_proba_rows_are_distributions_and_match_labels():
    model, x, _ = fitted(torvo.RandomForest)
    proba = model.predict_proba(x)
    assert proba.shape == (len(x), 3) and proba.dtype == np.float64
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=0, atol=1e-12)
    assert np.all(proba >= 0)
    # The label is the most probable class, the highest index among ties.
    labels = proba.shape[1] - 1 - np.argmax(proba[:, ::-1], axis=1)
    np.testing.assert_array_equal(model.predict(x), labels.astype(np.float64))


def test_predict_proba_has_a_column_for_every_class_even_unseen_ones():
    x, y = classification_data(n_classes=2)
    y = np.where(y == 1, 3, 0)  # classes 1 and 2 never occur
    model = torvo.RandomForest(n_estimators=5)
    model.fit(x, y)
    proba = model.predict_proba(x)
    assert proba.shape == (len(x), 4)
    assert np.all(proba[:, 1:3] == 0.0)


def test_boolean_labels_make_a_classifier():
    x, y = classification_data(n_classes=2)
    model = torvo.RandomForest(n_estimators=5)
    model.fit(x, y.astype(bool))
    assert set(np.unique(model.predict(x))) <= {0.0, 1.0}
    assert model.predict_proba(x).shape == (len(x), 2)


def test_predict_proba_on_a_regressor_is_refused():
    model, x, _ = fitted(torvo.RandomForest, "regress")
    with pytest.raises(RuntimeError, match=REGRESSOR_PROBA_PATTERN):
        model.predict_proba(x)


@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
def test_nan_at_prediction_goes_right_and_does_not_fail(cls):
    model, x, _ = fitted(cls)
    x_nan = x[:10].copy()
    x_nan[:, 0] = np.nan
    assert np.all(np.isfinite(model.predict(x_nan)))


@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
def test_single_row_and_constant_target(cls):
    x = np.array([[1.0, 2.0]])
    model = cls(n_estimators=3)
    model.fit(x, np.array([1]))
    np.testing.assert_array_equal(model.predict(np.zeros((4, 2))), np.ones(4))
    model.fit(np.arange(10.0).reshape(5, 2), np.full(5, 2.5))
    np.testing.assert_array_equal(model.predict(np.zeros((2, 2))), [2.5, 2.5])


@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
def test_empty_prediction_matrix(cls):
    model, _, _ = fitted(cls)
    assert model.predict(np.zeros((0, 5))).shape == (0,)


def test_unlimited_depth_fits_training_data_exactly():
    x, y = classification_data(n=200)
    model = torvo.ExtraTrees(n_estimators=5, max_depth=None)
    model.fit(x, y)
    np.testing.assert_array_equal(model.predict(x), y)


# --- sample weights ---------------------------------------------------------------------------


@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
@pytest.mark.parametrize("kind", ["classif", "regress"])
def test_uniform_weights_give_the_unweighted_forest(cls, kind, tmp_path):
    # Scaling every weight by 2 scales every weighted sum exactly, so the trees are the same.
    x, y = classification_data() if kind == "classif" else regression_data()
    plain = cls(n_estimators=8)
    plain.fit(x, y)
    weighted = cls(n_estimators=8)
    weighted.fit(x, y, sample_weight=[2.0] * len(y))
    _, a = saved_record(plain, tmp_path, "a.json")
    _, b = saved_record(weighted, tmp_path, "b.json")
    assert a["trees"] == b["trees"]
    np.testing.assert_array_equal(plain.predict(x), weighted.predict(x))


@pytest.mark.parametrize("kind", ["classif", "regress"])
def test_extra_trees_zero_weights_equal_training_without_those_rows(kind):
    x, y = classification_data() if kind == "classif" else regression_data()
    keep = np.arange(len(y)) % 3 != 0
    weights = keep.astype(np.float64)
    weighted = torvo.ExtraTrees(n_estimators=10)
    weighted.fit(x, y, sample_weight=weights)
    subset = torvo.ExtraTrees(n_estimators=10)
    subset.fit(x[keep], y[keep])
    np.testing.assert_array_equal(weighted.predict(x), subset.predict(x))


@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
def test_zero_weight_rows_do_not_shape_the_forest(cls):
    x, y = classification_data(n_classes=2)
    noisy = y.copy()
    flip = np.arange(len(y)) % 2 == 0
    noisy[flip] = 1 - noisy[flip]
    model = cls(n_estimators=20)
    model.fit(x, noisy, sample_weight=np.where(flip, 0.0, 1.0))
    assert np.mean(model.predict(x) == y) > 0.85


@pytest.mark.parametrize(
    "weights, message",
    [([1.0, 2.0], "sample_weight"), ([-1.0] * 300, "sample_weight"), ([0.0] * 300, "weight")],
)
def test_bad_weights_are_refused(weights, message):
    x, y = classification_data()
    with pytest.raises(ValueError, match=message):
        torvo.RandomForest(n_estimators=2).fit(x, y, sample_weight=weights)


# --- feature importances ----------------------------------------------------------------------


def test_feature_importances_use_the_column_names_and_sum_to_one():
    model, _, _ = fitted(torvo.RandomForest)
    importances = model.feature_importances_
    assert [name for name, _ in importances] == [f"x{j}" for j in range(5)]
    assert all(isinstance(v, float) and v >= 0 for _, v in importances)
    assert sum(v for _, v in importances) == pytest.approx(1.0, abs=1e-12)
    # Only the first two columns carry the signal.
    shares = dict(importances)
    assert shares["x0"] + shares["x1"] > 0.6


def test_feature_importances_of_a_forest_without_splits_are_none():
    x = np.ones((20, 3))
    model = torvo.RandomForest(n_estimators=4)
    model.fit(x, np.arange(20) % 2)
    assert model.feature_importances_ is None


def test_importances_are_the_normalised_sums_in_the_record(tmp_path):
    model, _, _ = fitted(torvo.RandomForest, "regress")
    _, record = saved_record(model, tmp_path)
    raw = np.array(record["feature_importances"])
    np.testing.assert_allclose([v for _, v in model.feature_importances_], raw / raw.sum(), rtol=0, atol=0)


# --- seeds and threads ------------------------------------------------------------------------


@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
@pytest.mark.parametrize("kind", ["classif", "regress"])
def test_tree_i_of_seed_s_is_tree_0_of_seed_s_plus_i(cls, kind, tmp_path):
    x, y = classification_data() if kind == "classif" else regression_data()
    forest = cls(n_estimators=4, seed=100)
    forest.fit(x, y)
    _, record = saved_record(forest, tmp_path, "forest.json")
    for i in range(4):
        single = cls(n_estimators=1, seed=100 + i)
        single.fit(x, y)
        _, one = saved_record(single, tmp_path, f"one{i}.json")
        assert one["trees"][0] == record["trees"][i]
    other = cls(n_estimators=4, seed=101)
    other.fit(x, y)
    _, shifted = saved_record(other, tmp_path, "shifted.json")
    assert shifted["trees"][:3] == record["trees"][1:]
    assert shifted["trees"][0] != record["trees"][0]


def test_seed_wraps_around_at_two_to_the_64(tmp_path):
    x, y = classification_data()
    top = torvo.RandomForest(n_estimators=2, seed=2**64 - 1)
    top.fit(x, y)
    zero = torvo.RandomForest(n_estimators=1, seed=0)
    zero.fit(x, y)
    assert saved_record(top, tmp_path, "a.json")[1]["trees"][1] == saved_record(zero, tmp_path, "b.json")[1]["trees"][0]


@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
def test_same_settings_give_the_same_bytes(cls, tmp_path):
    a, _, _ = fitted(cls)
    b, _, _ = fitted(cls)
    pa, _ = saved_record(a, tmp_path, "a.json")
    pb, _ = saved_record(b, tmp_path, "b.json")
    assert pa.read_bytes() == pb.read_bytes()


SINGLE_THREAD_CHILD = textwrap.dedent(
    """
    import os, sys
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    import numpy as np
    import torvo
    data = np.load(sys.argv[1])
    model = getattr(torvo, sys.argv[2])(n_estimators=24, max_depth=None, seed=3)
    model.fit(data["x"], data["y"], sample_weight=data["w"])
    model.save(sys.argv[3])
    np.save(sys.argv[4], model.predict(data["x"]))
    """
)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs more than one core")
@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
@pytest.mark.parametrize("kind", ["classif", "regress"])
def test_one_thread_and_all_threads_save_the_same_file(cls, kind, tmp_path):
    x, y = classification_data(n=600) if kind == "classif" else regression_data(n=600)
    w = np.linspace(0.5, 2.0, len(y))
    np.savez(tmp_path / "data.npz", x=x, y=y, w=w)
    single_file, single_pred = tmp_path / "single.json", tmp_path / "single.npy"
    subprocess.run(
        [sys.executable, "-c", SINGLE_THREAD_CHILD, str(tmp_path / "data.npz"), cls.__name__,
         str(single_file), str(single_pred)],
        check=True,
    )
    model = cls(n_estimators=24, max_depth=None, seed=3)
    model.fit(x, y, sample_weight=w)
    all_file = tmp_path / "all.json"
    model.save(str(all_file))
    assert all_file.read_bytes() == single_file.read_bytes()
    np.testing.assert_array_equal(np.load(single_pred), model.predict(x))


# --- the model file ---------------------------------------------------------------------------


@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
@pytest.mark.parametrize("kind", ["classif", "regress"])
def test_save_load_round_trip_is_bit_exact(cls, kind, tmp_path):
    model, x, _ = fitted(cls, kind, n_estimators=7, seed=1)
    path, record = saved_record(model, tmp_path)
    loaded = cls.load(str(path), is_classif=(kind == "classif"))
    x_test = np.vstack([x, np.random.default_rng(9).normal(size=(50, 5)) * 3])
    np.testing.assert_array_equal(loaded.predict(x_test), model.predict(x_test))
    if cls is torvo.RandomForest:
        assert loaded.feature_importances_ == model.feature_importances_
        if kind == "classif":
            np.testing.assert_array_equal(loaded.predict_proba(x_test), model.predict_proba(x_test))
    again = tmp_path / "again.json"
    loaded.save(str(again))
    assert again.read_bytes() == path.read_bytes()
    assert loaded.get_params() == {"n_estimators": 100, "max_depth": 10, "seed": 42}


def test_save_refuses_a_file_load_would_refuse_as_too_large(tmp_path):
    """Fully grown trees on the digits pass the 100,000,000 bytes a model file may hold."""
    datasets = pytest.importorskip("sklearn.datasets")
    x, y = datasets.load_digits(return_X_y=True)
    model = torvo.ExtraTrees(n_estimators=400, max_depth=None)
    model.fit(x.astype(np.float64), y.astype(np.int64))
    target = tmp_path / "model.json"
    target.write_bytes(b"earlier")
    with pytest.raises(RuntimeError) as info:
        model.save(str(target))
    assert str(info.value) == ("JSON error: the model's file would be larger than 100000000 bytes, "
                               "the largest model file that can be loaded")
    assert target.read_bytes() == b"earlier"
    assert [p.name for p in tmp_path.iterdir()] == ["model.json"]


@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
@pytest.mark.parametrize("kind", ["classif", "regress"])
def test_record_fields_and_order(cls, kind, tmp_path):
    model, _, _ = fitted(cls, kind, n_estimators=3)
    path, record = saved_record(model, tmp_path)
    assert list(record) == ["model_type", "trees", "feature_names", "feature_importances", "n_classes",
                            "is_classifier"]
    assert record["model_type"] == cls.__name__
    assert len(record["trees"]) == 3
    assert record["feature_names"] == [f"x{j}" for j in range(5)]
    assert len(record["feature_importances"]) == 5
    assert record["n_classes"] == (3 if kind == "classif" else None)
    assert record["is_classifier"] is (kind == "classif")
    assert not path.read_text().endswith("\n")


def test_loading_the_other_forest_kind_is_refused(tmp_path):
    model, _, _ = fitted(torvo.ExtraTrees)
    path, _ = saved_record(model, tmp_path)
    with pytest.raises(ValueError) as info:
        torvo.RandomForest.load(str(path))
    assert str(info.value) == f"expected a 'RandomForest' model in {path}, found 'ExtraTrees'"


def write_record(tmp_path, record):
    path = tmp_path / "hand.json"
    path.write_text(json.dumps({"format_version": 1, "torvo_version": "3.2.0", "model": record}, indent=2))
    return str(path)


def test_record_without_n_classes_or_with_unknown_keys_loads(tmp_path):
    model, x, _ = fitted(torvo.RandomForest, "regress", n_estimators=3)
    _, record = saved_record(model, tmp_path)
    del record["n_classes"]
    record["comment"] = "skipped"
    loaded = torvo.RandomForest.load(write_record(tmp_path, record))
    np.testing.assert_array_equal(loaded.predict(x), model.predict(x))


def test_classifier_record_without_class_count_takes_it_from_its_leaves(tmp_path):
    model, x, _ = fitted(torvo.RandomForest, "classif", n_estimators=3)
    _, record = saved_record(model, tmp_path)
    record["n_classes"] = None
    loaded = torvo.RandomForest.load(write_record(tmp_path, record), True)
    np.testing.assert_array_equal(loaded.predict_proba(x), model.predict_proba(x))


def test_record_in_array_form_loads(tmp_path):
    model, x, _ = fitted(torvo.ExtraTrees, "classif", n_estimators=3)
    _, record = saved_record(model, tmp_path)
    fields = ["trees", "feature_names", "feature_importances", "n_classes", "is_classifier"]
    array_form = ["ExtraTrees"] + [record[k] for k in fields]
    loaded = torvo.ExtraTrees.load(write_record(tmp_path, array_form), True)
    np.testing.assert_array_equal(loaded.predict(x), model.predict(x))


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda r: r.pop("is_classifier"), "missing field `is_classifier`"),
        (lambda r: r.pop("trees"), "missing field `trees`"),
        (lambda r: r.update(trees=[]), "tree"),
        (lambda r: r["trees"].__setitem__(0, {"Leaf": {"Value": 1.0}}), "leaf"),
        (lambda r: r.update(feature_names=["a"]), "feature"),
        (lambda r: r.update(n_classes=7), "class"),
    ],
    ids=["no-is_classifier", "no-trees", "no-tree-at-all", "wrong-leaf-kind", "names-vs-importances",
         "class-count-vs-leaves"],
)
def test_broken_records_are_refused_at_load(tmp_path, edit, message):
    model, _, _ = fitted(torvo.RandomForest, "classif", n_estimators=2)
    _, record = saved_record(model, tmp_path)
    edit(record)
    with pytest.raises(RuntimeError, match=message):
        torvo.RandomForest.load(write_record(tmp_path, record), True)


# --- refusals ---------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
def test_zero_trees_are_refused_at_fit(cls):
    model, x, y = fitted(cls)
    before = model.predict(x)
    model.set_params(n_estimators=0)
    with pytest.raises(ValueError, match="n_estimators"):
        model.fit(x, y)
    np.testing.assert_array_equal(model.predict(x), before)
    with pytest.raises(ValueError, match="n_estimators"):
        cls(n_estimators=0).fit(x, y)


@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
def test_max_depth_zero_is_refused_at_fit_and_keeps_the_model(cls):
    model, x, y = fitted(cls)
    before = model.predict(x)
    model.set_params(max_depth=0)
    with pytest.raises(ValueError) as info:
        model.fit(x, y)
    assert str(info.value) == (
        "max_depth=0 would build a constant (root-only) tree; use max_depth=None for unlimited depth "
        "or a positive integer"
    )
    np.testing.assert_array_equal(model.predict(x), before)
    # The argument checks come first.
    with pytest.raises(TypeError, match="x"):
        cls(max_depth=0).fit([[1.0]], [1])


@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
def test_nan_in_training_matrix_names_the_cell(cls):
    x, y = classification_data()
    x[3, 1] = np.nan
    x[7, 0] = np.nan
    with pytest.raises(ValueError, match="NaN found at row 3, column 1"):
        cls(n_estimators=2).fit(x, y)


@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
def test_infinite_training_values_are_accepted(cls):
    x, y = regression_data()
    x[::7, 2] = np.inf
    x[::11, 3] = -np.inf
    model = cls(n_estimators=5, max_depth=None)
    model.fit(x, y)
    assert np.all(np.isfinite(model.predict(x)))


@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
def test_wrong_column_count_at_prediction(cls):
    model, x, _ = fitted(cls)
    with pytest.raises(ValueError, match="dimension mismatch: expected 5, got 6"):
        model.predict(np.zeros((2, 6)))


@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
def test_unfitted_object(cls, tmp_path):
    model = cls()
    with pytest.raises(RuntimeError, match=r"^Model not fitted\. Call fit\(\) first\.$"):
        model.predict(np.zeros((1, 2)))
    with pytest.raises(TypeError, match="x"):
        model.predict([[1.0, 2.0]])
    with pytest.raises(RuntimeError, match="Model not fitted"):
        model.save(str(tmp_path / "m.json"))
    if cls is torvo.RandomForest:
        with pytest.raises(RuntimeError, match="Model not fitted"):
            model.feature_importances_
        with pytest.raises(RuntimeError, match="Model not fitted"):
            model.predict_proba(np.zeros((1, 2)))


@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
def test_failed_fit_keeps_the_earlier_model(cls):
    model, x, y = fitted(cls)
    before = model.predict(x)
    bad = x.copy()
    bad[0, 0] = np.nan
    with pytest.raises(ValueError):
        model.fit(bad, y)
    np.testing.assert_array_equal(model.predict(x), before)


# --- what Python sees of the classes ------------------------------------------------------------


@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
def test_class_signature_and_docstring(cls):
    assert cls.__text_signature__ == "(n_estimators=100, max_depth=10, seed=42)"
    assert cls.__doc__ is None
    assert str(inspect.signature(cls)) == "(n_estimators=100, max_depth=10, seed=42)"
    assert cls.__mro__[1:] == (object,) or cls.__mro__[-1] is object


def normalised(text):
    return " ".join(text.split())


MEMBER_SIGNATURES = {
    "fit": "($self, x, y, sample_weight=None)",
    "predict": "($self, x)",
    "get_params": "($self)",
    "set_params": "($self, **kwargs)",
    "save": "($self, path)",
    "load": "(path, is_classif=False)",
}

MEMBER_DOCS = {
    "fit": "`sample_weight`: optional per-sample weights, validated in the binding (length == n_samples, "
    "finite, >= 0, not all zero) before training; learners without weight support reject it with a clear "
    "ValueError.",
    "predict": None,
    "get_params": "Return constructor hyperparameters as a dict.",
    "set_params": "Update hyperparameters in place; unknown keys raise `ValueError`. Does not affect an "
    "already-fitted model.",
    "save": "Save the fitted model to a JSON file.",
    "load": "Load a previously saved model from a JSON file. `is_classif` must match how the model was "
    "originally trained -- the saved file carries no such flag of its own. Hyperparameters reset to the "
    "CONSTRUCTOR defaults (the file doesn't store them): a refit behaves like a fresh default-constructed "
    "learner, not like the (unknown) original configuration -- call `set_params` first to restore yours.",
}

ATTRIBUTE_DOCS = {
    "properties": "Declarative capability metadata as a dict (same values as `torvo.learner_properties(id)`).",
    "supports_classification": "Whether this learner can train on classification targets (integer y).",
    "supports_regression": "Whether this learner can train on regression targets (continuous y).",
    "supports_sample_weight": "Whether `fit(..., sample_weight=...)` is actually consumed by this learner "
    "(passing weights to a non-supporting learner raises ValueError).",
}


@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
@pytest.mark.parametrize("member", sorted(MEMBER_SIGNATURES))
def test_member_signatures_and_docstrings(cls, member):
    fn = getattr(cls, member)
    assert fn.__text_signature__ == MEMBER_SIGNATURES[member]
    expected = MEMBER_DOCS[member]
    if expected is None:
        assert fn.__doc__ is None
    else:
        assert normalised(fn.__doc__) == expected


@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
@pytest.mark.parametrize("name", sorted(ATTRIBUTE_DOCS))
def test_attribute_docstrings(cls, name):
    assert normalised(inspect.getattr_static(cls, name).__doc__) == ATTRIBUTE_DOCS[name]


def test_members_that_only_the_random_forest_has():
    assert torvo.RandomForest.predict_proba.__text_signature__ == "($self, x)"
    assert torvo.RandomForest.predict_proba.__doc__ is None
    assert not inspect.getattr_static(torvo.RandomForest, "feature_importances_").__doc__
    model = torvo.ExtraTrees()
    for name in ("predict_proba", "feature_importances_"):
        assert not hasattr(torvo.ExtraTrees, name)
        with pytest.raises(AttributeError):
            getattr(model, name)
    assert model.properties["supports_proba"] is True
    assert model.properties["provides_feature_importance"] is True


@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
def test_capabilities(cls):
    model = cls()
    assert model.properties == {
        "supports_classification": True,
        "supports_regression": True,
        "supports_weights": True,
        "supports_proba": True,
        "supports_nan": False,
        "supports_categorical": False,
        "provides_feature_importance": True,
        "serializable": True,
    }
    assert model.supports_classification is True
    assert model.supports_regression is True
    assert model.supports_sample_weight is True
    with pytest.raises(AttributeError):
        model.supports_regression = False


@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
def test_constructor_and_params(cls):
    assert cls().get_params() == {"n_estimators": 100, "max_depth": 10, "seed": 42}
    model = cls(200, None, 7)
    assert list(model.get_params().items()) == [("n_estimators", 200), ("max_depth", None), ("seed", 7)]
    model.set_params(max_depth=4, seed=2**64 - 1)
    assert model.get_params() == {"n_estimators": 200, "max_depth": 4, "seed": 2**64 - 1}
    assert model.set_params() is None
    with pytest.raises(ValueError, match="^invalid parameter 'bogus' for this estimator$"):
        model.set_params(n_estimators=5, bogus=1, seed=3)
    assert model.get_params() == {"n_estimators": 5, "max_depth": 4, "seed": 2**64 - 1}
    with pytest.raises(TypeError):
        model.set_params(seed=None)
    with pytest.raises(TypeError):
        model.set_params(5)


@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"n_estimators": None}, TypeError),
        ({"seed": None}, TypeError),
        ({"n_estimators": -1}, OverflowError),
        ({"seed": 2**64}, OverflowError),
        ({"max_depth": 1.5}, TypeError),
        ({"n_estimators": "3"}, TypeError),
    ],
)
def test_constructor_refusals(cls, kwargs, error):
    with pytest.raises(error):
        cls(**kwargs)


EXPLANATION_SIGNATURES = {
    "shap_values": "($self, x, y, n_background=50, feature_names=None, target_class=1)",
    "permutation_importance": '($self, x, y, metric="rmse", n_repeats=5, seed=42, feature_names=None)',
    "conformal_predict": "($self, x_cal, y_cal, x_test, alpha=0.1)",
}


@pytest.mark.parametrize("cls", FORESTS, ids=FOREST_IDS)
def test_explanation_members_work_on_a_fitted_forest(cls):
    for name, signature in EXPLANATION_SIGNATURES.items():
        assert getattr(cls, name).__text_signature__ == signature
    model, x, y = fitted(cls, "regress")
    intervals = model.conformal_predict(x[:100], y[:100], x[100:120])
    np.testing.assert_array_equal(intervals["predictions"], model.predict(x[100:120]))
    assert np.all(intervals["lower"] <= intervals["upper"])
    ranking = model.permutation_importance(x, y, n_repeats=2)
    assert len(ranking) == x.shape[1]
    assert set(model.shap_values(x[:4], y[:4], n_background=10)) >= {"values", "base_value"}
    classifier, xc, yc = fitted(cls)
    with pytest.raises(RuntimeError, match="only available for regression models"):
        classifier.conformal_predict(xc[:50], yc[:50].astype(float), xc[50:60])


@pytest.mark.parametrize("offset", [0.0, 1e9])
@pytest.mark.parametrize("weighted", [False, True])
def test_extra_trees_regression_ties_between_identical_columns_go_to_the_first(offset, weighted, tmp_path):
    # Two identical 0/1 columns always give the same split and exactly the same gain, so the
    # earlier column must win every node; a large target offset makes the gains' rounding matter.
    rng = np.random.default_rng(4)
    n = 400
    b = rng.integers(0, 2, size=n).astype(float)
    x = np.column_stack([b, b, rng.normal(size=n)])
    y = offset + 3.0 * b + rng.normal(size=n) * 1e-3
    weights = rng.uniform(0.5, 2.0, size=n) if weighted else None
    model = torvo.ExtraTrees(n_estimators=5, max_depth=4, seed=1)
    model.fit(x, y, sample_weight=weights) if weighted else model.fit(x, y)
    _, record = saved_record(model, tmp_path)
    raw = record["feature_importances"]
    assert raw[0] > 0.0
    assert raw[1] == 0.0
