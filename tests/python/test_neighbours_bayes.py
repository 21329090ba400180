"""KNearestNeighbors and GaussianNB from Python: the worked examples, refusals in order, the class
surface, the model files with the neighbour class's two record kinds, and queries that give NaN
distances."""

import json
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from member_texts import REGRESSOR_PROBA_PATTERN
from torvo import GaussianNB, KNearestNeighbors, Ridge

WEIGHTS_TEXT = "does not support sample weights yet; remove sample_weight or use a weight-aware learner"


def record(model, path):
    model.save(str(path))
    return json.loads(path.read_text())["model"]


def test_neighbour_examples_and_own_k():
    x = np.array([[0.0], [1.0], [3.0]])
    knn = KNearestNeighbors(2)
    knn.fit(x, np.array([0, 1, 1]))
    np.testing.assert_array_equal(knn.predict_proba(np.array([[0.4], [2.0]])), [[0.5, 0.5], [0.0, 1.0]])
    np.testing.assert_array_equal(knn.predict(np.array([[0.4]])), [1.0])  # vote tie to the higher class
    reg = KNearestNeighbors(k=2)
    reg.fit(x, np.array([10.0, 20.0, 40.0]))
    assert reg.predict(np.array([[0.4]])).tolist() == [15.0]
    # The model keeps the k it was trained with until the next fit.
    reg.set_params(k=3)
    assert reg.get_params() == {"k": 3}
    assert reg.predict(np.array([[0.4]])).tolist() == [15.0]
    reg.fit(x, np.array([10.0, 20.0, 40.0]))
    assert reg.predict(np.array([[0.4]])).tolist() == [70.0 / 3.0]
    with pytest.raises(RuntimeError, match=REGRESSOR_PROBA_PATTERN):
        reg.predict_proba(x)
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 1, got 2$"):
        reg.predict(np.zeros((1, 2)))


def test_naive_bayes_examples():
    nb = GaussianNB()
    nb.fit(np.array([[0.0], [2.0], [10.0], [12.0]]), np.array([0, 0, 1, 1]))
    proba = nb.predict_proba(np.array([[6.0], [1.0]]))
    assert proba[0].tolist() == [0.5, 0.5]
    assert proba[1, 1] == pytest.approx(1.93e-22, rel=0.01)
    assert nb.predict(np.array([[6.0], [1.0]])).tolist() == [1.0, 0.0]
    with pytest.raises(ValueError, match=r"^dimension mismatch: expected 1, got 2$"):
        nb.predict(np.zeros((1, 2)))


@pytest.mark.parametrize("cls", [KNearestNeighbors, GaussianNB])
def test_refusals_in_order(cls):
    x = np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 2.0], [np.nan, 3.0]])
    y = np.array([0, 1, 0, 1])
    model = cls()
    with pytest.raises(ValueError, match="^" + re.escape(f"invalid parameter: {cls.__name__} {WEIGHTS_TEXT}") + "$"):
        model.fit(x, y, sample_weight=[1.0] * 4)  # weights before the NaN
    with pytest.raises(ValueError, match="sample_weight"):
        model.fit(x, y, sample_weight=[1.0] * 3)  # the shared weight check comes first
    with pytest.raises(ValueError, match=r"^invalid parameter: NaN found at row 3, column 0$"):
        model.fit(x, y)
    with pytest.raises(RuntimeError, match="^Model not fitted"):
        model.predict(x)


def test_naive_bayes_is_a_classifier_only():
    nb = GaussianNB()
    x = np.array([[0.0], [1.0], [2.0]])
    with pytest.raises(ValueError, match=r"^invalid parameter: gaussian_nb does not support regression; fit reads a float y"):
        nb.fit(x, np.array([0.0, 1.0, 1.0]))
    nb.fit(x, np.array([0, 1, 1]))
    with pytest.raises(RuntimeError, match="conformal_predict is only available for regression models"):
        nb.conformal_predict(x, np.array([0.0, 1.0, 1.0]), x)


def test_k_zero_is_accepted_by_the_settings_and_refused_by_fit():
    knn = KNearestNeighbors(0)
    knn.set_params(k=0)
    assert knn.get_params() == {"k": 0}
    x = np.array([[0.0], [1.0]])
    with pytest.raises(ValueError) as info:
        knn.fit(x, np.array([0, 1]))
    assert str(info.value) == ("invalid parameter: knn k must be at least 1 (got 0): with no neighbours every "
                               "prediction would be NaN")
    with pytest.raises(ValueError, match="sample weights"):  # after the weight check
        knn.fit(x, np.array([0, 1]), sample_weight=[1.0, 1.0])
    with pytest.raises(RuntimeError, match="^Model not fitted"):
        knn.predict(x)


def test_class_surface():
    assert GaussianNB.__text_signature__ == "()" and GaussianNB.__doc__ is None
    assert KNearestNeighbors.__text_signature__ == "(k=5)" and KNearestNeighbors.__doc__ is None
    for args, kwargs in (((1,), {}), ((), {"k": 5})):
        with pytest.raises(TypeError):
            GaussianNB(*args, **kwargs)
    nb = GaussianNB()
    assert nb.get_params() == {} and nb.set_params() is None
    with pytest.raises(ValueError, match=r"^invalid parameter 'k' for this estimator$"):
        nb.set_params(k=3)
    assert KNearestNeighbors().get_params() == KNearestNeighbors(5).get_params() == {"k": 5}
    assert type(KNearestNeighbors(3).get_params()["k"]) is int
    for value, error in ((None, TypeError), (2.5, TypeError), (-1, OverflowError), (2**64, OverflowError)):
        with pytest.raises(error, match="^argument 'k'" if error is TypeError else None):
            KNearestNeighbors(value)
    knn = KNearestNeighbors(4)
    with pytest.raises(TypeError) as info:
        knn.set_params(k=2.5)
    assert str(info.value).startswith("argument 'k': ")
    with pytest.raises(ValueError, match="invalid parameter 'bogus'"):
        knn.set_params(k=7, bogus=1)
    assert knn.get_params() == {"k": 7}
    with pytest.raises(ValueError, match="invalid parameter 'bogus'"):
        knn.set_params(bogus=1, k=9)
    assert knn.get_params() == {"k": 7}
    assert tuple(nb.properties.values()) == (True, False, False, True, False, False, False, True)
    assert tuple(knn.properties.values()) == (True, True, False, True, False, False, False, True)
    for model in (nb, knn):
        assert model.supports_sample_weight is False
        assert not hasattr(model, "feature_importances_")
    assert GaussianNB.load.__doc__.startswith("Load a previously saved model from a JSON file. `is_classif`\nmust")
    assert "KnnClassifier" in KNearestNeighbors.load.__doc__ and "KnnRegressor" in KNearestNeighbors.load.__doc__


def test_neighbour_model_files(tmp_path):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(40, 3))
    y = (x[:, 0] > 0).astype(np.int64)
    knn = KNearestNeighbors(3)
    knn.fit(x, y)
    path = tmp_path / "c.json"
    rec = record(knn, path)
    assert list(rec) == ["model_type", "features", "target", "n_classes", "k"]
    assert rec["model_type"] == "KnnClassifier" and rec["target"] == y.tolist() and rec["k"] == 3
    assert rec["features"]["dim"] == [40, 3] and rec["n_classes"] == 2
    with pytest.raises(ValueError) as info:
        KNearestNeighbors.load(str(path))
    assert str(info.value) == f"expected a 'KnnRegressor' model in {path}, found 'KnnClassifier'"
    loaded = KNearestNeighbors.load(str(path), is_classif=True)
    assert loaded.get_params() == {"k": 5}
    q = rng.normal(size=(30, 3))
    np.testing.assert_array_equal(loaded.predict_proba(q), knn.predict_proba(q))  # the model's own k 3
    loaded.save(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_bytes() == path.read_bytes()

    reg = KNearestNeighbors(2)
    reg.fit(x, x[:, 1])
    rec = record(reg, path)
    assert list(rec) == ["model_type", "features", "target", "k"] and rec["model_type"] == "KnnRegressor"
    np.testing.assert_array_equal(KNearestNeighbors.load(str(path)).predict(q), reg.predict(q))
    with pytest.raises(ValueError, match="expected a 'KnnClassifier' model in .*, found 'KnnRegressor'"):
        KNearestNeighbors.load(str(path), is_classif=True)
    with pytest.raises(ValueError, match="expected a 'GaussianNB' model in .*, found 'KnnRegressor'"):
        GaussianNB.load(str(path))
    rec["target"] = rec["target"][:-1]
    path.write_text(json.dumps({"format_version": 1, "model": rec}))
    with pytest.raises(RuntimeError, match="invalid KnnRegressor record: 39 targets for 40 stored rows"):
        KNearestNeighbors.load(str(path))


def test_naive_bayes_model_file(tmp_path):
    nb = GaussianNB()
    x = np.array([[0.0, 1.0], [2.0, 1.0], [10.0, 3.0], [12.0, 5.0]])
    nb.fit(x, np.array([0, 0, 1, 1]))
    path = tmp_path / "nb.json"
    rec = record(nb, path)
    assert list(rec) == ["model_type", "means", "variances", "class_priors", "n_classes", "feature_names"]
    assert rec["means"] == [[1.0, 1.0], [11.0, 4.0]] and rec["variances"] == [[1.0, 0.0], [1.0, 1.0]]
    assert rec["class_priors"] == [0.5, 0.5] and rec["n_classes"] == 2 and rec["feature_names"] == ["x0", "x1"]
    loaded = GaussianNB.load(str(path))
    np.testing.assert_array_equal(loaded.predict_proba(x), nb.predict_proba(x))
    loaded.save(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_bytes() == path.read_bytes()
    ridge = Ridge()
    ridge.fit(x, x[:, 0])
    ridge.save(str(path))
    with pytest.raises(ValueError, match="expected a 'GaussianNB' model in .*, found 'RegularizedRegression'"):
        GaussianNB.load(str(path))


def test_naive_bayes_refuses_infinite_features_at_fit():
    # The class mean would be infinite and its variance NaN: no prediction could use them.
    with pytest.raises(ValueError, match=r"^invalid parameter: infinite value found at row 0, column 0; the model's "
                                         r"per-class statistics would not be finite$"):
        GaussianNB().fit(np.array([[np.inf], [1.0], [2.0]]), np.array([0, 1, 1]))


NAN_QUERIES = textwrap.dedent(
    """
    import numpy as np
    from torvo import KNearestNeighbors
    rng = np.random.default_rng(1)
    x = rng.normal(size=(200, 3))
    x[5] = np.inf
    x[9, 1] = -np.inf
    knn = KNearestNeighbors(4)
    knn.fit(x, (x[:, 0] > 0).astype(np.int64))
    big = KNearestNeighbors(100)
    big.fit(x, np.arange(200.0))
    q = rng.normal(size=(50, 3))
    q[::3, 0] = np.nan
    q[1::3, 2] = np.inf
    print(knn.predict_proba(q).shape, big.predict(q).shape)
    """
)


def test_nan_and_infinite_queries_return():
    out = subprocess.run([sys.executable, "-c", NAN_QUERIES], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["(50,", "2)", "(50,)"]
