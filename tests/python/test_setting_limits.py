"""Counts and sizes a setting drives: a count whose product overflows, or storage beyond any machine,
is refused with ValueError naming the setting before anything trains (never a wrapped count, a crash
or the C++ library's own text)."""
import re

import numpy as np
import pytest

import torvo

TOO_LARGE = "invalid parameter: {}={} is too large: it asks for more than any machine can hold"

CASES = [
    # 2 * n_forests_per_type wraps to 0 (an empty layer) or to 2 (two forests instead of 2^64 + 2).
    ("DeepForest", {"n_forests_per_type": 2**63}, "n_forests_per_type"),
    ("DeepForest", {"n_forests_per_type": 2**63 + 1}, "n_forests_per_type"),
    ("DeepForest", {"n_forests_per_type": 2**64 - 1}, "n_forests_per_type"),
    ("DeepForest", {"n_estimators_per_forest": 2**64 - 1}, "n_estimators_per_forest"),
    # Each count alone would fit; all the trees of a layer together would not.
    ("DeepForest", {"n_forests_per_type": 2**30, "n_estimators_per_forest": 2**30}, "n_estimators_per_forest"),
    ("RandomForest", {"n_estimators": 2**64 - 1}, "n_estimators"),
    ("ExtraTrees", {"n_estimators": 2**50}, "n_estimators"),
    ("QuantileForest", {"n_estimators": 2**64 - 1}, "n_estimators"),
    ("ObliqueForest", {"n_estimators": 2**64 - 1}, "n_estimators"),
    ("MondrianForest", {"n_trees": 2**64 - 1}, "n_trees"),
    ("AdaptiveRandomForest", {"n_trees": 2**64 - 1}, "n_trees"),
    ("AdaptiveRandomForest", {"n_trees": 2**50}, "n_trees"),
    # n_hidden^2 cells wrap to 2^33 + 1 here, far fewer than the solve reads.
    ("ExtremeLearningMachine", {"n_hidden": 2**32 + 1}, "n_hidden"),
    ("ExtremeLearningMachine", {"n_hidden": 2**64 - 1}, "n_hidden"),
    ("Bagging", {"base": "decision_tree", "n_estimators": 2**64 - 1}, "n_estimators"),
]


@pytest.mark.parametrize("name, settings, setting", CASES, ids=[f"{c[0]}-{c[2]}-{i}" for i, c in enumerate(CASES)])
def test_counts_no_machine_can_hold_are_refused_naming_the_setting(name, settings, setting):
    x = np.random.default_rng(0).normal(size=(12, 3))
    y = (x[:, 0] > 0).astype(np.int64)
    with pytest.raises(ValueError) as info:
        getattr(torvo, name)(**settings).fit(x, y)
    assert str(info.value) == TOO_LARGE.format(setting, settings[setting])


@pytest.mark.parametrize("n_repeats", [2**62, 2**63, 2**64 - 1])
def test_permutation_repeats_beyond_any_machine_are_refused(n_repeats):
    x = np.random.default_rng(0).normal(size=(12, 3))
    model = torvo.DecisionTree(max_depth=2)
    model.fit(x, x[:, 0])
    with pytest.raises(ValueError) as info:
        model.permutation_importance(x, x[:, 0], n_repeats=n_repeats)
    assert str(info.value) == f"invalid parameter: n_repeats {n_repeats} is too large for 3 features"


# A count whose least storage is beyond this machine's memory (though not beyond every machine's) is
# refused the same way, with the bytes it asks for.
BEYOND_ANY_OR_THIS = r"invalid parameter: {} is too large: it asks for (more than any machine can hold|at least \d+ " \
                     r"bytes, more than this machine's memory \(\d+ bytes\))"


@pytest.mark.parametrize("name, settings", [
    ("Bagging", {"base": "decision_tree", "n_estimators": 2**31}),
    ("RandomForest", {"n_estimators": 2**31}),
    ("ExtraTrees", {"n_estimators": 2**31}),
    ("QuantileForest", {"n_estimators": 2**31}),
])
def test_member_counts_beyond_this_machine_are_refused_naming_the_setting(name, settings):
    x = np.random.default_rng(0).normal(size=(12, 3))
    with pytest.raises(ValueError) as info:
        getattr(torvo, name)(**settings).fit(x, x[:, 0])
    assert re.fullmatch(BEYOND_ANY_OR_THIS.format(re.escape(f"n_estimators={2**31}")), str(info.value)), info.value


def _tuning_data():
    x = np.random.default_rng(0).normal(size=(12, 3))
    return x, x[:, 0]


@pytest.mark.parametrize("n_iter", [2**40, 2**63, 2**64 - 1])
@pytest.mark.parametrize("tuner", ["random", "bayesian"])
def test_tuning_trial_counts_beyond_this_machine_are_refused_before_any_draw(tuner, n_iter):
    with pytest.raises(ValueError) as info:
        torvo.AutoTuner("ridge", {"alpha": [0.5, 1.0]}, tuner=tuner, n_iter=n_iter, cv=2).fit(*_tuning_data())
    assert re.fullmatch(BEYOND_ANY_OR_THIS.format(f"n_iter={n_iter}"), str(info.value)), info.value
    with pytest.raises(ValueError) as info:
        torvo.BayesianOptimizer(n_iter=n_iter).optimize("ridge", {"alpha": [0.5, 1.0]}, *_tuning_data(), n_folds=2)
    assert re.fullmatch(BEYOND_ANY_OR_THIS.format(f"n_iter={n_iter}"), str(info.value)), info.value


@pytest.mark.parametrize("per_name, count", [(100, "1000000000000"), (2**16, "more than 18446744073709551615")])
def test_a_grid_beyond_this_machine_is_refused_before_any_combination_is_built(per_name, count):
    names = ["n_estimators", "max_depth", "learning_rate", "lambda", "alpha", "gamma"]
    space = {name: [float(v) if name not in ("n_estimators", "max_depth") else v for v in range(1, per_name + 1)]
             for name in names}
    with pytest.raises(ValueError) as info:
        torvo.AutoTuner("xgboost", space, tuner="grid", cv=2).fit(*_tuning_data())
    subject = re.escape(f"param_space, a grid of {count} combinations,")
    assert re.fullmatch(BEYOND_ANY_OR_THIS.format(subject), str(info.value)), info.value
