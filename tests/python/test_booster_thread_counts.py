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
going one way. Those fits, and the three boosters' on degenerate data, give the bytes and predictions
pinned below on every count."""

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


# The three boosters on degenerate columns and rows: a column of one value, one of NaN only,
# infinities, values across the whole double range, identical rows, zero weights, two rows, and 8193
# rows (a last row block of one row, with several feature groups on more than one core).
EDGE_CHILD = r"""
import hashlib, os, sys, tempfile
import numpy as np
import torvo
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:int(sys.argv[1])]))
rng = np.random.default_rng(3)
x = rng.normal(size=(300, 3))
labels = (x[:, 0] > 0).astype(np.int64)
target = x[:, 0] + rng.normal(scale=0.1, size=300)
one_value, all_nan, infinite, huge = x.copy(), x.copy(), x.copy(), x.copy()
one_value[:, 0] = np.where(rng.random(300) < 0.5, 2.5, np.nan)
all_nan[:, 1] = np.nan
infinite[rng.random((300, 3)) < 0.2] = np.inf
infinite[rng.random((300, 3)) < 0.2] = -np.inf
huge[:, 0] = rng.choice([-1e308, 1e308, 0.0, 1.0], size=300)
huge[:, 1] *= 1e300
wide = rng.normal(size=(8193, 13))
data = {
    "one_value": (one_value, labels, None),
    "all_nan_column": (all_nan, target, None),
    "infinities": (infinite, labels, None),
    "huge_range": (huge, target, None),
    "duplicated_rows": (np.repeat(x[:1], 300, axis=0), target, None),
    "zero_weights": (x, labels, np.where(rng.random(300) < 0.5, 0.0, 1.0)),
    "two_rows": (x[:2], np.array([0, 1]), None),
    "one_row_block": (wide, (wide[:, 0] > 0).astype(np.int64), None),
}
learners = {
    "xgboost": lambda: torvo.XGBoost(n_estimators=5, max_depth=16),
    "lightgbm": lambda: torvo.LightGBM(n_estimators=5, num_leaves=63),
    "catboost": lambda: torvo.CatBoost(n_estimators=5, depth=10),
}
digest = lambda b: hashlib.sha256(b).hexdigest()[:24]
with tempfile.TemporaryDirectory() as folder:
    for name, (xs, ys, weights) in data.items():
        for learner, make in learners.items():
            model = make()
            model.fit(xs, ys, sample_weight=weights)
            saved = "-"
            if name != "infinities":  # a threshold of +inf has no place in the model file
                path = os.path.join(folder, "model.json")
                model.save(path)
                with open(path, "rb") as f:
                    saved = digest(f.read())
            out = model.predict_proba(xs) if ys.dtype == np.int64 else model.predict(xs)
            print(f"{learner}/{name}", saved, digest(np.ascontiguousarray(out, dtype=np.float64).tobytes()), flush=True)
"""

# (saved file or "-" where none is written, predictions on the training rows).
EDGE_DIGESTS = {
    "xgboost/one_value": ("4f7c03f6ebd745c2177625e8", "a765c595ed4e518d032f9546"),
    "lightgbm/one_value": ("350da713a889cde537a5e1d0", "e5e373b444f360d2ec5a92df"),
    "catboost/one_value": ("5edb285264d0f8f31317275a", "4b3dd3267999af756992ef37"),
    "xgboost/all_nan_column": ("73e4cc70a37ee06307590b7d", "c2f72d5445994abf6da3cb11"),
    "lightgbm/all_nan_column": ("171af9d8bc3cd1b66b8cc256", "392da140bfc120c37100a7fe"),
    "catboost/all_nan_column": ("ae4a16ecba5afa1c6038ce0a", "879eb04a1799ee2cea167dff"),
    "xgboost/infinities": ("-", "bee132e926885d6535aa7a07"),
    "lightgbm/infinities": ("-", "6a8d276b4b2df976df5296c1"),
    "catboost/infinities": ("-", "ce7a8f9c4aa9e4243267d658"),
    "xgboost/huge_range": ("fc4b8a2458abf8cf8e22962b", "693760594b920b1388e38095"),
    "lightgbm/huge_range": ("474a557268070ca07af2ab69", "12e8fa2a3a3c44822492ec36"),
    "catboost/huge_range": ("03c5cd756942e7358efe35ef", "a2191f3ab8ef771e362c4a39"),
    "xgboost/duplicated_rows": ("d09759385699c9385cec1137", "0debc7b7741ec37bf0c945b2"),
    "lightgbm/duplicated_rows": ("71781c2774d8c66ad001f938", "8495f0e64c06957fac229bc1"),
    "catboost/duplicated_rows": ("fd363c48ad73a599d54cb572", "0debc7b7741ec37bf0c945b2"),
    "xgboost/zero_weights": ("9d520f1057a109a589717a55", "a4df0da5185043ca925d4b7a"),
    "lightgbm/zero_weights": ("187f551c4b5a518170bcac30", "73c90534f225905c79ccd33f"),
    "catboost/zero_weights": ("03c9567b53679db66c1ca49d", "0306d8bb5f60bb3dc536a59d"),
    "xgboost/two_rows": ("50e7e7aefa6f63ee3ae5f8dd", "5e5c794534608bdcc5f3c19f"),
    "lightgbm/two_rows": ("a0eab8058f475e5283194063", "5e5c794534608bdcc5f3c19f"),
    "catboost/two_rows": ("e625a24d5a70fbbb53b3cf19", "2138bea5ddbc2b95788a8478"),
    "xgboost/one_row_block": ("55db8bed8d6eba6e1fd6ad6e", "84120a10f63652d4af82e4e8"),
    "lightgbm/one_row_block": ("58613a196e2153c49418781b", "cb03f30ca7c08ed0799303cc"),
    "catboost/one_row_block": ("094ca3dc62dffc7f66ef6d34", "58ad2b3e92e347febb77439b"),
}


# LightGBM on many cores works out the second best leaf's split beside the best one's and applies it
# when its turn comes. These fits reach the ways that can go: the structure lies on one side of the
# first split only, so the other side's split, worked out early, is applied late or never (its rows
# go back to their order for the leaf's sums), and with few leaves the budget runs out before it;
# mirrored halves (rows in pairs a, -a) give leaves of equal gains, leaf for leaf, so ties between
# leaves decide the order.
PLANNED_CHILD = r"""
import hashlib, os, sys, tempfile
import numpy as np
import torvo
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:int(sys.argv[1])]))
rng = np.random.default_rng(8)
n = 60_000
x = rng.normal(size=(n, 6))
x[::17, 1] = np.nan
y = x[:, 0] + np.nan_to_num(x[:, 1]) * x[:, 2] + rng.normal(scale=0.5, size=n)
steps_y = 10.0 * (x[:, 0] > 0) * (x[:, 3] > 0) * (1 + (x[:, 4] > 0)) + 0.2 * x[:, 5] + rng.normal(scale=0.1, size=n)
half = rng.normal(size=(n // 2, 5))
mirror_x = np.hstack([np.tile([0.0, 1.0], n // 2)[:, None], np.repeat(half, 2, axis=0)])
target = half[:, 0] * 3 + np.sin(half[:, 1]) + 0.1 * rng.normal(size=n // 2)
mirror_y = np.column_stack([target, -target]).ravel()
runs = {
    "one_sided_3": (torvo.LightGBM(n_estimators=5, num_leaves=3, seed=3), x, steps_y),
    "one_sided_4": (torvo.LightGBM(n_estimators=5, num_leaves=4, seed=3), x, steps_y),
    "one_sided_6": (torvo.LightGBM(n_estimators=5, num_leaves=6, seed=3), x, steps_y),
    "budget_4": (torvo.LightGBM(n_estimators=6, num_leaves=4, seed=3), x, y),
    "budget_5_classif": (torvo.LightGBM(n_estimators=6, num_leaves=5, seed=3), x, (y > 0.3).astype(np.int64)),
    "mirrored_31": (torvo.LightGBM(n_estimators=4, num_leaves=31, seed=3), mirror_x, mirror_y),
    "mirrored_depth_3": (torvo.LightGBM(n_estimators=4, num_leaves=12, max_depth=3, seed=3), mirror_x, mirror_y),
}
digest = lambda b: hashlib.sha256(b).hexdigest()[:24]
with tempfile.TemporaryDirectory() as folder:
    for name, (model, xs, ys) in runs.items():
        model.fit(xs, ys)
        path = os.path.join(folder, "model.json")
        model.save(path)
        with open(path, "rb") as f:
            saved = digest(f.read())
        out = model.predict_proba(xs) if ys.dtype == np.int64 else model.predict(xs)
        print(name, saved, digest(np.ascontiguousarray(out, dtype=np.float64).tobytes()), flush=True)
"""

# Pinned from the build before splits were worked out ahead (every count gave these).
PLANNED_DIGESTS = {
    "one_sided_3": ("f7447ea1419d1ed4f5bd5b91", "1402debc7b98f5a61a96ea6b"),
    "one_sided_4": ("dd5aaf776e691bfa67a5d568", "1df1979c8a827414e5e09b0f"),
    "one_sided_6": ("77f62defd3b37fdf45aad394", "37d1070bc081196ac110aa7f"),
    "budget_4": ("ad5d012642927dcbe7b420bd", "565ac9382f65c163474de622"),
    "budget_5_classif": ("c8fa0579e494576d8870524e", "6ec39f7396cde258ff307825"),
    "mirrored_31": ("b03b6a456dc385b3e58eb638", "cd0f2681c1331cf73f5c7c0a"),
    "mirrored_depth_3": ("f160d8546e84d60ab136a0bd", "b11eeb2559d24b7a27f06e26"),
}


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs more than one core")
@pytest.mark.parametrize("child, digests, needs", [(SMALL_CHILD, SMALL_DATA_DIGESTS, "sklearn.datasets"),
                                                   (EDGE_CHILD, EDGE_DIGESTS, None),
                                                   (PLANNED_CHILD, PLANNED_DIGESTS, None)],
                         ids=["catboost_small_separable", "degenerate_data", "lightgbm_planned_ahead"])
def test_fits_give_the_pinned_bytes_on_1_3_and_8_cores(child, digests, needs):
    if needs:
        pytest.importorskip(needs)
    for cores in COUNTS:
        run = subprocess.run([sys.executable, "-c", child, str(cores)], capture_output=True, text=True)
        assert run.returncode == 0, f"{cores} cores: the fits ended with {run.returncode}: {run.stderr[-500:]}"
        got = {name: (saved, out) for name, saved, out in (line.split() for line in run.stdout.splitlines())}
        assert got == digests, f"{cores} cores"
