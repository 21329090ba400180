"""What the meta-learner tests share: small seeded data sets, fitting a model on one, and the texts
every composite gives (not fitted, no weights, no model file)."""
import re

import numpy as np

NOT_FITTED_TEXT = "Model not fitted. Call fit() first."
NOT_FITTED = re.escape(NOT_FITTED_TEXT)
COMPOSITE = (
    "this model type does not support save()/load(): it holds other trained models internally (a factory-built "
    "composite), and torvo's serialization format has no variant for composite models. Persist your training "
    "data/pipeline configuration and re-train instead"
)


def weights_text(name):
    return (f"invalid parameter: {name} does not support sample weights yet; remove sample_weight or use a "
            "weight-aware learner")


def base_list_refusals(empty):
    """The construction refusals of a class given a list of base learners, before its own: no list,
    an empty one (`empty` is the message), a string instead of a list."""
    return [
        ((), {}, TypeError, "missing required argument 'base_learners'"),
        (([],), {}, RuntimeError, f"^{empty}$"),
        (("knn",), {}, TypeError, "argument 'base_learners'"),
    ]


def classif(n=120, seed=0, classes=3, cut=0.8):
    """Four normal columns; class 1 where the first is positive, one more above `cut` in the second
    when there are three classes."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    y = (x[:, 0] > 0).astype(np.int64) + (classes > 2) * (x[:, 1] > cut)
    return x, y


def regress(n=120, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    return x, 2.0 * x[:, 0] - x[:, 1] ** 2 + 0.1 * rng.normal(size=n)


def fit(model, data):
    """Fits `model` on the (x, y) pair `data`; the model and the pair back."""
    x, y = data
    model.fit(x, y)
    return model, x, y
