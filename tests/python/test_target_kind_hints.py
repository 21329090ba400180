"""A learner of one task kind given the other kind's target, or a member that needs the other kind,
says how to convert y."""

import numpy as np
import pytest

from learner_catalog import available
from member_texts import REGRESSOR_PROBA

X = np.array([[float(i), float(i % 3)] for i in range(12)])
LABELS = np.array([i % 2 for i in range(12)])

# A classifier whose fit refuses a non-integer y with its own text is checked in its own tests.
CLASSIFIERS = [e for e in available() if not e.regression and not e.non_integer_y_refusal]
# TargetTransformRegressor refuses class labels with its own text, which names the wrapper.
REGRESSORS = [e for e in available() if not e.classification and not e.y_as_reals
              and e.name != "TargetTransformRegressor"]


@pytest.mark.parametrize("entry", CLASSIFIERS, ids=str)
def test_float_labels_for_a_classifier(entry):
    with pytest.raises(ValueError) as info:
        entry.make().fit(X, LABELS.astype(float))
    text = str(info.value)
    assert text.startswith("invalid parameter: ") and " does not support regression; " in text
    assert text.endswith("pass class labels as integers, e.g. y.astype(np.int64)")
    entry.make(task="classif").fit(X, LABELS.astype(float).astype(np.int64))


@pytest.mark.parametrize("entry", REGRESSORS, ids=str)
def test_integer_targets_for_a_regressor(entry):
    with pytest.raises(ValueError) as info:
        entry.make().fit(X, LABELS)
    text = str(info.value)
    assert text.startswith("invalid parameter: ") and " does not support classification; " in text
    assert text.endswith("pass a regression target as floats, e.g. y.astype(float)")
    entry.make(task="regress").fit(X, LABELS.astype(float))


def test_the_hint_follows_the_fixed_refusal():
    from torvo import HoeffdingTree
    with pytest.raises(ValueError, match=r"^invalid parameter: hoeffding_tree does not support regression; "
                                         r"fit reads a float y as a regression target"):
        HoeffdingTree().fit(X, LABELS.astype(float))


# Integers are class labels, so a negative value is refused before a regression-only learner could say
# that it does no classification: the refusal says how to pass the regression target.
NEGATIVE_LABEL = "negative class label -1 at index 0; class labels must be non-negative integers"
INTEGER_TARGET_HINT = "; fit reads an integer y as class labels: pass a regression target as floats, e.g. y.astype(float)"


@pytest.mark.parametrize("entry", [e for e in available() if not e.classification and not e.y_as_reals], ids=str)
def test_negative_integer_target_for_a_regressor(entry):
    with pytest.raises(ValueError) as info:
        entry.make().fit(X, LABELS - 1)
    assert str(info.value) == NEGATIVE_LABEL + INTEGER_TARGET_HINT
    entry.make(task="regress").fit(X, (LABELS - 1).astype(float))


def test_negative_label_for_a_learner_of_both_kinds_keeps_the_plain_refusal():
    from torvo import RandomForest
    with pytest.raises(ValueError) as info:
        RandomForest(n_estimators=2).fit(X, LABELS - 1)
    assert str(info.value) == NEGATIVE_LABEL


# AutoTuner's base learner may be regression-only ("ridge"): its refusal stays plain.
BOTH_KINDS_WITH_PROBA = [e for e in available() if e.has_proba and e.classification and e.regression
                         and e.name != "AutoTuner"]


@pytest.mark.parametrize("entry", BOTH_KINDS_WITH_PROBA, ids=str)
def test_probabilities_of_a_model_fitted_on_float_labels(entry):
    model = entry.make(task="regress")
    model.fit(X, LABELS.astype(float))
    with pytest.raises(RuntimeError) as info:
        model.predict_proba(X)
    assert str(info.value) == REGRESSOR_PROBA
    model = entry.make(task="classif", y=LABELS)
    model.fit(X, LABELS.astype(np.int64))
    assert model.predict_proba(X).shape == (len(X), 2)


def test_probabilities_of_a_tuned_regressor_keep_the_plain_refusal():
    from torvo import AutoTuner
    model = AutoTuner("ridge", {"alpha": [0.1, 1.0]}, tuner="grid", cv=3)
    model.fit(X, LABELS.astype(float))
    with pytest.raises(RuntimeError) as info:
        model.predict_proba(X)
    assert str(info.value) == "No probabilities available"
