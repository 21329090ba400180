"""A learner of one task kind given the other kind's target says how to convert y."""

import numpy as np
import pytest

from learner_catalog import available

X = np.array([[float(i), float(i % 3)] for i in range(12)])
LABELS = np.array([i % 2 for i in range(12)])

CLASSIFIERS = [e for e in available() if not e.regression]
REGRESSORS = [e for e in available() if not e.classification and not e.y_as_reals]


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
