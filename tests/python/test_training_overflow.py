"""Targets and sample weights so large that a learner's training sums -- of targets and their squared
deviations, of gradients, their squares and G * G / (H + lambda_), weighted -- would pass the float
range: the fit is refused before training, naming the targets' scale or the weights', whichever
rescaling would help. Below that range every fit trains exactly as it does on unscaled data."""

import os
import re
import tempfile

import numpy as np
import pytest

import torvo
from learner_catalog import available, available_spatial

RNG = np.random.default_rng(21)
N = 60
X = RNG.normal(size=(N, 3))
TARGETS = X @ np.array([1.0, -2.0, 0.5]) + 0.1 * RNG.normal(size=N)
LABELS = np.digitize(X[:, 0] + X[:, 1], [-0.5, 0.5]).astype(np.int64)
COORDS = RNG.uniform(0.0, 10.0, size=(N, 2))
# Ten copies of every row: as many rows of a large weight add up past the range where one copy does not.
X_MANY, TARGETS_MANY, LABELS_MANY = np.tile(X, (10, 1)), np.tile(TARGETS, 10), np.tile(LABELS, 10)


def scale_of(values):
    return f"{np.max(np.abs(values)):.3g}"


def targets_text(y, parameters="predictions"):
    return f"invalid parameter: the model's {parameters} would not be finite: training overflows on targets as " \
           f"large as {scale_of(y)}; rescale y"


def weights_text(w, parameters="predictions"):
    return f"invalid parameter: the model's {parameters} would not be finite: training overflows on sample " \
           f"weights as large as {scale_of(w)}; rescale sample_weight"


def refusal(make, x, y, **fit):
    with pytest.raises(ValueError) as info:
        make().fit(x, y, **fit)
    return str(info.value)


# ---- the faults: each fit trained a wrong model, predicted NaN, or blamed the wrong input ----

# Learners whose training sums squares of targets (or of gradients formed from them): targets of
# 1e160 and beyond overflow them.
TARGET_SUMS = [
    ("DecisionTree", {}), ("RandomForest", {"n_estimators": 8, "seed": 3}),
    ("ExtraTrees", {"n_estimators": 8, "seed": 3}), ("GradientBoosting", {"n_estimators": 10}),
    ("XGBoost", {"n_estimators": 10}), ("LightGBM", {"n_estimators": 10}), ("CatBoost", {"n_estimators": 5}),
    ("EBM", {"n_rounds": 10}), ("ObliqueTree", {"seed": 3}), ("ObliqueForest", {"n_estimators": 6, "seed": 3}),
    ("QuantileForest", {"n_estimators": 8, "seed": 3}),
    # A short lifetime leaves several rows in a leaf, whose squared deviations it sums.
    ("MondrianForest", {"n_trees": 4, "lifetime": 0.5, "seed": 3}),
]


@pytest.mark.parametrize("scale", [1e160, 1e200, 1e300], ids=["1e160", "1e200", "1e300"])
@pytest.mark.parametrize("name, settings", TARGET_SUMS, ids=[c[0] for c in TARGET_SUMS])
def test_targets_whose_squares_overflow_are_refused_naming_the_targets_scale(name, settings, scale):
    y = TARGETS * scale
    assert refusal(lambda: getattr(torvo, name)(**settings), X, y) == targets_text(y)


# (class, settings, classification, weight, rows): the weights alone overflow the sums, so they are
# what the refusal names. "many" rows are ten copies of each row.
WEIGHT_SUMS = [
    ("DecisionTree", {}, False, 1e308, "one"), ("DecisionTree", {}, True, 1e308, "one"),
    ("DecisionTree", {}, False, 1e305, "many"),
    ("RandomForest", {"n_estimators": 8}, False, 1e308, "one"), ("RandomForest", {"n_estimators": 8}, True, 1e308, "one"),
    ("RandomForest", {"n_estimators": 8}, True, 1e305, "many"),
    ("ExtraTrees", {"n_estimators": 8}, True, 1e308, "one"), ("ExtraTrees", {"n_estimators": 8}, False, 1e305, "many"),
    ("GradientBoosting", {"n_estimators": 10}, False, 1e308, "one"),
    ("GradientBoosting", {"n_estimators": 10}, True, 1e305, "many"),
    ("XGBoost", {"n_estimators": 10}, False, 1e200, "one"), ("XGBoost", {"n_estimators": 10}, True, 1e200, "one"),
    ("XGBoost", {"n_estimators": 10}, True, 1e305, "many"),
    ("LightGBM", {"n_estimators": 10}, False, 1e200, "one"), ("LightGBM", {"n_estimators": 10}, True, 1e200, "one"),
    ("CatBoost", {"n_estimators": 5}, False, 1e200, "one"), ("CatBoost", {"n_estimators": 5}, True, 1e200, "one"),
    # Its histograms sum in single precision.
    ("CatBoost", {"n_estimators": 5}, False, 1e40, "one"), ("CatBoost", {"n_estimators": 5}, True, 1e40, "one"),
]


@pytest.mark.parametrize("name, settings, classify, weight, rows", WEIGHT_SUMS,
                         ids=[f"{c[0]}-{'classif' if c[2] else 'regress'}-{c[3]:g}-{c[4]}" for c in WEIGHT_SUMS])
def test_weights_whose_sums_overflow_are_refused_naming_the_weights_scale(name, settings, classify, weight, rows):
    x, targets, labels = (X_MANY, TARGETS_MANY, LABELS_MANY) if rows == "many" else (X, TARGETS, LABELS)
    w = np.full(len(x), weight)
    text = refusal(lambda: getattr(torvo, name)(**settings), x, labels if classify else targets, sample_weight=w)
    assert text == weights_text(w)


# Closed-form and gradient-descent learners overflow their normal sums and refuse the coefficients
# that are not finite; the weights, not x and y, are what to rescale.
@pytest.mark.parametrize("make, classify, parameters", [
    (lambda: torvo.LinearRegression(), False, "coefficients"),
    (lambda: torvo.Ridge(alpha=0.5), False, "coefficients"),
    (lambda: torvo.Lasso(alpha=0.01), False, "coefficients"),
    (lambda: torvo.ElasticNet(alpha=0.01, l1_ratio=0.5), False, "coefficients"),
    (lambda: torvo.LogisticRegression(), True, "coefficients"),
    (lambda: torvo.ExtremeLearningMachine(n_hidden=12, seed=3), False, "output weights"),
    (lambda: torvo.ExtremeLearningMachine(n_hidden=12, seed=3), True, "output weights"),
], ids=["LinearRegression", "Ridge", "Lasso", "ElasticNet", "LogisticRegression", "ELM-regress", "ELM-classif"])
@pytest.mark.parametrize("weight, rows", [(1e308, "one"), (1e306, "many")], ids=["1e308", "1e306-many"])
def test_weights_that_overflow_a_closed_form_fit_are_named(make, classify, parameters, weight, rows):
    x, targets, labels = (X_MANY, TARGETS_MANY, LABELS_MANY) if rows == "many" else (X, TARGETS, LABELS)
    w = np.full(len(x), weight)
    assert refusal(make, x, labels if classify else targets, sample_weight=w) == weights_text(w, parameters)


def test_targets_and_weights_that_overflow_only_together_name_both():
    # Squared deviations of 1e300 times weights of 1e100: neither alone passes the range.
    y, w = TARGETS * 1e150, np.full(N, 1e100)
    assert refusal(lambda: torvo.DecisionTree(), X, y, sample_weight=w) == \
        "invalid parameter: the model's predictions would not be finite: training overflows on targets as large as " \
        f"{scale_of(y)} and sample weights as large as 1e+100; rescale y or sample_weight"


def test_a_forest_on_huge_weights_never_predicts_nan():
    # Its class weight sums overflowed: every probability was NaN.
    w = np.full(N, 1e308)
    assert refusal(lambda: torvo.RandomForest(n_estimators=8, seed=3), X, LABELS, sample_weight=w) == weights_text(w)


@pytest.mark.parametrize("make", [lambda: torvo.Bagging("decision_tree", n_estimators=4, seed=3),
                                  lambda: torvo.AutoTuner("rf", {"n_estimators": [3], "max_depth": [2, 5]},
                                                          tuner="grid", cv=3, seed=3)],
                         ids=["Bagging", "AutoTuner"])
def test_composites_refuse_through_their_base(make):
    # The base sees its own rows (a bootstrap sample, a fold), so the scale it names is theirs.
    message = refusal(make, X, TARGETS * 1e200)
    assert re.fullmatch(r"invalid parameter: the model's predictions would not be finite: training overflows on "
                        r"targets as large as [0-9.]+e\+200; rescale y", message), message


def test_geo_xgboost_refuses_targets_whose_squares_overflow():
    y = TARGETS * 1e200
    with pytest.raises(ValueError) as info:
        torvo.GeoXGBoost(bandwidth=30, n_estimators=8, max_depth=3, seed=3).fit(X, y, COORDS)
    assert str(info.value) == targets_text(y)


def test_a_zero_weight_leaf_with_lambda_0_names_lambda_not_the_targets():
    # Half the rows are drawn and the only weighted row is not among them: the leaf is 0/0. Nothing
    # overflows, so rescaling y cannot help; a positive lambda_ (or weight on the drawn rows) does.
    x, y = np.arange(8.0).reshape(8, 1), np.arange(1.0, 9.0)
    w = np.zeros(8)
    w[0] = 1.0
    make = lambda: torvo.XGBoost(n_estimators=1, lambda_=0.0, subsample=0.5, seed=0)  # noqa: E731
    assert refusal(make, x, y, sample_weight=w) == \
        "invalid parameter: xgboost lambda_ is 0; the model's predictions would not be finite: a leaf's rows carry no " \
        "weight"
    # Any positive lambda_ gives that leaf 0.
    model = torvo.XGBoost(n_estimators=1, lambda_=1e-9, subsample=0.5, seed=0)
    model.fit(x, y, sample_weight=w)
    assert np.all(np.isfinite(model.predict(x)))


# ---- every learner, every cause: refused with the right blame, or trained as on unscaled data ----

# Learners whose predictions scale exactly with a power-of-two scale of the targets (their
# arithmetic is linear in y and has no setting in y's units), and those whose weighted fits do not
# change when every weight is multiplied by a power of two.
Y_EQUIVARIANT = {"DecisionTree", "RandomForest", "ExtraTrees", "GradientBoosting", "XGBoost", "LightGBM", "CatBoost",
                 "LinearRegression", "KNearestNeighbors", "EBM", "ExtremeLearningMachine", "MondrianForest",
                 "ObliqueTree", "ObliqueForest", "QuantileForest", "Bagging", "Stacking", "TargetTransformRegressor",
                 "AutoTuner"}
W_INVARIANT = {"DecisionTree", "RandomForest", "ExtraTrees", "GradientBoosting", "LinearRegression", "LightGBM",
               "LogisticRegression", "AutoTuner"}

REFUSAL = re.compile(r"invalid parameter: (?:\w+ )?.*would not be finite: training overflows on (targets|sample weights) "
                     r"as large as .*|invalid parameter: target_transform\(\w+\): the variance of the target is not "
                     r"finite \(inf\); rescale y")

# Powers of two near 1e160, 1e200, 1e300 and 1e308 scale every sum exactly, so a fit that trains can
# be compared bit for bit with the unscaled one.
CAUSES = [("y", 2.0**532), ("y", 2.0**665), ("y", 2.0**997), ("w", 2.0**664), ("w", 2.0**997), ("w", 2.0**1023),
          ("w-many", 2.0**1013)]
SWEEP = [(e, task, cause, value) for e in available() for task in ("regress", "classif") if e.supports(task)
         for cause, value in CAUSES if not (cause == "y" and task == "classif")]


def _fit(model, x, y, w=None):
    model.fit(x, y) if w is None else model.fit(x, y, sample_weight=w)
    return model


def _outputs(entry, task, model, x):
    out = [np.asarray(model.predict(x), dtype=np.float64)]
    if task == "classif" and entry.has_proba:
        out.append(np.asarray(model.predict_proba(x), dtype=np.float64))
    return out


@pytest.mark.parametrize("entry, task, cause, value", SWEEP,
                         ids=[f"{e}-{t}-{c}-{v:g}" for e, t, c, v in SWEEP])
def test_every_learner_refuses_naming_the_cause_or_trains_as_on_unscaled_data(entry, task, cause, value):
    many = cause == "w-many"
    x = X_MANY if many else X
    y = (TARGETS_MANY if many else TARGETS) if task == "regress" else (LABELS_MANY if many else LABELS)
    w = None if cause == "y" else np.full(len(x), value)
    scaled_y = y * value if cause == "y" else y
    try:
        model = _fit(entry.make(task, y), x, scaled_y, w)
    except TypeError:
        assert w is not None  # a fit without sample_weight
        return
    except ValueError as error:
        text = str(error)
        if "does not support sample weights" in text:
            return
        match = REFUSAL.fullmatch(text)
        assert match, text
        assert match.group(1) is None or match.group(1) == ("targets" if cause == "y" else "sample weights"), text
        return
    outputs = _outputs(entry, task, model, x)
    for out in outputs:
        assert np.all(np.isfinite(out)), out
    if entry.saveable:
        with tempfile.TemporaryDirectory() as folder:
            model.save(os.path.join(folder, "model.json"))
    # The same fit on unscaled data, where the arithmetic does not depend on the scale.
    if cause == "y" and entry.name in Y_EQUIVARIANT:
        reference = _outputs(entry, task, _fit(entry.make(task, y), x, y), x)
        np.testing.assert_array_equal(outputs[0] / value, reference[0])
    if cause != "y" and entry.name in W_INVARIANT:
        reference = _outputs(entry, task, _fit(entry.make(task, y), x, y, np.ones(len(x))), x)
        for got, want in zip(outputs, reference):
            np.testing.assert_array_equal(got, want)


# ---- below the range: exactly the fit of the unscaled data ----

def _diabetes():
    from sklearn.datasets import load_diabetes
    return load_diabetes(return_X_y=True)


def _friedman():
    from sklearn.datasets import make_friedman1
    return make_friedman1(n_samples=300, random_state=0)


# A power of two below 1e150 (8.2e149) and one below 1e100 (8.7e99) scale every sum exactly.
Y_SCALE, W_SCALE = 2.0**498, 2.0**332
TRAINS = [(name, settings, data, Y_SCALE) for name, settings in [
    ("DecisionTree", {}), ("RandomForest", {"n_estimators": 8, "seed": 3}),
    ("ExtraTrees", {"n_estimators": 8, "seed": 3}), ("GradientBoosting", {"n_estimators": 20}),
    ("EBM", {"n_rounds": 20}), ("ObliqueTree", {"seed": 3}), ("ObliqueForest", {"n_estimators": 6, "seed": 3}),
    ("QuantileForest", {"n_estimators": 8, "seed": 3}), ("MondrianForest", {"n_trees": 4, "seed": 3}),
    ("KNearestNeighbors", {}), ("LinearRegression", {}),
] for data in (_diabetes, _friedman)] + [
    # Boosters sum gradients over a node and square the sum: n times the targets' squared deviations
    # must stay in range, which diabetes targets (up to 346) times 1e150 do not over 442 rows.
    ("XGBoost", {"n_estimators": 20}, _friedman, Y_SCALE),
    ("LightGBM", {"n_estimators": 20}, _friedman, Y_SCALE),
    ("XGBoost", {"n_estimators": 20}, _diabetes, 2.0**490),
    ("LightGBM", {"n_estimators": 20}, _diabetes, 2.0**490),
    # Its histograms sum in single precision.
    ("CatBoost", {"n_estimators": 10}, _friedman, 2.0**100),
]


@pytest.mark.parametrize("name, settings, data, scale", TRAINS,
                         ids=[f"{c[0]}-{c[2].__name__[1:]}-{c[3]:.2g}" for c in TRAINS])
def test_targets_below_the_range_train_exactly_as_unscaled(name, settings, data, scale):
    x, y = data()
    plain = getattr(torvo, name)(**settings)
    plain.fit(x, y)
    scaled = getattr(torvo, name)(**settings)
    scaled.fit(x, y * scale)
    np.testing.assert_array_equal(scaled.predict(x), plain.predict(x) * scale)


@pytest.mark.parametrize("name, settings", [
    ("DecisionTree", {}), ("RandomForest", {"n_estimators": 8, "seed": 3}),
    ("ExtraTrees", {"n_estimators": 8, "seed": 3}), ("GradientBoosting", {"n_estimators": 20}),
    ("LinearRegression", {}),
], ids=["DecisionTree", "RandomForest", "ExtraTrees", "GradientBoosting", "LinearRegression"])
@pytest.mark.parametrize("data", [_diabetes, _friedman], ids=["diabetes", "friedman"])
def test_weights_up_to_1e100_train_exactly_as_unit_weights(name, settings, data):
    x, y = data()
    w = np.random.default_rng(4).uniform(0.5, 2.0, size=len(y))
    plain = getattr(torvo, name)(**settings)
    plain.fit(x, y, sample_weight=w)
    scaled = getattr(torvo, name)(**settings)
    scaled.fit(x, y, sample_weight=w * W_SCALE)
    np.testing.assert_array_equal(scaled.predict(x), plain.predict(x))


@pytest.mark.parametrize("name, settings", [
    ("DecisionTree", {}), ("RandomForest", {"n_estimators": 8, "seed": 3}), ("ExtraTrees", {"n_estimators": 8}),
    ("GradientBoosting", {"n_estimators": 20}), ("XGBoost", {"n_estimators": 20}), ("LightGBM", {"n_estimators": 20}),
    ("LogisticRegression", {}),
], ids=["DecisionTree", "RandomForest", "ExtraTrees", "GradientBoosting", "XGBoost", "LightGBM",
        "LogisticRegression"])
def test_classifiers_on_weights_up_to_1e100_train(name, settings):
    from sklearn.datasets import load_breast_cancer
    x, y = load_breast_cancer(return_X_y=True)
    y = y.astype(np.int64)
    w = np.random.default_rng(4).uniform(0.5, 2.0, size=len(y))
    plain = getattr(torvo, name)(**settings)
    plain.fit(x, y, sample_weight=w)
    scaled = getattr(torvo, name)(**settings)
    scaled.fit(x, y, sample_weight=w * W_SCALE)
    got = scaled.predict(x)
    # The tree learners' weighted sums scale exactly; the boosters' lambda_ and least child weight are
    # in the weights' units, so only the accuracy is compared there.
    if name in ("XGBoost", "LightGBM", "LogisticRegression"):
        assert np.mean(got == y) >= np.mean(plain.predict(x) == y) - 0.02
    else:
        np.testing.assert_array_equal(got, plain.predict(x))
