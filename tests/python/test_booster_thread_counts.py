"""The three boosters save the same bytes whether they train on 1, 3 or 8 cores.

Each count runs in a child process pinned to that many cores (the pool takes its size from the
process's affinity). The data is large enough that the parallel row partitions, the parallel
subtrees and the blocked partition splits all run, with missing values and a categorical column;
CatBoost also trains on thirty columns, which it sums in several feature groups. The weighted runs
have enough columns for several histogram groups, so node sums run beside the histograms; codes past
the last category bin share it in the histograms but not in routing, and carry most of the weight,
so some children found worth splitting turn out too light once summed. Weights of 1/64 on a column
of codes repeating every 2048 rows put some leaves' weight exactly at the bound, where only the sum
in row order decides. A small wide run takes the exact road, with ties in every column.

CatBoost also trains on small, easily separated data (a few hundred rows, two or three classes), alone
and inside meta-learners: there deep levels often find every partition they would scan empty, all rows
going one way. Those fits give the bytes and predictions pinned below on every count."""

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
x, y, labels, classes3 = d["x"], d["y"], d["labels"], d["classes3"]
weighted = dict(x=d["weighted_x"], y=d["weighted_y"], sample_weight=d["weights"], cat_features=[0])
runs = {
    "xgboost_regress": (torvo.XGBoost(n_estimators=6, max_depth=6, seed=2), dict(x=x, y=y, cat_features=[5])),
    "xgboost_classif": (torvo.XGBoost(n_estimators=4, max_depth=5, subsample=0.9, seed=2), dict(x=x, y=labels)),
    "lightgbm_regress": (torvo.LightGBM(n_estimators=6, seed=2), dict(x=x, y=y, cat_features=[5])),
    "lightgbm_classif": (torvo.LightGBM(n_estimators=4, seed=2), dict(x=x, y=classes3)),
    "catboost_regress": (torvo.CatBoost(n_estimators=6, depth=6, seed=2), dict(x=x, y=y)),
    "catboost_classif": (torvo.CatBoost(n_estimators=4, depth=6, seed=2), dict(x=x, y=classes3)),
    "catboost_wide": (torvo.CatBoost(n_estimators=4, depth=6, seed=2), dict(x=d["wide"], y=y)),
    "xgboost_weighted": (torvo.XGBoost(n_estimators=5, max_depth=8, seed=1), weighted),
    "lightgbm_weighted": (torvo.LightGBM(n_estimators=5, num_leaves=63, seed=1), weighted),
    "lightgbm_at_bound": (torvo.LightGBM(n_estimators=5, num_leaves=255, seed=1),
                          dict(x=d["bound_x"], y=d["bound_y"], sample_weight=np.full(len(d["bound_y"]), 1 / 64))),
    "xgboost_exact": (torvo.XGBoost(n_estimators=8, max_depth=8, subsample=0.9, seed=3),
                      dict(x=d["exact_x"], y=d["exact_y"], cat_features=[4], sample_weight=d["exact_w"])),
}
with tempfile.TemporaryDirectory() as folder:
    for name, (model, fit) in runs.items():
        model.fit(**fit)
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
    weighted_rng = np.random.default_rng(0)
    weighted_x = weighted_rng.normal(size=(30_000, 24))
    codes = weighted_rng.integers(0, 400, size=len(weighted_x))
    weighted_x[:, 0] = codes
    weighted_y = np.where(codes >= 255, 5.0, 0.0) + codes % 7 + weighted_x[:, 1] + weighted_rng.normal(size=len(codes))
    bound_rng = np.random.default_rng(0)
    bound_x = bound_rng.normal(size=(40_000, 20))
    bound_y = bound_x[:, 0] + bound_rng.normal(size=len(bound_x))
    bound_x[:, 1] = np.arange(len(bound_x)) % 2048
    # Few rows for the exact road, wide enough for its column searches to run in parallel; values
    # rounded to ties, missing values and a categorical column.
    exact_rng = np.random.default_rng(3)
    exact_x = np.round(exact_rng.normal(size=(250, 40)), 1)
    exact_x[::7, 2] = np.nan
    exact_x[::3, 3] = np.nan
    exact_x[:, 4] = exact_rng.integers(0, 6, size=250)
    exact_y = exact_x[:, 0] + np.nan_to_num(exact_x[:, 2]) + exact_x[:, 4] % 3 + exact_rng.normal(size=250)
    np.savez(path, x=x, y=y, labels=(y > 1).astype(np.int64), bound_x=bound_x, bound_y=bound_y,
             exact_x=exact_x, exact_y=exact_y, exact_w=exact_rng.exponential(size=250),
             classes3=np.digitize(y, [0.0, 2.5]).astype(np.int64), wide=wide, weighted_x=weighted_x,
             weighted_y=weighted_y, weights=np.where(codes >= 256, 0.01, 2e-4))
    return str(path)


def hashes(cores, data_file):
    out = subprocess.run([sys.executable, "-c", CHILD, str(cores), data_file], capture_output=True, text=True,
                         check=True).stdout
    return dict(line.split() for line in out.splitlines())


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs more than one core")
def test_saved_bytes_are_the_same_on_1_3_and_8_cores(data_file):
    by_count = {k: hashes(k, data_file) for k in COUNTS}
    assert len(by_count[1]) == 11
    for k in COUNTS[1:]:
        assert by_count[k] == by_count[1], f"{k} cores"


SMALL_CHILD = r"""
import hashlib, os, sys, tempfile
import numpy as np
from sklearn import datasets
import torvo
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:int(sys.argv[1])]))
x = np.random.default_rng(1).normal(size=(100, 3))
data = {"separable": (x, (x[:, 0] > 0).astype(np.int64))}
for name in ("iris", "wine", "breast_cancer", "digits"):
    d = getattr(datasets, "load_" + name)()
    data[name] = (d.data.astype(np.float64), d.target.astype(np.int64))
runs = {name: (torvo.CatBoost(), xy) for name, xy in data.items()}
runs["bagging_iris"] = (torvo.Bagging("catboost", n_estimators=3), data["iris"])
runs["stacking_wine"] = (torvo.Stacking(["catboost", "knn"]), data["wine"])
runs["calibrated_breast_cancer"] = (torvo.CalibratedClassifier("catboost"), data["breast_cancer"])
runs["thresholded_separable"] = (torvo.ThresholdedClassifier("catboost"), data["separable"])
digest = lambda b: hashlib.sha256(b).hexdigest()[:24]
with tempfile.TemporaryDirectory() as folder:
    for name, (model, (x, y)) in runs.items():
        model.fit(x, y)
        saved = "-"
        if isinstance(model, torvo.CatBoost):
            path = os.path.join(folder, name + ".json")
            model.save(path)
            with open(path, "rb") as f:
                saved = digest(f.read())
        print(name, saved, digest(np.ascontiguousarray(model.predict_proba(x), dtype=np.float64).tobytes()))
"""

# (saved file, predicted probabilities on the training rows); meta-learners are not saved.
SMALL_DATA_DIGESTS = {
    "separable": ("396bbb52d5f19cde1f11ce98", "9352e14ecce2fe7df853d3e5"),
    "iris": ("546851d15b2a5b4c93d27fcb", "f4d3c7e12d9490e0c9c4cbf1"),
    "wine": ("0eb9c1ef6ec4dabdb26b6085", "4cad58d9de464a25278f7383"),
    "breast_cancer": ("4ebea0c3a83b0b75c4cd03c9", "9d15cbac375df4f2395a1244"),
    "digits": ("7b97d1e54bd472b730887ceb", "94c114b84bc396e61c8088bb"),
    "bagging_iris": ("-", "1831cd6d7462a5bb7070b46e"),
    "stacking_wine": ("-", "292e689f4ee3e02eec3f85cc"),
    "calibrated_breast_cancer": ("-", "cc2c39d2cda4b030a1716a7f"),
    "thresholded_separable": ("-", "606d54b63915d8372c801488"),
}


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs more than one core")
def test_catboost_on_small_separable_data_gives_the_pinned_bytes_on_1_3_and_8_cores():
    pytest.importorskip("sklearn.datasets")
    for cores in COUNTS:
        run = subprocess.run([sys.executable, "-c", SMALL_CHILD, str(cores)], capture_output=True, text=True)
        assert run.returncode == 0, f"{cores} cores: the fits ended with {run.returncode}: {run.stderr[-500:]}"
        got = {name: (saved, proba) for name, saved, proba in (line.split() for line in run.stdout.splitlines())}
        assert got == SMALL_DATA_DIGESTS, f"{cores} cores"
