"""The three boosters save the same bytes whether they train on 1, 3 or 8 cores.

Each count runs in a child process pinned to that many cores (the pool takes its size from the
process's affinity). The data is large enough that the parallel row partitions, the parallel
subtrees and the blocked partition splits all run, with missing values and a categorical column;
CatBoost also trains on thirty columns, which it sums in several feature groups."""

import os
import subprocess
import sys

import numpy as np
import pytest

CHILD = r"""
import hashlib, os, sys, tempfile
import numpy as np
import torvo
cores, data = int(sys.argv[1]), sys.argv[2]
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:cores]))
d = np.load(data)
x, y, labels, classes3, wide = d["x"], d["y"], d["labels"], d["classes3"], d["wide"]
runs = {
    "xgboost_regress": (torvo.XGBoost(n_estimators=6, max_depth=6, seed=2), y, [5]),
    "xgboost_classif": (torvo.XGBoost(n_estimators=4, max_depth=5, subsample=0.9, seed=2), labels, None),
    "lightgbm_regress": (torvo.LightGBM(n_estimators=6, seed=2), y, [5]),
    "lightgbm_classif": (torvo.LightGBM(n_estimators=4, seed=2), classes3, None),
    "catboost_regress": (torvo.CatBoost(n_estimators=6, depth=6, seed=2), y, None),
    "catboost_classif": (torvo.CatBoost(n_estimators=4, depth=6, seed=2), classes3, None),
    "catboost_wide": (torvo.CatBoost(n_estimators=4, depth=6, seed=2), y, None),
}
with tempfile.TemporaryDirectory() as folder:
    for name, (model, target, cats) in runs.items():
        if name.endswith("_wide"):
            model.fit(wide, target)
        elif cats is None:
            model.fit(x, target)
        else:
            model.fit(x, target, cat_features=cats)
        path = os.path.join(folder, name + ".json")
        model.save(path)
        with open(path, "rb") as f:
            print(name, hashlib.sha256(f.read()).hexdigest())
"""

COUNTS = (1, 3, 8)


@pytest.fixture(scope="module")
def data_file(tmp_path_factory):
    rng = np.random.default_rng(5)
    n = 70_000
    x = rng.normal(size=(n, 9))
    x[::13, 2] = np.nan
    x[:, 5] = rng.integers(0, 30, size=n)
    y = x[:, 0] * 2 + np.nan_to_num(x[:, 2]) + (x[:, 5] % 4) + np.sin(x[:, 3]) + rng.normal(size=n)
    path = tmp_path_factory.mktemp("threads") / "data.npz"
    # Thirty columns: enough for CatBoost's feature groups, and its deeper levels' slices.
    wide = np.hstack([x, rng.normal(size=(n, 21))])
    np.savez(path, x=x, y=y, labels=(y > 1).astype(np.int64),
             classes3=np.digitize(y, [0.0, 2.5]).astype(np.int64), wide=wide)
    return str(path)


def hashes(cores, data_file):
    out = subprocess.run([sys.executable, "-c", CHILD, str(cores), data_file], capture_output=True, text=True,
                         check=True).stdout
    return dict(line.split() for line in out.splitlines())


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs more than one core")
def test_saved_bytes_are_the_same_on_1_3_and_8_cores(data_file):
    by_count = {k: hashes(k, data_file) for k in COUNTS}
    assert len(by_count[1]) == 7
    for k in COUNTS[1:]:
        assert by_count[k] == by_count[1], f"{k} cores"
