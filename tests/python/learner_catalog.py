"""Every learner class joins the quality checks (determinism, hostile input, concurrency) through one
entry here: its name, small constructor settings and what it supports."""
from dataclasses import dataclass, field

import torvo


@dataclass(frozen=True)
class LearnerEntry:
    name: str
    kwargs: dict = field(default_factory=dict)
    classification: bool = True
    regression: bool = True
    has_proba: bool = False
    saveable: bool = True
    accepts_nan: bool = False  # fit accepts NaN in x

    def make(self, **overrides):
        return getattr(torvo, self.name)(**{**self.kwargs, **overrides})

    def __str__(self):
        return self.name


CATALOG = [
    LearnerEntry("DecisionTree", {"max_depth": 6}),
    LearnerEntry("RandomForest", {"n_estimators": 8, "max_depth": 6, "seed": 3}, has_proba=True),
    LearnerEntry("ExtraTrees", {"n_estimators": 8, "max_depth": 6, "seed": 3}),
    LearnerEntry("GradientBoosting", {"n_estimators": 10, "learning_rate": 0.1, "max_depth": 3, "seed": 3},
                 has_proba=True),
    LearnerEntry("XGBoost", {"n_estimators": 10, "max_depth": 4, "learning_rate": 0.3, "seed": 3},
                 has_proba=True, saveable=False, accepts_nan=True),
]


def available():
    """The catalog entries whose class this build of torvo has."""
    return [e for e in CATALOG if hasattr(torvo, e.name)]
