"""Lasso and ElasticNet from Python: the coefficients of the stated sweep to the last bit (against a
plain Python sweep), the worked examples, the class surface and the shared model file."""

import json
import math

import numpy as np
import pytest

from torvo import ElasticNet, Lasso, LinearRegression, Ridge


def column(*values):
    return np.array(values, dtype=np.float64).reshape(-1, 1)


X3 = column(1, 2, 3)
Y3 = np.array([1.0, 3.0, 5.0])


def plain_sweep(x, y, w, alpha, l1_ratio, tol=1e-6, max_iter=1000):
    """The coordinate descent as stated, in Python floats (IEEE doubles): every coordinate recomputes
    each row's prediction from -0.0 over every design column. Returns (weights, sweeps)."""
    n, p = len(x), len(x[0])
    h = p + 1
    d = [list(row) + [1.0] for row in x]
    if w is None:
        e = float(n)
    else:
        e = -0.0
        for v in w:
            e += v
    beta = [0.0] * h
    if max_iter == 0:
        return beta, 0
    u, r2 = alpha * l1_ratio, (1.0 - l1_ratio) * alpha
    sweeps = 0
    while True:
        m = 0.0
        for k in range(h):
            old = beta[k]
            rho = z = 0.0
            for i in range(n):
                pred = -0.0
                for l in range(h):
                    pred += d[i][l] * beta[l]
                c = old * d[i][k] + (y[i] - pred)
                if w is None:
                    rho += c * d[i][k]
                    z += d[i][k] * d[i][k]
                else:
                    g = d[i][k] * w[i]
                    rho += g * c
                    z += g * d[i][k]
            if z < 1e-12:
                continue
            rho /= e
            if k < h - 1:
                soft = rho - u if rho > u else (rho + u if rho < -u else 0.0)
                beta[k] = soft / (z / e + r2)
            else:
                beta[k] = rho / (z / e)
            change = abs(beta[k] - old)
            if change > m:
                m = change
        sweeps += 1
        if tol > m or sweeps >= max_iter:
            return beta, sweeps


def saved(model, path):
    model.save(str(path))
    return json.loads(path.read_text())["model"]


@pytest.mark.parametrize("make, alpha, l1_ratio, sweeps", [
    (lambda: Lasso(1.0), 1.0, 1.0, 83),
    (lambda: ElasticNet(1.0, 0.5), 1.0, 0.5, 51),
])
def test_three_row_examples_to_the_last_bit(make, alpha, l1_ratio, sweeps, tmp_path):
    model = make()
    model.fit(X3, Y3)
    expected, made = plain_sweep(X3.tolist(), Y3.tolist(), None, alpha, l1_ratio)
    assert made == sweeps
    assert saved(model, tmp_path / "m.json")["weights"]["data"] == expected


def test_three_row_values():
    lasso, net = Lasso(1.0), ElasticNet(1.0, 0.5)
    lasso.fit(X3, Y3)
    net.fit(X3, Y3)
    assert lasso.predict(column(0, 1)).tolist() == pytest.approx([2.0, 2.5], abs=1e-4)
    assert net.predict(column(0, 1)).tolist() == pytest.approx([1.5714286, 1.5714286 + 0.7142857], abs=1e-4)


def test_strong_alpha_gives_a_zero_weight_and_no_importances(tmp_path):
    lasso = Lasso(10.0)
    lasso.fit(X3, Y3)
    assert saved(lasso, tmp_path / "m.json")["weights"]["data"] == [0.0, 3.0]
    assert lasso.feature_importances_ is None


def test_random_weighted_data_to_the_last_bit(tmp_path):
    rng = np.random.default_rng(4)
    x = rng.normal(size=(40, 4))
    x[:, 2] = 0.0  # a column of zeros keeps its zero coefficient
    y = x @ np.array([2.0, -1.0, 0.0, 0.3]) + 0.2 * rng.normal(size=40)
    w = rng.uniform(0.0, 2.0, size=40)
    net = ElasticNet(0.05, 0.7)
    net.fit(x, y, sample_weight=w)
    expected, _ = plain_sweep(x.tolist(), y.tolist(), w.tolist(), 0.05, 0.7)
    got = saved(net, tmp_path / "m.json")["weights"]["data"]
    assert got == expected and got[2] == 0.0
    assert [name for name, _ in net.feature_importances_] == ["x0", "x1", "x2", "x3"]
    assert math.fsum(v for _, v in net.feature_importances_) == pytest.approx(1.0)


def test_ratio_one_equals_lasso_and_equal_weights_equal_none(tmp_path):
    rng = np.random.default_rng(2)
    x = rng.normal(size=(30, 3))
    y = x[:, 0] - 2.0 * x[:, 1] + 0.1 * rng.normal(size=30)
    lasso, net = Lasso(0.1), ElasticNet(0.1, 1.0)
    lasso.fit(x, y)
    net.fit(x, y)
    a, b = saved(lasso, tmp_path / "a.json"), saved(net, tmp_path / "b.json")
    assert a["weights"] == b["weights"]
    assert (a["learner_id"], b["learner_id"]) == ("lasso", "elastic_net")
    weighted = Lasso(0.1)
    weighted.fit(x, y, sample_weight=np.full(30, 2.5))
    np.testing.assert_allclose(weighted.predict(x), lasso.predict(x), rtol=1e-9, atol=1e-9)
    # Rows of weight zero have no influence.
    extra = ElasticNet(0.1, 0.5)
    extra.fit(np.vstack([x, [[50.0, -50.0, 9.0]]]), np.append(y, 1e3), sample_weight=[1.0] * 30 + [0.0])
    ones = ElasticNet(0.1, 0.5)
    ones.fit(x, y, sample_weight=[1.0] * 30)
    assert saved(extra, tmp_path / "c.json")["weights"] == saved(ones, tmp_path / "d.json")["weights"]


@pytest.mark.parametrize("cls, ident", [(Lasso, "lasso"), (ElasticNet, "elastic_net")])
def test_refusals(cls, ident):
    with pytest.raises(ValueError, match=rf"^invalid parameter: {ident} does not support classification; fit reads an integer y"):
        cls().fit(X3, np.array([1, 3, 5]))
    bad = np.array([[1.0, 2.0], [np.nan, 0.0]])
    with pytest.raises(ValueError, match=r"^invalid parameter: NaN found at row 1, column 0$"):
        cls().fit(bad, np.array([1.0, 2.0]))


# Lasso(inf): r2 = 0·inf is NaN.
@pytest.mark.parametrize("make, setting", [(lambda: Lasso(float("nan")), "lasso alpha is NaN"),
                                           (lambda: ElasticNet(1.0, float("nan")), "elastic_net l1_ratio is NaN"),
                                           (lambda: Lasso(float("inf")), "lasso alpha is inf")])
def test_settings_giving_nan_coefficients_are_refused_at_fit(make, setting):
    with pytest.raises(ValueError) as info:
        make().fit(X3, Y3)
    assert str(info.value) == f"invalid parameter: {setting}; the model's coefficients would not be finite"


@pytest.mark.parametrize("make", [lambda: ElasticNet(1.0, float("inf")), lambda: ElasticNet(float("inf"), 0.5)])
def test_infinite_settings_zero_every_feature(make, tmp_path):
    # An infinite threshold or denominator leaves s / (z/e + r2) a zero: only the intercept remains.
    model = make()
    model.fit(X3, Y3)
    weights = saved(model, tmp_path / "m.json")["weights"]["data"]
    assert weights == [0.0, 3.0]
    assert model.feature_importances_ is None


def test_out_of_range_settings_are_accepted():
    for model in (Lasso(0.0), Lasso(-1.0), ElasticNet(0.5, 2.0), ElasticNet(0.5, -0.5)):
        model.fit(X3, Y3)
        assert model.predict(X3).shape == (3,)


LOAD_DOC = ("Load a previously saved model from a JSON file. `is_classif` must\nmatch how the model was "
            "originally trained -- the saved file\ncarries no such flag of its own. Hyperparameters reset "
            "to the\nCONSTRUCTOR defaults (the file doesn't store them): a refit\nbehaves like a fresh "
            "default-constructed learner, not like the\n(unknown) original configuration -- call "
            "`set_params` first to\nrestore yours.")
PROPERTIES_DOC = ("Declarative capability metadata as a dict (task support,\nweights, proba, NaN/categorical "
                  "tolerance, feature importance,\nserializability), the same values as\n"
                  "`torvo.learner_properties(id)`.")


@pytest.mark.parametrize("cls, signature, params", [
    (Lasso, "(alpha=...)", {"alpha": 1.0}),
    (ElasticNet, "(alpha=..., l1_ratio=...)", {"alpha": 1.0, "l1_ratio": 0.5}),
])
def test_class_surface(cls, signature, params):
    assert cls.__doc__ is None and cls.__text_signature__ == signature
    assert cls().get_params() == params and list(cls().get_params()) == list(params)
    assert all(type(v) is float for v in cls(1, 0).get_params().values()) if cls is ElasticNet else True
    assert cls.load.__doc__ == LOAD_DOC
    assert cls.properties.__doc__ == PROPERTIES_DOC
    model = cls()
    assert model.properties == {
        "supports_classification": False, "supports_regression": True, "supports_weights": True,
        "supports_proba": False, "supports_nan": False, "supports_categorical": False,
        "provides_feature_importance": True, "serializable": True,
    }
    assert (model.supports_classification, model.supports_regression, model.supports_sample_weight) == \
        (False, True, True)
    assert not hasattr(model, "predict_proba")
    with pytest.raises(RuntimeError, match=r"^Model not fitted\. Call fit\(\) first\.$"):
        model.feature_importances_


def test_parameters_positional_and_set_params():
    net = ElasticNet(0.3, 0.9)
    assert net.get_params() == {"alpha": 0.3, "l1_ratio": 0.9}
    net.set_params(l1_ratio=5, alpha=-2)
    assert net.get_params() == {"alpha": -2.0, "l1_ratio": 5.0}
    with pytest.raises(ValueError, match=r"^invalid parameter 'max_iter' for this estimator$"):
        Lasso().set_params(max_iter=10)
    with pytest.raises(TypeError, match=r"^argument 'l1_ratio': "):
        ElasticNet(1.0, "x")
    with pytest.raises(TypeError):
        Lasso(1.0, 0.5)


def test_regularized_files_load_through_each_other(tmp_path):
    ridge = Ridge(3.0)
    ridge.fit(X3, Y3)
    path = tmp_path / "ridge.json"
    ridge.save(str(path))
    for cls, params in ((Lasso, {"alpha": 1.0}), (ElasticNet, {"alpha": 1.0, "l1_ratio": 0.5}),
                        (Ridge, {"alpha": 1.0})):
        loaded = cls.load(str(path))
        assert type(loaded) is cls and loaded.get_params() == params
        np.testing.assert_array_equal(loaded.predict(X3), ridge.predict(X3))
    lasso = Lasso(0.1)
    lasso.fit(X3, Y3)
    lasso.save(str(path))
    with pytest.raises(ValueError) as info:
        LinearRegression.load(str(path))
    assert str(info.value) == f"expected a 'LinearRegression' model in {path}, found 'RegularizedRegression'"
    again = ElasticNet.load(str(path))
    again.save(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_bytes() == path.read_bytes()
    assert json.loads(path.read_text())["model"]["learner_id"] == "lasso"
