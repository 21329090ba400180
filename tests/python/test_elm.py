"""ExtremeLearningMachine from Python: the random layer against the reference generator, predictions
against an independent computation, the refusals, the class surface and the model file."""

import json
import math

import numpy as np
import pytest

from reference_chacha import ReferenceStream
from torvo import ExtremeLearningMachine, Ridge


def record(model, path):
    model.save(str(path))
    return json.loads(path.read_text())["model"]


def reference_layer(seed, n_features, n_hidden):
    stream = ReferenceStream(seed)

    def value():
        u = (stream.u64() >> 12) * 2.0 ** -52
        return (u + u) - 1.0

    w = [[value() for _ in range(n_hidden)] for _ in range(n_features)]
    b = [value() for _ in range(n_hidden)]
    return np.array(w), np.array(b)


def regression_data(n=200, p=3, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    return x, np.sin(x[:, 0]) + 0.5 * x[:, 1] + 0.05 * rng.normal(size=n)


def test_hidden_layer_is_the_generator_stream(tmp_path):
    x, y = regression_data()
    elm = ExtremeLearningMachine(n_hidden=7, seed=11)
    elm.fit(x, y)
    rec = record(elm, tmp_path / "m.json")
    w, b = reference_layer(11, 3, 7)
    assert rec["input_weights"]["dim"] == [3, 7]
    assert rec["input_weights"]["data"] == w.ravel().tolist()
    assert rec["biases"]["data"] == b.tolist()
    other = ExtremeLearningMachine(n_hidden=7, seed=11)
    other.fit(x[:50] * 3.0, y[:50])
    assert record(other, tmp_path / "o.json")["input_weights"] == rec["input_weights"]
    third = ExtremeLearningMachine(n_hidden=7, seed=12)
    third.fit(x, y)
    assert record(third, tmp_path / "t.json")["biases"] != rec["biases"]


@pytest.mark.parametrize("activation", ["sigmoid", "tanh", "relu"])
def test_regression_matches_an_independent_computation(activation):
    x, y = regression_data()
    w_train = np.random.default_rng(3).uniform(0.5, 2.0, size=len(y))
    elm = ExtremeLearningMachine(n_hidden=12, activation=activation, regularization=0.01, seed=5)
    elm.fit(x, y, sample_weight=w_train)
    total = w_train.sum()
    mean = (x * w_train[:, None]).sum(axis=0) / total
    std = np.sqrt((((x - mean) ** 2) * w_train[:, None]).sum(axis=0) / total)
    w, b = reference_layer(5, 3, 12)
    act = {"sigmoid": lambda s: 1.0 / (np.exp(-s) + 1.0), "tanh": np.tanh,
           "relu": lambda s: np.where(s > 0, s, 0.0)}[activation]
    h = act(((x - mean) / std) @ w + b)
    a = h.T @ (h * w_train[:, None]) + 0.01 * np.eye(12)
    beta = np.linalg.solve(a, h.T @ (w_train * y))
    x_new = np.random.default_rng(9).normal(size=(20, 3))
    expected = act(((x_new - mean) / std) @ w + b) @ beta
    np.testing.assert_allclose(elm.predict(x_new), expected, rtol=1e-6, atol=1e-6)


def test_classifier_probabilities_and_unused_class(tmp_path):
    rng = np.random.default_rng(1)
    x = rng.normal(size=(120, 2))
    y = np.where(x[:, 0] > 0, 2, 0).astype(np.int64)  # class 1 has no rows
    elm = ExtremeLearningMachine(n_hidden=15)
    elm.fit(x, y)
    proba = elm.predict_proba(x)
    assert proba.shape == (120, 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    assert np.mean(elm.predict(x) == y) > 0.9
    assert record(elm, tmp_path / "m.json")["output_weights"]["dim"] == [15, 3]


def test_weighted_standardisation_example(tmp_path):
    elm = ExtremeLearningMachine(n_hidden=2)
    elm.fit(np.array([[0.0, 5.0], [4.0, 5.0]]), np.array([1.0, 2.0]), sample_weight=[1.0, 3.0])
    rec = record(elm, tmp_path / "m.json")
    assert rec["feature_mean"]["data"] == [3.0, 5.0]
    assert rec["feature_std"]["data"] == [pytest.approx(1.7320508075688772, abs=1e-15), 1.0]


def test_refusal_order_and_texts():
    bad = np.array([[0.0, 0.0, 0.0, np.nan], [1.0, 1.0, 1.0, 1.0], [np.nan, 0.0, 0.0, 0.0]])
    with pytest.raises(ValueError, match=r"^invalid parameter: elm n_hidden must be at least 1 \(got 0\): with no "
                                         r"hidden units there is nothing to regress the outputs on$"):
        ExtremeLearningMachine(n_hidden=0).fit(bad, np.array([1.0, 2.0, 3.0]))
    with pytest.raises(ValueError, match=r"^invalid parameter: NaN found at row 0, column 3$"):
        ExtremeLearningMachine().fit(bad, np.array([1.0, 2.0, 3.0]))
    # A relu unit dead on every row: singular without regularization, a zero output weight with it.
    x = np.array([[1.0], [2.0], [3.0]])
    dead = ExtremeLearningMachine(n_hidden=40, activation="relu", regularization=0.0, seed=1)
    with pytest.raises(RuntimeError, match=r"^numerical error: singular system solving ELM output weights -- try "
                                           r"increasing regularization$"):
        dead.fit(x, np.array([1.0, 2.0, 3.0]))


def test_dead_relu_unit_gets_zero_output_weights(tmp_path):
    x = np.array([[1.0], [2.0], [3.0]])
    elm = ExtremeLearningMachine(n_hidden=40, activation="relu", regularization=0.1, seed=1)
    elm.fit(x, np.array([1.0, 2.0, 3.0]))
    rec = record(elm, tmp_path / "m.json")
    w = np.array(rec["input_weights"]["data"])
    b = np.array(rec["biases"]["data"])
    z = (x - 2.0) / math.sqrt(2.0 / 3.0)
    dead = np.all(z * w + b <= 0, axis=0)
    assert dead.any()
    beta = np.array(rec["output_weights"]["data"])
    assert np.all(beta[dead] == 0.0)


def test_activation_names():
    for name in ("sigmoid", "tanh", "relu"):
        assert ExtremeLearningMachine(activation=name).get_params()["activation"] == name
    for name in ("Sigmoid", " relu", "softmax"):
        with pytest.raises(ValueError) as info:
            ExtremeLearningMachine(activation=name)
        assert str(info.value) == f"unknown activation '{name}'; expected one of: sigmoid, tanh, relu"
    elm = ExtremeLearningMachine(activation="tanh")
    with pytest.raises(ValueError, match="unknown activation 'TANH'"):
        elm.set_params(activation="TANH")
    assert elm.get_params()["activation"] == "tanh"
    elm.set_params(activation="relu")
    assert elm.get_params()["activation"] == "relu"


def test_constructor_converts_every_argument_before_checking_the_activation():
    """A later argument that does not convert is reported before a bad activation name."""
    cases = [((100, "bogus", "x"), {}, TypeError, "argument 'regularization'"),
             ((), {"seed": "1", "activation": "bogus"}, TypeError, "argument 'seed'"),
             ((), {"activation": "bogus", "seed": -1}, OverflowError, None),
             ((1.5, "bogus"), {}, TypeError, "argument 'n_hidden'"),
             ((), {"activation": "bogus", "regularization": float("nan")}, ValueError, "unknown activation 'bogus'")]
    for args, kwargs, error, message in cases:
        with pytest.raises(error, match=message):
            ExtremeLearningMachine(*args, **kwargs)


def test_class_surface():
    cls = ExtremeLearningMachine
    assert cls.__doc__ is None
    assert cls.__text_signature__ == "(n_hidden=100, activation=..., regularization=1e-3, seed=42)"
    params = cls().get_params()
    assert params == {"n_hidden": 100, "activation": "sigmoid", "regularization": 0.001, "seed": 42}
    assert list(params) == ["n_hidden", "activation", "regularization", "seed"]
    assert [type(v) for v in params.values()] == [int, str, float, int]
    assert cls.get_params.__doc__ is None and cls.set_params.__doc__ is None
    assert cls.get_params.__text_signature__ == "($self)"
    assert cls.load.__doc__.startswith("Load a previously saved model from a JSON file. `is_classif`\nmust")
    model = cls()
    assert tuple(model.properties.values()) == (True, True, True, True, False, False, False, True)
    assert (model.supports_classification, model.supports_regression, model.supports_sample_weight) == \
        (True, True, True)
    assert not hasattr(model, "feature_importances_")


def test_model_file(tmp_path):
    x, y = regression_data()
    elm = ExtremeLearningMachine(n_hidden=6, activation="tanh", seed=3)
    elm.fit(x, y)
    path = tmp_path / "m.json"
    rec = record(elm, path)
    assert list(rec) == ["model_type", "input_weights", "biases", "output_weights", "activation", "is_classifier",
                         "n_features", "feature_mean", "feature_std"]
    assert rec["activation"] == "Tanh" and rec["is_classifier"] is False and rec["n_features"] == 3
    loaded = ExtremeLearningMachine.load(str(path))
    assert loaded.get_params()["activation"] == "sigmoid" and loaded.get_params()["n_hidden"] == 100
    np.testing.assert_array_equal(loaded.predict(x), elm.predict(x))
    loaded.save(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_bytes() == path.read_bytes()
    doc = json.loads(path.read_text())
    doc["model"]["activation"] = {"Tanh": None}
    path.write_text(json.dumps(doc))
    np.testing.assert_array_equal(ExtremeLearningMachine.load(str(path)).predict(x), elm.predict(x))
    for change, message in ((lambda m: m.pop("feature_std"), "missing field `feature_std`"),
                            (lambda m: m.update(activation="Softmax"), "unknown variant `Softmax`"),
                            (lambda m: m.update(n_features=4), "invalid ExtremeLearningMachine record")):
        bad = json.loads(json.dumps(doc))
        change(bad["model"])
        path.write_text(json.dumps(bad))
        with pytest.raises(RuntimeError, match=message):
            ExtremeLearningMachine.load(str(path))
    ridge = Ridge()
    ridge.fit(x, y)
    ridge.save(str(path))
    with pytest.raises(ValueError) as info:
        ExtremeLearningMachine.load(str(path))
    assert str(info.value) == f"expected a 'ExtremeLearningMachine' model in {path}, found 'RegularizedRegression'"


def test_nan_regularization_is_refused_at_fit():
    x, y = regression_data(50)
    with pytest.raises(ValueError, match=r"^invalid parameter: elm regularization is NaN; the model's output weights "):
        ExtremeLearningMachine(n_hidden=4, regularization=float("nan")).fit(x, y)
