"""Every data-taking function and member answers hostile input with a Python exception or a result,
never a crash or a hang. A crash would take the whole test process down, so passing means "no crash";
the expected exception types are checked too."""
import itertools
import math

import numpy as np
import pytest

import torvo
from learner_catalog import available, available_spatial

ALLOWED = (ValueError, TypeError, RuntimeError, OverflowError)

HOSTILE_VECTORS = {
    "empty list": [],
    "empty array": np.array([]),
    "nan": np.array([np.nan, 1.0, 0.0]),
    "inf": np.array([np.inf, -np.inf, 0.0]),
    "huge ints": [2**63 - 1, 0, 1],
    "too big int": [2**64, 0, 1],
    "negative ints": [-1, 0, 1],
    "float32": np.array([0.0, 1.0, 1.0], dtype=np.float32),
    "2-d": np.zeros((3, 2)),
    "strided": np.arange(6.0)[::2],
    "string": "abc",
    "none": None,
    "bools": np.array([True, False, True]),
    "object array": np.array([1, "a", None], dtype=object),
    "one entry": [1],
}

SCORING = [n for n in dir(torvo) if n.endswith("_score")]
PAIRED_TESTS = ["wilcoxon_signed_rank", "sign_test"]


def call(fn, *args, **kwargs):
    try:
        return fn(*args, **kwargs)
    except ALLOWED:
        return None


@pytest.mark.parametrize("name", SCORING + PAIRED_TESTS)
def test_two_argument_functions_survive_hostile_pairs(name):
    fn = getattr(torvo, name)
    for (_, a), (_, b) in itertools.product(HOSTILE_VECTORS.items(), repeat=2):
        call(fn, a, b)


def test_bootstrap_ci_survives_hostile_input():
    for _, scores in HOSTILE_VECTORS.items():
        call(torvo.bootstrap_ci, scores)
    for confidence in (-1.0, 0.0, 1.0, 2.0, float("nan")):
        call(torvo.bootstrap_ci, [0.5, 0.6, 0.7], confidence=confidence)
    for n in (0, 1, -1, 2**64):
        call(torvo.bootstrap_ci, [0.5, 0.6, 0.7], n_bootstrap=n)


def test_split_conformal_survives_hostile_input():
    for alpha in (0.0, 1.0, -1.0, float("nan"), 2**70, "x"):
        call(torvo.SplitConformal, alpha=alpha)
    sc = torvo.SplitConformal(alpha=0.1)
    for (_, a), (_, b) in itertools.product(HOSTILE_VECTORS.items(), repeat=2):
        call(sc.calibrate_from_predictions, a, b)
    for _, a in HOSTILE_VECTORS.items():
        call(sc.predict_interval, a)


HOSTILE_MATRICES = {
    "empty rows": np.empty((0, 3)),
    "no columns": np.empty((5, 0)),
    "nan": np.full((5, 3), np.nan),
    "inf": np.full((5, 3), np.inf),
    "wrong columns": np.zeros((5, 7)),
    "fortran": np.asfortranarray(np.random.default_rng(0).normal(size=(5, 3))),
    "float32": np.zeros((5, 3), dtype=np.float32),
    "1-d": np.zeros(5),
    "list": [[0.0, 0.0, 0.0]],
}


@pytest.mark.parametrize("entry", [e for e in available() if e.explanation_members], ids=str)
def test_explanation_members_survive_hostile_input(entry):
    rng = np.random.default_rng(1)
    x = rng.normal(size=(40, 3))
    if entry.classification:
        task, y = "classif", (x[:, 0] > 0).astype(np.int64)
    else:
        task, y = "regress", 2.0 * x[:, 0]
    model = entry.make(task)
    model.fit(x, y)
    targets = [y[:5], np.zeros(5), [], None, "y", np.full(5, -1)]
    for (_, m), target in itertools.product(HOSTILE_MATRICES.items(), targets):
        call(model.permutation_importance, m, target)
        call(model.shap_values, m, target, n_background=3)
        call(model.conformal_predict, m, target, m, alpha=0.1)
    for kwargs in ({"n_repeats": 0}, {"n_repeats": 2**62}, {"metric": "nope"}, {"seed": -1}):
        call(model.permutation_importance, x[:5], y[:5], **kwargs)
    for kwargs in ({"n_background": 0}, {"target_class": 2**40}, {"feature_names": ["a"]}):
        call(model.shap_values, x[:5], y[:5], **kwargs)


@pytest.mark.parametrize("entry", [e for e in available_spatial() if "bandwidth" in e.kwargs], ids=str)
def test_spatial_learners_survive_hostile_input(entry):
    coord_sets = [None, "ab", [], [(0, 0)] * 5, [(0.0, 1e308)] * 5, [(1e308, -1e308), (-1e308, 1e308)] * 2 + [(0, 0)],
                  np.zeros((5, 3)), [(np.nan, 0)] * 5, [[1, 2, 3]] * 5, np.zeros((5, 2)), [(i, -i) for i in range(5)]]
    targets = [np.arange(5.0), np.full(5, np.nan), [], None, "y", [1e308, -1e308, 1e308, 0.0, 1.0], [2**64] * 5]
    model = entry.make(bandwidth=3)
    for (_, x), y, coords in itertools.product(HOSTILE_MATRICES.items(), targets, coord_sets):
        call(model.fit, x, y, coords)
    rng = np.random.default_rng(2)
    x, coords = rng.normal(size=(12, 3)), rng.uniform(size=(12, 2))
    y = x[:, 0]
    settings = [{"bandwidth": 2**64 - 1}, {"bandwidth": 0}, {"n_estimators": 0}, {"max_depth": 2**63},
                {"learning_rate": float("nan")}, {"lambda_": -1.0}, {"alpha": 1e308}, {"alpha": float("nan")},
                {"bandwidth": -1}, {"alpha": "a"}, {"seed": 2**64}]
    for kwargs in settings:
        model = call(entry.make, **{"bandwidth": 5, **kwargs})
        if model is not None:
            call(model.fit, x, y, coords)
    model = entry.make(bandwidth=5)
    model.fit(x, y, coords)
    for (_, m), c in itertools.product(HOSTILE_MATRICES.items(), coord_sets):
        call(model.predict, m, c)
        call(model.predict, m)
    # The sweep: hostile candidates, coordinates and targets on small data (candidates of 30 or more
    # need more than 30 rows, so most calls are refused before any fit).
    rng = np.random.default_rng(3)
    x, coords = rng.normal(size=(33, 3)), rng.uniform(size=(33, 2))
    candidate_sets = [None, [], [0], [2**64 - 1], [-1], [30, 30], [32], "30", [1.5], [None], np.array([31, 30])]
    for candidates in candidate_sets:
        call(model.select_bandwidth, x, x[:, 0], coords, candidates)
    for y, c in itertools.product(targets, coord_sets):
        call(model.select_bandwidth, x[:5], y, c, [30])
    call(model.select_bandwidth, x, np.full(33, np.inf), coords, [31])
    assert model.get_params()["bandwidth"] in (5, 30, 31, 32)
    model.local_feature_importances()


def test_csv_loader_survives_hostile_files(tmp_path):
    contents = [b"", b"\xff\xfe\x00", b"a,b\n", b"a,b\n1\n", b"a\n" + b"9" * 100000 + b"\n", b'a,b\n"1,2\n',
                b"y\n99999999999999999999999\n", b"a,a\n1,2\n", b"\x00\x00\x00", b"a,y\n1,0\r2,1\r\n3,1"]
    for i, data in enumerate(contents):
        path = tmp_path / f"f{i}.csv"
        path.write_bytes(data)
        for target in ("y", "a", "missing"):
            loader = call(torvo.CsvLoader, str(path), target)
            if loader is not None:
                call(loader.load_classif)
                call(loader.load_regress)
    for path in ("", "\x00", str(tmp_path), str(tmp_path / "nope.csv")):
        loader = call(torvo.CsvLoader, path, "y")
        if loader is not None:
            call(loader.load_regress)


def test_smote_survives_hostile_input():
    for k, seed in itertools.product((0, 1, 2**40, 2**64 - 1, -1, 2**64, 1.5, "k", None), (0, 2**64 - 1, -1, "s")):
        call(torvo.Smote, k_neighbors=k, seed=seed)
    smote = torvo.Smote(k_neighbors=2**63)
    targets = list(HOSTILE_VECTORS.values()) + [[0, 1, 1, 1, 1], [0, 0, 0, 0, 1], [3, 3, 0, 0, 2**40]]
    for (_, x), y in itertools.product(HOSTILE_MATRICES.items(), targets):
        call(smote.balance, x, y)
        call(torvo.Smote().balance, x, y)
    huge = np.array([[1e308, -1e308], [-1e308, 1e308], [1e308, 1e308], [0.0, 0.0]])
    xb, _ = torvo.Smote().balance(huge, [0, 0, 0, 1])
    assert xb.shape == (6, 2)


def test_spatial_smote_survives_hostile_input():
    radii = (None, 0, -1.0, float("nan"), float("inf"), 1e-300, 1e308, 2**1100, "r")
    for k, radius in itertools.product((0, 1, 2**64 - 1, -1, 1.5), radii):
        call(torvo.SpatialSmote, k_neighbors=k, max_spatial_distance=radius)
    coord_sets = [None, "ab", [], [(0, 0)] * 5, [(0.0, 1e308)] * 5, [(1e308, -1e308), (-1e308, 1e308)] * 2 + [(0, 0)],
                  np.zeros((5, 3)), [(np.nan, 0)] * 5, [[1, 2, 3]] * 5]
    targets = list(HOSTILE_VECTORS.values()) + [[0, 1, 1, 1, 1], [0, 0, 0, 0, 1], [3, 3, 0, 0, 2**40]]
    for radius in (None, 0.0, 1e308):
        smote = torvo.SpatialSmote(k_neighbors=2**63, max_spatial_distance=radius)
        for (_, x), y, coords in itertools.product(HOSTILE_MATRICES.items(), targets, coord_sets):
            call(smote.balance, x, y, coords)


def test_standard_scaler_survives_hostile_input():
    for _, x in HOSTILE_MATRICES.items():
        scaler = torvo.StandardScaler()
        call(scaler.transform, x)
        call(scaler.fit, x)
        call(scaler.fit_transform, x)
        for _, other in HOSTILE_MATRICES.items():
            call(scaler.transform, other)


SPLIT_ERRORS = ALLOWED + (MemoryError,)
HOSTILE_COUNTS = [-1, 0, 1, 2, 3, 2**63, 2**64 - 1, 2**64, 2.5, "3", None]


def split_call(obj, n):
    try:
        return obj.splits(n)
    except SPLIT_ERRORS:
        return None


def test_splitters_survive_hostile_input():
    makers = [lambda k, v: torvo.CrossValidation(k), lambda k, v: torvo.StratifiedCV(k, v),
              lambda k, v: torvo.GroupCV(k, v), lambda k, v: torvo.TimeSeriesCV(k, gap=k),
              lambda k, v: torvo.TimeSeriesCV(1, min_train_size=k, step=k, max_window=k)]
    for make in makers:
        for k in (0, 1, 2, 2**64 - 1, 2**64, -1, None, 1.5):
            for _, values in HOSTILE_VECTORS.items():
                try:
                    obj = make(k, values)
                except SPLIT_ERRORS:
                    continue
                sizes = HOSTILE_COUNTS + ([len(values)] if hasattr(values, "__len__") else [])
                for n in sizes:
                    split_call(obj, n)


HOSTILE_COORDS = [[], [(0.0, 0.0)], [(0.0, 0.0)] * 5, [(1e308, -1e308), (-1e308, 1e308), (0.0, 0.0)],
                  [(float("nan"), 0.0)], np.zeros((3, 3)), "xy", None, [(1, 2, 3)], np.arange(10.0).reshape(5, 2)]


def test_spatial_splitters_survive_hostile_input():
    for coords in HOSTILE_COORDS:
        for k in (0, 1, 2, 5, 2**64 - 1, -1):
            makers = [lambda: torvo.SpatialBlockCV(k, coords), lambda: torvo.SpatialBlockCV(k, coords, 1e-300),
                      lambda: torvo.SpatialBlockCV(k, coords, float("nan")), lambda: torvo.SpatialBlockCV(k, coords, -0.0),
                      lambda: torvo.SpatialBlockCV(k, coords, float("inf"))]
            makers += [lambda r=r: torvo.SpatialBufferCV(k, coords, r)
                       for r in (0.0, -1.0, float("nan"), float("inf"), 1e-300, 1e300, 0.5)]
            for make in makers:
                try:
                    obj = make()
                except SPLIT_ERRORS:
                    continue
                for n in HOSTILE_COUNTS + [len(coords) if hasattr(coords, "__len__") else 0]:
                    split_call(obj, n)


CLUSTER_MATRICES = {**HOSTILE_MATRICES, "one row": np.zeros((1, 3)), "huge": np.full((6, 2), 1.7e308),
                    "mixed": np.array([[np.nan, 1.0], [np.inf, -np.inf], [0.0, 0.0], [1e-320, -1e308]])}


def test_kmeans_survives_hostile_input():
    settings = [{"k": 0}, {"k": -1}, {"k": 2**64}, {"k": "2"}, {"k": 2.0}, {"k": 1}, {"k": 2, "n_init": 0},
                {"k": 2, "max_iter": 0}, {"k": 3, "n_init": 3, "seed": 2**64 - 1}, {"k": 2**64 - 1},
                {"k": 2, "max_iter": -1}, {"k": 2, "n_init": 2**64}]
    for kwargs in settings:
        km = call(torvo.KMeans, **kwargs)
        if km is not None:
            for m in CLUSTER_MATRICES.values():
                call(km.fit_predict, m)
    km = torvo.KMeans(2)
    labels = {**HOSTILE_VECTORS, "int32 bounds": [2**31 - 1, -(2**31), 0], "past int32": [2**31, 0, 0],
              "int64 array": np.array([5, -1, 5]), "uint64 array": np.array([2**64 - 1, 0, 1], dtype=np.uint64)}
    for m, v in itertools.product(CLUSTER_MATRICES.values(), labels.values()):
        call(km.silhouette_score, m, v)


def test_dbscan_survives_hostile_input():
    for eps, min_pts in itertools.product([0.0, -1.0, float("nan"), float("inf"), -float("inf"), 1e308, 5e-324,
                                           2**1100, "1", None], [0, 1, 2**64 - 1, -1, 2**64, 1.5]):
        model = call(torvo.DBSCAN, eps, min_pts)
        if model is not None:
            for m in CLUSTER_MATRICES.values():
                call(model.fit_predict, m)


def test_isolation_forest_survives_hostile_input():
    settings = [{"n_estimators": 0}, {"n_estimators": -1}, {"n_estimators": 2**64}, {"n_estimators": 3},
                {"max_samples": 0}, {"max_samples": 1}, {"max_samples": 1000}, {"max_samples": 2**26 + 1},
                {"max_samples": 2**64 - 1}, {"max_samples": -1}, {"max_samples": "3"},
                {"contamination": float("nan")}, {"contamination": float("inf")}, {"contamination": -1e308},
                {"contamination": 1.0}, {"contamination": "x"}, {"seed": 2**64 - 1}, {"seed": -1}]
    for kwargs in settings:
        model = call(torvo.IsolationForest, **{"n_estimators": 5, **kwargs})
        if model is not None:
            for m in CLUSTER_MATRICES.values():
                call(model.fit_predict, m)


FILTER_FUNCTIONS = [n for n in dir(torvo) if n.startswith("filter_")]


@pytest.mark.parametrize("name", FILTER_FUNCTIONS)
def test_filter_functions_survive_hostile_input(name):
    fn = getattr(torvo, name)
    matrices = dict(HOSTILE_MATRICES, mixed=np.array([[np.nan, 1.0, np.inf], [-np.inf, 0.0, 2.0], [1.0, 1e308, -1e308],
                                                       [0.0, 0.0, 0.0], [5.0, np.nan, 1.0]]))
    targets = list(HOSTILE_VECTORS.values()) + [[0.0, 1.0, 2.0, 1.0, 0.0], [np.nan, np.inf, -np.inf, 1.0, 0.0],
                                                 [2.0**70, 0.0, 1.0, 1.0, 0.0]]
    for (_, x), y in itertools.product(matrices.items(), targets):
        call(fn, x, y, ["a", "b", "c"])
    x = matrices["mixed"]
    for names in (None, "abc", [1, 2, 3], ["a"] * 100, []):
        call(fn, x, [0.0, 1.0, 0.0, 1.0, 1.0], names)
    for k in (-1, 2**64, 2**64 - 1, 0, "k", None, 1.5):
        call(fn, x, [0.0, 1.0, 0.0, 1.0, 1.0], [], k)


def test_rfe_survives_hostile_input():
    x = np.array([[np.nan, 1.0, np.inf], [-np.inf, 0.0, 2.0], [1.0, 1e308, -1e308], [0.0, 0.0, 0.0],
                  [5.0, np.nan, 1.0]])
    targets = list(HOSTILE_VECTORS.values()) + [[0, 1, 0, 1, 1], [-5, 2**62, 0, 1, 1], [0.0, 1.5, np.nan, 2.0, 1.0],
                                                 [70000, 0, 1, 1, 0]]
    for learner in ("decision_tree", "random_forest", "extra_trees", "xgboost", "ridge", "svm", "", 3, None):
        for m in list(HOSTILE_MATRICES.values()) + [x]:
            call(torvo.rfe, m, [0.0, 1.0, 0.0, 1.0, 1.0], learner, 1)
        for y in targets:
            call(torvo.rfe, x, y, learner, 1)
    for names in (None, "abc", [1, 2, 3], ["a"], ["a"] * 100, [], ("a", "b", "c")):
        call(torvo.rfe, x, [0, 1, 0, 1, 1], "decision_tree", 1, names)
    for k in (-1, 2**64, 2**64 - 1, 0, "k", None, 1.5, True):
        call(torvo.rfe, x, [0, 1, 0, 1, 1], "decision_tree", k)


CAUSAL_CLASSES = {
    "SLearner": ("linear_regression",),
    "TLearner": ("linear_regression", "ridge"),
    "XLearner": ("linear_regression", "ridge", "ridge", "linear_regression", "logistic_regression"),
    "RLearner": ("linear_regression", "logistic_regression", "knn"),
    "DrLearner": ("linear_regression", "ridge", "logistic_regression", "linear_regression"),
}
# Settings beyond the identifiers: two folds, so that five units reach the cross-fitted models.
CAUSAL_SETTINGS = {"RLearner": {"cv_folds": 2}, "DrLearner": {"cv_folds": 2}}
CAUSAL_CLIPS = {"XLearner": "propensity_clip", "DrLearner": "propensity_clip", "RLearner": "residual_clip"}


@pytest.mark.parametrize("name", list(CAUSAL_CLASSES))
def test_causal_classes_survive_hostile_input(name):
    cls = getattr(torvo, name)
    ids = CAUSAL_CLASSES[name]
    for bad in ("", "Ridge", None, 3, b"ridge", "ridge\0", "x" * 10_000, "knn"):
        call(cls, *([bad] + list(ids[1:])))
    settings = CAUSAL_SETTINGS.get(name, {})
    grid = (np.arange(12.0).reshape(6, 2), [0, 1, 0, 1, 0, 1], [1.0, 2.0, 0.5, 3.0, 1.0, 2.5])
    if name in CAUSAL_CLIPS:
        for clip in (float("nan"), float("inf"), -float("inf"), 0.0, 0.5, 0.75, -1.0, None, "0.1", 2**70):
            learner = call(cls, *ids, **settings, **{CAUSAL_CLIPS[name]: clip})
            if learner is not None:
                call(learner.estimate, *grid)
    if settings:
        for folds in (-1, 0, 1, 6, 7, 2**64 - 1, 2**64, 1.5, None, True):
            for seed in (0, 2**64 - 1):
                learner = call(cls, *ids, cv_folds=folds, cv_seed=seed)
                if learner is not None:
                    call(learner.estimate, *grid)
    learner = cls(*ids, **settings)
    x = np.random.default_rng(0).normal(size=(5, 3))
    treatments = list(HOSTILE_VECTORS.values()) + [[0, 1, 0, 1, 0], [0, 1, 2, 1, 0], [1, 1, 1, 1, 1],
                                                    [-1, 0, 1, 0, 1], [2**63 - 1, 0, 1, 0, 1]]
    outcomes = list(HOSTILE_VECTORS.values()) + [[1.0, 2.0, 3.0, 4.0, 5.0], [np.nan, 0.0, 1.0, 2.0, 3.0]]
    for m in list(HOSTILE_MATRICES.values()) + [x]:
        call(learner.estimate, m, [0, 1, 0, 1, 0], [1.0, 2.0, 3.0, 4.0, 5.0])
    for t, y in itertools.product(treatments, outcomes):
        call(learner.estimate, x, t, y)
    for kwargs in ({"bogus": 1}, {"propensity_clip": None}, {"base": None}, {"control": 5}, {"treated": ""},
                   {"cv_folds": -1}, {"cv_seed": 2**64}, {"residual_clip": "x"}, {"effect": "nope"}):
        call(learner.set_params, **kwargs)


class _Mutating(float):
    """A float whose conversion empties the dictionary it sits in."""

    space = None

    def __float__(self):
        _Mutating.space.clear()
        return 1.0


def test_auto_tuner_survives_hostile_spaces_settings_and_matrices():
    spaces = [None, "abc", [], {"": [1]}, {"max_depth": object()}, {"max_depth": (np.nan, np.nan)},
              {"max_depth": (-1e308, 1e308)}, {"max_depth": (0, 1e300)}, {"max_depth": [2**70, -2**70, 1e300]},
              {"max_depth": [np.float64(3.5), np.int64(2), np.bool_(True)]}, {"max_depth": {"type": "choice",
              "values": iter([1])}}, {"max_depth": {"type": "loguniform", "low": 1e-300, "high": 1e300}},
              {"n_estimators": [0], "max_depth": [0]}, {"max_depth": ["2"]}, {"max_depth": {"type": None}},
              {"max_depth": {"type": "uniform", "low": None, "high": 1}}, {"max_depth": (1, 2, 3)}]
    mutating = {"max_depth": (1.0, 2.0)}
    _Mutating.space = mutating
    mutating["n_estimators"] = (_Mutating(2.0), 3.0)
    spaces.append(mutating)
    x = np.random.default_rng(2).normal(size=(12, 3))
    y = x[:, 0].copy()
    for space in spaces:
        for tuner in ("grid", "random", "hb", "bo"):
            model = torvo.AutoTuner("dt", space, tuner=tuner, n_iter=2, cv=2)
            call(model.fit, x, y)
    for kwargs in ({"cv": 0}, {"cv": 2**64 - 1}, {"n_iter": 0}, {"cv": 13}, {"metric": ""}, {"seed": 2**64 - 1}):
        call(torvo.AutoTuner("knn", {"k": [1, 50]}, **{"n_iter": 2, "cv": 2, **kwargs}).fit, x, y)
    for learner in ("xgboost", "lightgbm", "catboost", "et", "ridge", "knn"):
        model = torvo.AutoTuner(learner, {}, tuner="grid", cv=2)
        for (_, m), target in itertools.product(HOSTILE_MATRICES.items(), [y, y[:5], None, "y", np.full(12, -1)]):
            call(model.fit, m, target)
            call(model.predict, m)
            call(model.predict_proba, m)
    for tuner, eta, cv in (("hb", 0, 2), ("hb", 2**64 - 1, 5), ("hb", 2, 2**64 - 1), ("hb", 2, 12), ("bo", 3, 2)):
        call(torvo.AutoTuner("ridge", {"alpha": (0.1, 1.0)}, tuner=tuner, eta=eta, cv=cv, n_iter=6,
                             n_initial=2**64 - 1).fit, x, y)


def test_bayesian_optimizer_survives_hostile_input():
    x = np.random.default_rng(3).normal(size=(12, 3))
    y = x[:, 0].copy()
    for n_iter, n_initial, seed in ((0, 0, 0), (6, 2**64 - 1, 2**64 - 1), (6, 0, 1), (-1, 0, 0), (1.5, 0, 0)):
        opt = call(torvo.BayesianOptimizer, n_iter, n_initial, seed)
        if opt is None:
            continue
        for space in ({"alpha": (0.0, 0.0)}, {"alpha": (1e-300, 1e300)}, {"alpha": [math.nan, math.inf]},
                      {"alpha": {"type": "loguniform", "low": 1e-300, "high": 1e300}}, {"alpha": [True, "x", 2]}):
            call(opt.optimize, "ridge", space, x, y, n_folds=2)
        for (_, m), target in itertools.product(HOSTILE_MATRICES.items(), [y, y[:5], None, "y"]):
            call(opt.optimize, "ridge", {}, m, target, n_folds=2)
        for n_folds in (0, 1, 13, 2**64 - 1):
            call(opt.optimize, "knn", {"k": [1, 2**40]}, x, y, n_folds=n_folds)


def test_kriging_hybrid_survives_hostile_input():
    coord_sets = [None, "ab", [], [(0, 0)] * 5, [(0.0, 1e308)] * 5, [(1e308, -1e308), (-1e308, 1e308)] * 2 + [(0, 0)],
                  np.zeros((5, 3)), [(np.nan, 0)] * 5, [[1, 2, 3]] * 5, np.zeros((5, 2)), [(i, -i) for i in range(5)]]
    targets = [np.arange(5.0), np.full(5, np.nan), [], None, "y", [1e308, -1e308, 1e308, 0.0, 1.0], [2**64] * 5]
    model = torvo.KrigingHybrid("linear_regression", n_neighbors=3)
    for (_, x), y, coords in itertools.product(HOSTILE_MATRICES.items(), targets, coord_sets):
        call(model.fit, x, y, coords)
    rng = np.random.default_rng(2)
    x, coords = rng.normal(size=(12, 3)), rng.uniform(size=(12, 2))
    settings = [{"n_lags": 2**64 - 1}, {"n_lags": 0}, {"n_neighbors": 2**64 - 1}, {"n_neighbors": 0},
                {"n_lags": -1}, {"variogram_model": None}, {"base": "gaussian_nb"}, {"base": "kmeans"}]
    for base in ("decision_tree", "knn", "quantile_gb", "linear_svm"):
        for kwargs in settings:
            model = call(torvo.KrigingHybrid, **{"base": base, **kwargs})
            if model is not None:
                call(model.fit, x, x[:, 0], coords)
    model = torvo.KrigingHybrid("ridge", n_neighbors=4)
    model.fit(x, x[:, 0], coords)
    for (_, m), c in itertools.product(HOSTILE_MATRICES.items(), coord_sets):
        call(model.predict, m, c)
        call(model.predict, m)
    # Coordinates far enough apart that their distances overflow are refused, at fit and at predict.
    with pytest.raises(ValueError, match="their distance overflows"):
        model.fit(x[:5], x[:5, 0], [(1e308, -1e308), (-1e308, 1e308), (0, 0), (1e308, 1e308), (-1e308, -1e308)])
    with pytest.raises(ValueError, match="their distance overflows"):
        model.predict(x[:5], [(1e308, 0)] * 5)
    for key in ("nugget", "sill", "range"):
        assert isinstance(model.variogram_fit_[key], float)
