"""LogisticRegression and LinearSVM from Python: the worked examples, one-vs-rest structure, the
refusal order, the class surface and the model file."""

import json
import math

import numpy as np
import pytest

from torvo import LinearSVM, LogisticRegression


def column(*values):
    return np.array(values, dtype=np.float64).reshape(-1, 1)


def record(model, path):
    model.save(str(path))
    return json.loads(path.read_text())["model"]


def three_classes(n=150, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    y = np.where(x[:, 0] > 0.4, 2, np.where(x[:, 1] > 0, 1, 0)).astype(np.int64)
    return x, y


def test_logistic_two_rows_and_standardisation(tmp_path):
    lr = LogisticRegression()
    lr.fit(column(1, 2, 3), np.array([0, 0, 1]))
    rec = record(lr, tmp_path / "m.json")
    assert rec["scale_means"] == [2.0]
    assert rec["scale_stds"] == pytest.approx([0.816496580927726], abs=1e-15)
    assert len(rec["classifiers"]) == 1 and rec["n_classes"] == 2
    proba = lr.predict_proba(column(1, 2, 3))
    assert proba.shape == (3, 2)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    assert lr.predict(column(1, 3)).tolist() == [0.0, 1.0]


def test_logistic_one_class_and_equal_weights(tmp_path):
    one = LogisticRegression()
    one.fit(column(1, 2), np.array([0, 0]))
    assert one.predict_proba(column(5)).tolist() == [[1.0]] and one.predict(column(5)).tolist() == [0.0]
    x, y = three_classes()
    plain, weighted = LogisticRegression(), LogisticRegression()
    plain.fit(x, y)
    weighted.fit(x, y, sample_weight=np.full(len(y), 3.0))
    np.testing.assert_allclose(weighted.predict_proba(x), plain.predict_proba(x), rtol=0, atol=1e-12)


def test_one_vs_rest_structure(tmp_path):
    x, y = three_classes()
    multi = LogisticRegression()
    multi.fit(x, y)
    rec = record(multi, tmp_path / "m.json")
    assert rec["n_classes"] == 3 and len(rec["classifiers"]) == 3
    proba = multi.predict_proba(x)
    assert proba.shape == (len(y), 3)
    assert np.mean(multi.predict(x) == y) > 0.8
    svm = LinearSVM(max_iter=20, seed=7)
    svm.fit(x, y)
    srec = record(svm, tmp_path / "s.json")
    # machine k is the binary machine of class k seeded 7 + k
    for k in range(3):
        binary = LinearSVM(max_iter=20, seed=7 + k)
        binary.fit(x, (y == k).astype(np.int64))
        assert record(binary, tmp_path / "b.json")["classifiers"][0] == srec["classifiers"][k]


def test_svm_one_row_example(tmp_path):
    svm = LinearSVM(c=1.0, max_iter=3, learning_rate=0.01)
    svm.fit(column(3), np.array([1]))
    rec = record(svm, tmp_path / "m.json")
    weights = rec["classifiers"][0]["data"]
    assert weights[0] == 0.0 and weights[1] == pytest.approx(0.029704911667637352, abs=1e-12)
    assert svm.predict(column(3)).tolist() == [1.0]
    assert svm.predict_proba(column(3))[0].tolist() == pytest.approx([0.4925743180989268, 0.5074256819010732],
                                                                      abs=1e-12)
    assert list(rec) == ["model_type", "classifiers", "n_classes", "feature_names", "scale_means", "scale_stds"]


def test_svm_record_without_statistics_predicts_raw(tmp_path):
    path = tmp_path / "raw.json"
    path.write_text(json.dumps({"format_version": 1, "torvo_version": "3.2.0", "model": {
        "model_type": "LinearSVM", "classifiers": [{"v": 1, "dim": [2], "data": [2.0, -1.0]}],
        "n_classes": 2, "feature_names": ["a"]}}))
    svm = LinearSVM.load(str(path))
    assert svm.predict(column(0.4, 0.6)).tolist() == [0.0, 1.0]
    assert svm.get_params() == {"c": 1.0, "max_iter": 1000, "learning_rate": 0.01, "seed": 42}


def test_equal_seeds_give_identical_files(tmp_path):
    x, y = three_classes(seed=3)
    files = []
    for name in ("a", "b"):
        svm = LinearSVM(max_iter=10, seed=5)
        svm.fit(x, y)
        svm.save(str(tmp_path / name))
        files.append((tmp_path / name).read_bytes())
    assert files[0] == files[1]


REGRESSION_HINT = "; fit reads a float y as a regression target: pass class labels as integers, e.g. y.astype(np.int64)"


@pytest.mark.parametrize("cls, y, weights, message", [
    (LogisticRegression, [0.5, 1.5], None, "logistic_regression does not support regression" + REGRESSION_HINT),
    (LinearSVM, [0.5, 1.5], [1.0, 1.0], "linear_svm does not support regression" + REGRESSION_HINT),
    (LinearSVM, [0, 1], [1.0, 1.0], "LinearSVM does not support sample weights yet; remove sample_weight or use "
                                    "a weight-aware learner"),
])
def test_refusal_order(cls, y, weights, message):
    x = np.array([[1.0, np.nan], [2.0, 0.0]])
    with pytest.raises(ValueError) as info:
        cls().fit(x, np.array(y), sample_weight=weights)
    assert str(info.value) == f"invalid parameter: {message}"


@pytest.mark.parametrize("cls", [LogisticRegression, LinearSVM])
def test_nan_refusal(cls):
    with pytest.raises(ValueError, match=r"^invalid parameter: NaN found at row 1, column 0$"):
        cls().fit(np.array([[1.0], [np.nan]]), np.array([0, 1]))


def test_svm_with_c_zero_is_refused_at_fit():
    # 1 / (c·n) is infinite: the first shrink makes every weight NaN.
    with pytest.raises(ValueError, match=r"^invalid parameter: linear_svm c is 0; the model's coefficients would "):
        LinearSVM(c=0.0, max_iter=3).fit(column(1, 2, 3, 4), np.array([0, 0, 1, 1]))


LOAD_DOC_CLASS_CALL = (
    "Load a previously saved model from a JSON file. `is_classif`\nmust match how the model was originally "
    "trained -- the saved\nfile carries no such flag of its own. Hyperparameters reset\nto the CONSTRUCTOR "
    "defaults (the file doesn't store them): a\nrefit behaves like a fresh default-constructed learner, not\n"
    "like the (unknown) original configuration -- call\n`set_params` first to restore yours.")
LOAD_DOC_LITERAL = (
    "Load a previously saved model from a JSON file. `is_classif` must\nmatch how the model was originally "
    "trained -- the saved file\ncarries no such flag of its own. Hyperparameters reset to the\nCONSTRUCTOR "
    "defaults (the file doesn't store them): a refit\nbehaves like a fresh default-constructed learner, not like "
    "the\n(unknown) original configuration -- call `set_params` first to\nrestore yours.")


@pytest.mark.parametrize("cls, signature, params, load_doc, flags, members", [
    (LogisticRegression, "()", {}, LOAD_DOC_CLASS_CALL, (True, False, True, True, False, False, True, True),
     ("predict_proba",)),
    (LinearSVM, "(c=..., max_iter=..., learning_rate=..., seed=...)",
     {"c": 1.0, "max_iter": 1000, "learning_rate": 0.01, "seed": 42}, LOAD_DOC_LITERAL,
     (True, False, False, True, False, False, True, True), ("predict_proba", "feature_importances_")),
])
def test_class_surface(cls, signature, params, load_doc, flags, members):
    assert cls.__doc__ is None and cls.__text_signature__ == signature
    model = cls()
    assert model.get_params() == params and list(model.get_params()) == list(params)
    assert [type(v) for v in model.get_params().values()] == [type(v) for v in params.values()]
    assert cls.load.__doc__ == load_doc
    assert tuple(model.properties.values()) == flags
    assert (model.supports_classification, model.supports_regression, model.supports_sample_weight) == \
        (True, False, flags[2])
    for name in ("predict_proba", "feature_importances_"):
        assert hasattr(cls, name) == (name in members)


def test_parameters():
    with pytest.raises(ValueError, match=r"^invalid parameter 'max_iter' for this estimator$"):
        LogisticRegression().set_params(max_iter=5)
    assert LinearSVM(2.0, 5, 0.1, 3).get_params() == {"c": 2.0, "max_iter": 5, "learning_rate": 0.1, "seed": 3}
    with pytest.raises(TypeError, match=r"^argument 'max_iter': "):
        LinearSVM(max_iter=10.0)
    with pytest.raises(OverflowError):
        LinearSVM(max_iter=-1)
    svm = LinearSVM()
    with pytest.raises(OverflowError):
        svm.set_params(c=3.0, seed=-1)
    assert svm.get_params()["c"] == 3.0


def test_model_files_and_explanation_roads(tmp_path):
    x, y = three_classes()
    lr = LogisticRegression()
    lr.fit(x, y)
    path = tmp_path / "lr.json"
    lr.save(str(path))
    loaded = LogisticRegression.load(str(path))
    np.testing.assert_array_equal(loaded.predict_proba(x), lr.predict_proba(x))
    loaded.save(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_bytes() == path.read_bytes()
    # Loaded without is_classif, a classifier takes the regression road.
    with pytest.raises(RuntimeError, match=r"^incompatible prediction: Expected regression prediction$"):
        loaded.conformal_predict(x, y.astype(float), x[:3])
    with pytest.raises(RuntimeError, match="conformal_predict is only available for regression models"):
        lr.conformal_predict(x, y.astype(float), x[:3])
    with pytest.raises(ValueError) as info:
        LinearSVM.load(str(path))
    assert str(info.value) == f"expected a 'LinearSVM' model in {path}, found 'LogisticRegression'"
