"""Scoring a classification with the default metric "rmse" fails with the measure's refusal, followed
by a hint that names the default and a classification metric to pass instead (permutation_importance is
checked for every classifier in test_explanations.py)."""

import numpy as np
import pytest

import torvo
from member_texts import default_rmse_refusal

X = np.array([[float(i), float(i % 3)] for i in range(24)])
LABELS = np.array([i % 2 for i in range(24)])


def test_other_regression_metrics_keep_their_plain_refusal():
    model = torvo.DecisionTree(max_depth=3)
    model.fit(X, LABELS)
    with pytest.raises(RuntimeError) as info:
        model.permutation_importance(X, LABELS, metric="mae")
    assert str(info.value) == "incompatible prediction: MAE requires regression prediction with truth"


@pytest.mark.parametrize("tuner", ["grid", "random", "bayesian", "hyperband"])
def test_auto_tuner_on_class_labels(tuner):
    model = torvo.AutoTuner("rf", {"n_estimators": [3], "max_depth": [2, 4]}, tuner=tuner, n_iter=2, n_initial=1,
                            cv=3)
    with pytest.raises(RuntimeError) as info:
        model.fit(X, LABELS)
    assert str(info.value) == default_rmse_refusal("AutoTuner")
    model.set_params(metric="accuracy")
    model.fit(X, LABELS)
    assert model.best_params_["max_depth"] in (2, 4)


def test_bayesian_optimizer_on_class_labels():
    optimizer = torvo.BayesianOptimizer(n_iter=2, n_initial=1)
    space = {"max_depth": [2, 4]}
    with pytest.raises(RuntimeError) as info:
        optimizer.optimize("dt", space, X, LABELS, n_folds=3)
    assert str(info.value) == default_rmse_refusal("BayesianOptimizer.optimize")
    assert optimizer.optimize("dt", space, X, LABELS, metric="accuracy", n_folds=3)["measure"] == "classif.accuracy"
