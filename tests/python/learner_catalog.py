"""Every learner class joins the quality checks (determinism, hostile input, concurrency) through one
entry here: its name, small constructor settings and what it supports."""
from dataclasses import dataclass, field
from typing import Callable, Union

import numpy as np

import torvo


@dataclass(frozen=True)
class LearnerEntry:
    name: str
    kwargs: dict = field(default_factory=dict)
    classification: bool = True
    regression: bool = True
    has_proba: bool = False
    saveable: bool = True
    # Classification with two classes only (the harness then uses binary labels).
    binary_only: bool = False
    # Extra settings for one task only, merged over `kwargs`. Classification settings may depend on the
    # data: a function of the class count (the highest label + 1 of the `y` given to make, else 2).
    classif_kwargs: Union[dict, Callable[[int], dict]] = field(default_factory=dict)
    regress_kwargs: dict = field(default_factory=dict)
    # fit accepts NaN in x (otherwise it must refuse it).
    accepts_nan: bool = False
    # False where a column constant at training still moves predictions or cannot be trained on (a
    # singular normal matrix, distances over every column): the constant-column explanation check skips it.
    constant_column_ok: bool = True
    # False where values near the float limit or infinities in x may give non-finite predictions (the
    # closed-form linear solvers keep the overflow the algorithm gives).
    finite_on_huge_input: bool = True
    # load chooses the record kind from is_classif: a classifier's file loads only with is_classif=True.
    record_kind_from_flag: bool = False
    # fit reads y as a sequence of reals (a regression-only fit of its own): integer y is a regression
    # target, and a y that does not convert gets the plain conversion message.
    y_as_reals: bool = False
    # fit refuses every y that is not integer-typed with this ValueError before reading it (a
    # classification-only fit of its own).
    non_integer_y_refusal: str = ""
    # False where the model learns nothing from the harness's small tasks (about a hundred rows), so no
    # feature matters to it: a Hoeffding-bound split needs more rows, so the model stays a majority-class
    # leaf; a baseline that ignores x never learns from a feature.
    learns_from_few_rows: bool = True
    # False for a class without shap_values, permutation_importance and conformal_predict (the
    # explanation sweeps skip it).
    explanation_members: bool = True

    def make(self, task=None, y=None, **overrides):
        """A new instance; `task` ("classif" or "regress") adds that task's own settings, for the
        labels `y` where they depend on the data."""
        extra = {"classif": self.classif_kwargs, "regress": self.regress_kwargs}.get(task, {})
        if callable(extra):
            extra = extra(2 if y is None else int(np.max(y)) + 1)
        return getattr(torvo, self.name)(**{**self.kwargs, **extra, **overrides})

    def supports(self, task):
        return self.classification if task == "classif" else self.regression

    def __str__(self):
        return self.name


def uniform_costs(k):
    """Cost 1 for every wrong class, 0 for the right one: the least-cost class is the most probable."""
    return [[float(i != j) for j in range(k)] for i in range(k)]


CATALOG = [
    LearnerEntry("DecisionTree", {"max_depth": 6}),
    LearnerEntry("RandomForest", {"n_estimators": 8, "max_depth": 6, "seed": 3}, has_proba=True),
    LearnerEntry("ExtraTrees", {"n_estimators": 8, "max_depth": 6, "seed": 3}),
    LearnerEntry("GradientBoosting", {"n_estimators": 10, "learning_rate": 0.1, "max_depth": 3, "seed": 3},
                 has_proba=True),
    LearnerEntry("XGBoost", {"n_estimators": 10, "max_depth": 4, "learning_rate": 0.3, "seed": 3},
                 has_proba=True, accepts_nan=True),
    LearnerEntry("LightGBM", {"n_estimators": 10, "num_leaves": 8, "learning_rate": 0.3, "top_rate": 0.6,
                              "other_rate": 0.3, "seed": 3}, has_proba=True, accepts_nan=True),
    LearnerEntry("CatBoost", {"n_estimators": 5, "depth": 4, "learning_rate": 0.3, "seed": 3},
                 has_proba=True, accepts_nan=True),
    # Ordinary least squares cannot train on a constant zero column: its normal matrix is singular.
    LearnerEntry("LinearRegression", classification=False, constant_column_ok=False,
                 finite_on_huge_input=False),
    LearnerEntry("Ridge", {"alpha": 0.5}, classification=False, finite_on_huge_input=False),
    LearnerEntry("Lasso", {"alpha": 0.01}, classification=False, finite_on_huge_input=False),
    LearnerEntry("ElasticNet", {"alpha": 0.01, "l1_ratio": 0.5}, classification=False, finite_on_huge_input=False),
    LearnerEntry("LogisticRegression", regression=False, has_proba=True),
    LearnerEntry("LinearSVM", {"max_iter": 20, "seed": 3}, regression=False, has_proba=True),
    # The random layer reads every column, so a column constant at training still moves predictions.
    LearnerEntry("DeepForest", {"n_estimators_per_forest": 4, "max_depth": 5, "max_layers": 2, "seed": 3},
                 regression=False, has_proba=True, saveable=False),
    LearnerEntry("EBM", {"n_rounds": 10, "learning_rate": 0.1, "seed": 3}, has_proba=True, binary_only=True),
    LearnerEntry("ExtremeLearningMachine", {"n_hidden": 12, "seed": 3}, has_proba=True, constant_column_ok=False),
    # Distances run over every column, so a column constant at training still moves predictions.
    LearnerEntry("KNearestNeighbors", {"k": 3}, has_proba=True, constant_column_ok=False,
                 record_kind_from_flag=True),
    LearnerEntry("GaussianNB", regression=False, has_proba=True),
    LearnerEntry("HoeffdingTree", {"grace_period": 10, "max_depth": 5}, regression=False, has_proba=True,
                 learns_from_few_rows=False),
    LearnerEntry("AdaptiveRandomForest", {"n_trees": 3, "grace_period": 10, "max_depth": 5, "seed": 3},
                 regression=False, has_proba=True, learns_from_few_rows=False),
    LearnerEntry("MondrianForest", {"n_trees": 4, "seed": 3}, has_proba=True),
    # A projection sums several columns, so a column constant at training still moves predictions.
    LearnerEntry("ObliqueTree", {"max_depth": 6, "n_projections": 4, "seed": 3}, has_proba=True,
                 constant_column_ok=False),
    LearnerEntry("ObliqueForest", {"n_estimators": 6, "max_depth": 6, "n_projections": 4, "seed": 3},
                 has_proba=True, constant_column_ok=False),
    LearnerEntry("AdaBoost", {"n_estimators": 10}, regression=False, has_proba=True),
    # Pinball steps move a row by at most learning_rate per round: a large rate reaches the targets in few rounds.
    LearnerEntry("QuantileGB", {"quantile": 0.6, "n_estimators": 20, "learning_rate": 1.0, "max_depth": 3},
                 classification=False),
    # Its fit has no sample_weight and reads integer y as regression targets.
    LearnerEntry("QuantileForest", {"n_estimators": 8, "max_depth": 6, "min_samples_leaf": 2, "seed": 3},
                 classification=False, y_as_reals=True),
    # Meta-learners: composites have no model-file record.
    LearnerEntry("Bagging", {"base": "decision_tree", "n_estimators": 4, "seed": 3}, has_proba=True, saveable=False),
    # The default meta learner (logistic regression) is a classifier: regression stacks name a regressor.
    LearnerEntry("Stacking", {"base_learners": ["decision_tree", "knn"], "cv_folds": 3}, has_proba=True,
                 saveable=False, regress_kwargs={"meta": "linear_regression"}),
    LearnerEntry("DynamicEnsemble", {"base_learners": ["decision_tree", "knn"], "k_neighbors": 5}, regression=False,
                 has_proba=True, saveable=False),
    LearnerEntry("CalibratedClassifier", {"base": "gaussian_nb", "method": "isotonic"}, regression=False,
                 has_proba=True, saveable=False),
    LearnerEntry("ThresholdedClassifier", {"base": "gaussian_nb"}, regression=False, has_proba=True,
                 saveable=False, binary_only=True,
                 non_integer_y_refusal="ThresholdedClassifier is binary-classification only; pass integer 0/1 labels"),
    # The cost matrix must be K x K for the K classes of the data.
    LearnerEntry("CostSensitiveClassifier", {"base": "decision_tree", "cost_matrix": uniform_costs(2)},
                 regression=False, has_proba=True, saveable=False,
                 classif_kwargs=lambda k: {"cost_matrix": uniform_costs(k)}),
    # The harness's regression targets are negative, which "log" refuses.
    LearnerEntry("TargetTransformRegressor", {"base": "decision_tree", "transform": "standardize"},
                 classification=False, saveable=False),
    # Tunes a small forest by grid search over inner folds, then predicts with the refitted winner.
    LearnerEntry("AutoTuner", {"learner": "rf", "param_space": {"n_estimators": [3], "max_depth": [2, 5]},
                               "tuner": "grid", "cv": 3, "seed": 3},
                 classif_kwargs={"metric": "accuracy"}, has_proba=True, saveable=False,
                 explanation_members=False),
]

# Learner classes whose fit takes one coordinate pair per row: the sweeps above cannot call them, so
# the quality tests give them cases of their own (hostile coordinates, one core against all).
SPATIAL_CATALOG = [
    LearnerEntry("GeoXGBoost", {"bandwidth": 30, "n_estimators": 8, "max_depth": 3, "seed": 3},
                 classification=False, saveable=False, y_as_reals=True),
    LearnerEntry("KrigingHybrid", {"base": "linear_regression", "n_neighbors": 5}, classification=False,
                 saveable=False, y_as_reals=True, explanation_members=False),
]


def available():
    """The catalog entries whose class this build of torvo has."""
    return [e for e in CATALOG if hasattr(torvo, e.name)]


def available_spatial():
    """The spatial entries whose class this build of torvo has."""
    return [e for e in SPATIAL_CATALOG if hasattr(torvo, e.name)]
