"""Docstrings shared by every learner class that has the member, checked word for word by the tests."""

CONFORMAL_DOC = (
    "Split conformal prediction intervals with guaranteed (1-alpha) coverage.\n\nArgs:\n"
    "    x_cal, y_cal: calibration data (held out from training)\n"
    "    x_test: features to predict on\n"
    "    alpha: miscoverage level (default 0.1 \u2192 90% coverage)\n\n"
    'Returns dict with: "predictions", "lower", "upper" (numpy arrays),\n'
    '"interval_width" (float), "alpha" (float).'
)
