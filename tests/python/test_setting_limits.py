"""Counts and sizes a setting drives: a count whose product overflows, or storage beyond any machine,
is refused with ValueError naming the setting before anything trains (never a wrapped count, a crash
or the C++ library's own text)."""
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
