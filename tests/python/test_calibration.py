"""CalibratedClassifier: construction and parameters, the refusals of fit in their order, the
calibrated rows and labels, and the model-file refusals of a composite."""
import json
import re

import numpy as np
import pytest

import torvo
from meta_fixtures import NOT_FITTED, weights_text

UNKNOWN_METHOD = 'unknown calibration method "{}"; valid methods: platt, isotonic'
WEIGHTS = weights_text("CalibratedClassifier")
RANGE = "invalid parameter: CalibratedClassifier calib_fraction must be in (0, 1), got {}"


def classif(n=150, seed=0, classes=2):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    y = (x[:, 0] + 0.5 * rng.normal(size=n) > 0).astype(np.int64)
    if classes == 3:
        y = y + (x[:, 1] > 0.5)
    return x, y


def fitted(*args, classes=2, **kwargs):
    model = torvo.CalibratedClassifier(*args, **kwargs)
    x, y = classif(classes=classes)
    model.fit(x, y)
    return model, x, y


# --- construction and parameters ------------------------------------------------------------------

def test_construction_defaults_signature_and_docstrings():
    model = torvo.CalibratedClassifier("logistic_regression")
    assert model.get_params() == {"base": "logistic_regression", "method": "platt", "calib_fraction": 0.3,
                                  "seed": 42}
    assert list(model.get_params()) == ["base", "method", "calib_fraction", "seed"]
    assert torvo.CalibratedClassifier.__text_signature__ == "(base, method=..., calib_fraction=0.3, seed=42)"
    assert "isotonic regression" in torvo.CalibratedClassifier.__doc__
    assert "AUC is unchanged" in torvo.CalibratedClassifier.__doc__
    assert "calibration split" in torvo.CalibratedClassifier.fit.__doc__
    assert model.supports_classification is True and model.supports_regression is False
    iso = torvo.CalibratedClassifier("knn", method="isotonic", calib_fraction=1.5, seed=7)
    assert iso.get_params() == {"base": "knn", "method": "isotonic", "calib_fraction": 1.5, "seed": 7}
    for fraction in (0, 1):
        assert torvo.CalibratedClassifier("knn", calib_fraction=fraction).get_params()["calib_fraction"] == fraction


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((), {}, TypeError, "missing required argument 'base'"),
    (("knn",), {"method": "Platt"}, ValueError, UNKNOWN_METHOD.format("Platt")),
    (("knn",), {"method": ""}, ValueError, UNKNOWN_METHOD.format("")),
    (("knn",), {"method": None}, TypeError, "argument 'method'"),
    (("nope",), {"method": "nope"}, ValueError, 'unknown base learner id "nope"'),
    (("knn",), {"calib_fraction": "a"}, TypeError, "argument 'calib_fraction'"),
])
def test_construction_refusals(args, kwargs, error, text):
    with pytest.raises(error) as caught:
        torvo.CalibratedClassifier(*args, **kwargs)
    assert text in str(caught.value)


def test_set_params_applies_in_order_and_keeps_earlier_keys():
    model = torvo.CalibratedClassifier("knn")
    with pytest.raises(ValueError, match=re.escape(UNKNOWN_METHOD.format("Isotonic"))):
        model.set_params(seed=5, method="Isotonic", calib_fraction=0.5)
    assert model.get_params() == {"base": "knn", "method": "platt", "calib_fraction": 0.3, "seed": 5}
    with pytest.raises(ValueError, match="unknown base learner id"):
        model.set_params(method="isotonic", base="nope")
    with pytest.raises(ValueError, match=re.escape("invalid parameter 'foo' for this estimator")):
        model.set_params(calib_fraction=1.5, foo=1)
    assert model.get_params() == {"base": "knn", "method": "isotonic", "calib_fraction": 1.5, "seed": 5}


# --- fit: refusals in their order -----------------------------------------------------------------

def test_fit_refusals():
    x, y = classif()
    cases = [
        (dict(), (x, y.astype(float) + 0.5), {}, ValueError,
         "invalid parameter: calibrated does not support regression; fit reads a float y as a regression target: "
         "pass class labels as integers, e.g. y.astype(np.int64)"),
        (dict(), (x, y), {"sample_weight": np.ones(len(y))}, ValueError, WEIGHTS),
        # Weight validation comes first, and weights come before the range.
        (dict(calib_fraction=0), (x, y), {"sample_weight": -np.ones(len(y))}, ValueError, "sample_weight"),
        (dict(calib_fraction=0), (x, y), {"sample_weight": np.ones(len(y))}, ValueError, WEIGHTS),
        (dict(calib_fraction=0), (x, y), {}, ValueError, RANGE.format("0")),
        (dict(calib_fraction=1), (x, y), {}, ValueError, RANGE.format("1")),
        (dict(calib_fraction=1.5), (x, y), {}, ValueError, RANGE.format("1.5")),
        (dict(calib_fraction=float("nan")), (x, y), {}, ValueError, RANGE.format("NaN")),
        (dict(calib_fraction=-0.25), (x, y), {}, ValueError, RANGE.format("-0.25")),
        (dict(calib_fraction=1e-17), (x, y), {}, ValueError, "invalid parameter: Holdout ratio must be in (0, 1), got 1"),
        (dict(), (x[:1], y[:1]), {}, ValueError,
         "invalid parameter: CalibratedClassifier: the fit/calibration split left an empty side (0 fit, 1 calib rows "
         "from 1 samples); use more data or a different calib_fraction"),
        (dict(base="linear_regression"), (x, y), {}, ValueError,
         "invalid parameter: linear_regression does not support classification"),
    ]
    for settings, data, fit_kwargs, error, text in cases:
        model = torvo.CalibratedClassifier(**{"base": "gaussian_nb", **settings})
        with pytest.raises(error) as caught:
            model.fit(*data, **fit_kwargs)
        assert text in str(caught.value), (settings, str(caught.value))
        if text != "sample_weight":
            assert str(caught.value) == text
        with pytest.raises(RuntimeError, match=NOT_FITTED):
            model.predict(x)


def test_a_failed_fit_keeps_the_previous_model():
    model, x, y = fitted("gaussian_nb")
    before = model.predict_proba(x)
    model.set_params(calib_fraction=0.0)
    with pytest.raises(ValueError):
        model.fit(x, y)
    np.testing.assert_array_equal(model.predict_proba(x), before)


# --- calibrated rows and labels -------------------------------------------------------------------

@pytest.mark.parametrize("method", ["platt", "isotonic"])
def test_binary_rows_are_one_minus_q_and_q_and_monotone_in_the_base_score(method):
    model, x, y = fitted("gaussian_nb", method=method)
    # The refit base is a default base trained on all rows.
    base = torvo.GaussianNB()
    base.fit(x, y)
    score = base.predict_proba(x)[:, 1]
    proba = model.predict_proba(x)
    assert proba.shape == (len(x), 2)
    np.testing.assert_array_equal(proba[:, 0], 1.0 - proba[:, 1])
    np.testing.assert_array_equal(model.predict(x), (proba[:, 1] >= proba[:, 0]).astype(float))
    q = proba[np.argsort(score, kind="stable"), 1]
    steps = np.diff(q)
    if method == "isotonic":
        assert (steps >= 0).all()
    else:
        assert (steps >= 0).all() or (steps <= 0).all()
    assert ((0.0 <= q) & (q <= 1.0)).all()


def test_three_classes_renormalise_and_importances_come_from_the_refit_base():
    model, x, _ = fitted("random_forest", method="isotonic", classes=3)
    proba = model.predict_proba(x)
    assert proba.shape == (len(x), 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=0, atol=1e-12)
    importances = model.feature_importances_
    assert [name for name, _ in importances] == ["x0", "x1", "x2", "x3"]
    assert fitted("gaussian_nb")[0].feature_importances_ is None
    with pytest.raises(RuntimeError, match=NOT_FITTED):
        torvo.CalibratedClassifier("random_forest").feature_importances_


def test_a_base_with_nan_probabilities_gives_a_model_or_a_clean_error():
    x, y = classif()
    x = x.copy()
    x[0, 0] = np.inf
    for method in ("platt", "isotonic"):
        model = torvo.CalibratedClassifier("logistic_regression", method=method)
        try:
            model.fit(x, y)
        except (ValueError, RuntimeError):
            continue
        proba = model.predict_proba(x)
        assert proba.shape == (len(x), 2)


# --- calibrated accuracy on ordinary data ---------------------------------------------------------

def bundled_split(datasets, name):
    """Training and test rows of a bundled set: digits as its first 1200 rows and the rest, the others
    a seeded 70/30 shuffle."""
    d = getattr(datasets, "load_" + name)()
    x, y = d.data.astype(np.float64), d.target.astype(np.int64)
    if name == "digits":
        return x[:1200], y[:1200], x[1200:], y[1200:]
    order = np.random.default_rng(0).permutation(len(y))
    cut = int(0.7 * len(y))
    return x[order[:cut]], y[order[:cut]], x[order[cut:]], y[order[cut:]]


@pytest.mark.parametrize("base, cls", [("decision_tree", "DecisionTree"), ("random_forest", "RandomForest"),
                                       ("gaussian_nb", "GaussianNB"), ("knn", "KNearestNeighbors")])
def test_platt_keeps_the_base_accuracy_on_bundled_data(base, cls):
    # Trees and naive Bayes give scores of exactly 0 and 1; a Platt fit that overshot on those once took
    # a tree on digits from 0.78 to 0.59 and naive Bayes from 0.79 to 0.73.
    datasets = pytest.importorskip("sklearn.datasets")
    for name in ("digits", "wine", "iris", "breast_cancer"):
        x, y, x_test, y_test = bundled_split(datasets, name)
        plain = getattr(torvo, cls)()
        plain.fit(x, y)
        model = torvo.CalibratedClassifier(base)
        model.fit(x, y)
        proba = model.predict_proba(x_test)
        assert np.isfinite(proba).all(), name
        np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=0, atol=1e-12, err_msg=name)
        # Within noise: two test rows of iris or wine, two standard errors on digits.
        plain_accuracy = (plain.predict(x_test) == y_test).mean()
        accuracy = (model.predict(x_test) == y_test).mean()
        assert accuracy >= plain_accuracy - 0.04, (name, accuracy, plain_accuracy)


# --- isotonic calibration of tied scores ----------------------------------------------------------

def test_a_base_with_one_score_for_every_row_calibrates_to_the_held_out_share():
    # A Hoeffding tree that never splits gives every row one score. Isotonic calibration once gave that
    # score the label of its last held-out row: here [0, 1] for every row, and an accuracy of 0.30.
    rng = np.random.default_rng(3)
    x = rng.normal(size=(300, 3))
    y = (rng.uniform(size=300) < 0.3).astype(np.int64)
    x_new = rng.normal(size=(1000, 3))
    base = torvo.HoeffdingTree()
    base.fit(x, y)
    assert np.unique(base.predict_proba(x_new)[:, 1]).size == 1
    model = torvo.CalibratedClassifier("hoeffding_tree", method="isotonic")
    model.fit(x, y)
    q = np.unique(model.predict_proba(x_new)[:, 1])
    assert q.size == 1
    # The share of class 1 among the 90 held-out rows: a count over 90, near the whole set's share.
    positives = q[0] * 90
    assert abs(positives - round(positives)) < 1e-9 and 0 < round(positives) < 90
    assert abs(q[0] - y.mean()) < 0.1
    assert (model.predict(x_new) == 0).all()


def brier_score(proba, y):
    """The mean squared distance of each row from its one-hot truth; for two classes the usual
    (q - y)^2 of class 1, half of that distance."""
    onehot = np.eye(proba.shape[1])[y]
    distance = ((proba - onehot) ** 2).sum(axis=1).mean()
    return distance / 2 if proba.shape[1] == 2 else distance


@pytest.mark.parametrize("base", ["decision_tree", "knn", "random_forest"])
def test_isotonic_calibrates_tie_heavy_bases_about_as_well_as_platt(base):
    # Trees, forests and k-NN give many held-out rows one score. Each tie once took the value of its
    # last row: a tree on iris scored a Brier of 0.34 where Platt gives 0.05.
    datasets = pytest.importorskip("sklearn.datasets")
    sets = {name: bundled_split(datasets, name) for name in ("iris", "wine", "breast_cancer", "digits")}
    rng = np.random.default_rng(5)
    x = rng.normal(size=(2000, 5))
    y = (x[:, 0] + x[:, 1] + rng.normal(size=2000) > 0.5).astype(np.int64)
    sets["synthetic"] = (x[:1400], y[:1400], x[1400:], y[1400:])
    for name, (x, y, x_test, y_test) in sets.items():
        brier = {}
        for method in ("platt", "isotonic"):
            scores = []
            for seed in range(5):  # the mean over holdouts, as one holdout of a small set is noisy
                model = torvo.CalibratedClassifier(base, method=method, seed=seed)
                model.fit(x, y)
                scores.append(brier_score(model.predict_proba(x_test), y_test))
            brier[method] = np.mean(scores)
        # Several classes leave each one-against-the-rest calibrator a few dozen positives, which
        # isotonic steps fit more loosely than a sigmoid (a forest on digits: 0.149 against 0.113).
        slack = 0.01 if len(np.unique(y)) == 2 else 0.05
        assert brier["isotonic"] <= brier["platt"] + slack, (name, brier)
