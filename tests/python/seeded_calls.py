"""Seeded calls outside the learner classes whose output must not depend on the thread count:
test_quality.py runs each on one core and on all cores and compares the bytes."""
import numpy as np

import torvo


def _smote_balance():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(3000, 6))
    y = (rng.random(3000) < 0.2).astype(np.int64) + (rng.random(3000) < 0.05)
    xb, yb = torvo.Smote(k_neighbors=5, seed=3).balance(x, y)
    deep, _ = torvo.Smote(k_neighbors=40, seed=4).balance(x, y)
    return [xb, np.asarray(yb), deep]


def _filter_relief():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(400, 6))
    x[7, 2] = np.nan
    y = (x[:, 0] + rng.normal(size=400) > 0).astype(float)
    clean = torvo.filter_relief(x[:, [0, 1, 3]], y, [], k=10)
    with_nan = torvo.filter_relief(x, y, [], k=10)
    return [np.array([s for _, s in clean]), np.array([s for _, s in with_nan])]


# name -> (the module attribute it needs, a call returning a list of arrays)
SEEDED_CALLS = {
    "Smote.balance": ("Smote", _smote_balance),
    "filter_relief": ("filter_relief", _filter_relief),
}


def available_calls():
    return {name: call for name, (needs, call) in SEEDED_CALLS.items() if hasattr(torvo, needs)}
