"""Docstrings and messages shared by every learner class that has the member, checked word for word by the
tests."""
import re

CONFORMAL_DOC = (
    "Split conformal prediction intervals with guaranteed (1-alpha) coverage.\n\nArgs:\n"
    "    x_cal, y_cal: calibration data (held out from training)\n"
    "    x_test: features to predict on\n"
    "    alpha: miscoverage level (default 0.1 \u2192 90% coverage)\n\n"
    'Returns dict with: "predictions", "lower", "upper" (numpy arrays),\n'
    '"interval_width" (float), "alpha" (float).'
)

# predict_proba of a regression model, for a class that also trains classifiers.
REGRESSOR_PROBA = (
    "No probabilities available; the model is a regressor (fit reads a float y as a regression target): to train "
    "a classifier, pass class labels as integers, e.g. y.astype(np.int64)"
)
REGRESSOR_PROBA_PATTERN = "^" + re.escape(REGRESSOR_PROBA) + "$"
# A booster's eval_set whose target is of the other kind than y's.
EVAL_INTEGERS_FOR_FLOATS = ("eval_set's y_val holds integers (class labels) but y holds floats (a regression target): "
                            "pass y_val as floats too, e.g. y_val.astype(float)")
EVAL_FLOATS_FOR_INTEGERS = ("eval_set's y_val holds floats (a regression target) but y holds integers (class labels): "
                            "pass y_val as integers too, e.g. y_val.astype(np.int64)")
RMSE_REFUSAL = "incompatible prediction: RMSE requires regression prediction with truth"


def default_rmse_refusal(caller):
    """The refusal of the default metric "rmse" by a classification, as `caller` reports it."""
    return (f"{RMSE_REFUSAL}; {caller} scores with metric='rmse' by default: pass a classification metric such "
            "as metric='accuracy'")
