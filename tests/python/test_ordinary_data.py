"""Every learner class with its own defaults, as a new user first runs it, on scikit-learn's bundled data
sets and on a few degenerate ones: fit, predict, predict_proba where the class has it, and a save/load
round trip where it saves. The cases run in a child process, so that a crash fails its case by name and
signal instead of ending the run."""
import json
import os
import signal
import subprocess
import sys
from dataclasses import dataclass

import numpy as np
import pytest

import torvo
from learner_catalog import available, available_spatial, uniform_costs

HERE = os.path.dirname(os.path.abspath(__file__))


# --- data sets -----------------------------------------------------------------------------------

def _degenerate_sets(datasets):
    rng = np.random.default_rng(7)
    out = {}
    for k in (2, 3):  # classes far apart along the first column
        y = np.arange(30 * k) % k
        x = rng.normal(size=(30 * k, 3))
        x[:, 0] += 10.0 * y
        out[f"separable {k} classes"] = (x, y)
    x = rng.normal(size=(60, 3))
    out["constant target"] = (x, np.zeros(60, dtype=np.int64))
    out["constant target 1"] = (x, np.ones(60, dtype=np.int64))  # two classes, the first without a row
    out["constant target, regression"] = (x, np.full(60, 2.5))
    x = rng.normal(size=(80, 1))
    out["one feature"] = (x, (x[:, 0] > 0.3).astype(np.int64))
    out["one feature, regression"] = (x, np.sin(2.0 * x[:, 0]))
    iris = datasets.load_iris()
    rows = np.repeat(np.arange(0, 150, 5), 5)  # 30 distinct rows, each five times
    out["duplicated rows"] = (iris.data[rows], iris.target[rows])
    out["duplicated rows, regression"] = (iris.data[rows][:, 1:], iris.data[rows][:, 0])
    x = rng.integers(0, 4, size=(100, 4)).astype(np.float64)
    out["small integers"] = (x, (x[:, 0] + x[:, 1] > 3).astype(np.int64))
    out["small integers, regression"] = (x, 2.0 * x[:, 0] - x[:, 2])
    return out


def make_data_sets(path):
    """Every data set into one .npz: name -> x, name/y -> y (integer labels or float targets) and
    name/coords -> a location per row for the spatial learners: a fixed projection of the row onto a
    square of side 100, so that a duplicated row has a duplicated location."""
    from sklearn import datasets  # here, not in the child processes, which need only the .npz

    arrays = {}
    for name in ("iris", "wine", "breast_cancer", "digits"):
        d = getattr(datasets, "load_" + name)()
        arrays[name], arrays[name + "/y"] = d.data, d.target
    d = datasets.load_diabetes()
    arrays["diabetes"], arrays["diabetes/y"] = d.data, d.target
    for name, (x, y) in _degenerate_sets(datasets).items():
        arrays[name], arrays[name + "/y"] = x, y
    for name in [n for n in arrays if not n.endswith("/y")]:
        arrays[name] = np.ascontiguousarray(arrays[name], dtype=np.float64)
        y = arrays[name + "/y"]
        arrays[name + "/y"] = y.astype(np.int64) if y.dtype.kind in "iu" else y.astype(np.float64)
        coords = arrays[name] @ np.random.default_rng(11).normal(size=(arrays[name].shape[1], 2))
        arrays[name + "/coords"] = 100.0 * (coords - coords.min(axis=0)) / np.ptp(coords, axis=0)
    np.savez(path, **arrays)


DATA_SETS = ["iris", "wine", "breast_cancer", "digits", "diabetes", "separable 2 classes", "separable 3 classes",
             "constant target", "constant target 1", "constant target, regression",
             "one feature", "one feature, regression",
             "duplicated rows", "duplicated rows, regression", "small integers", "small integers, regression"]
REGRESSION_SETS = {"diabetes", "constant target, regression", "one feature, regression",
                   "duplicated rows, regression", "small integers, regression"}


# --- learners ------------------------------------------------------------------------------------

META_BASES = ("catboost", "decision_tree", "knn")


def required_settings(name, base, task, k):
    """The least a composite needs besides its defaults: its base learner, and what the task (with k
    classes) asks of it."""
    if name == "AutoTuner":
        out = {"learner": base, "param_space": {}}
        if task == "classif":
            out["metric"] = "accuracy"  # the default "rmse" scores regression only
        if base == "catboost":
            # Random search draws the one configuration of an empty space twenty times, five folds each:
            # a minute of CatBoost fits; the empty grid scores it once.
            out["tuner"] = "grid"
        return out
    if name in ("Stacking", "DynamicEnsemble"):
        out = {"base_learners": [base]}
        if name == "Stacking" and task == "regress":
            # The default meta learner is a classifier. Not least squares: the out-of-fold predictions of
            # a constant target are a constant column, for which its normal matrix is singular.
            out["meta"] = "ridge"
        return out
    out = {"base": base}
    if name == "CostSensitiveClassifier":
        out["cost_matrix"] = uniform_costs(k)
    return out


@dataclass(frozen=True)
class Sweep:
    entry: object  # the catalog entry: which tasks, predict_proba, save
    base: str = ""  # a composite's base learner identifier

    @property
    def id(self):
        return f"{self.entry.name}[{self.base}]" if self.base else self.entry.name

    def make(self, task, k):
        settings = required_settings(self.entry.name, self.base, task, k) if self.base else {}
        return getattr(torvo, self.entry.name)(**settings)


COMPOSITES = {"Bagging", "Stacking", "DynamicEnsemble", "CalibratedClassifier", "ThresholdedClassifier",
              "CostSensitiveClassifier", "TargetTransformRegressor", "AutoTuner", "KrigingHybrid"}
LEARNERS = available() + available_spatial()
SPATIAL = {e.name for e in available_spatial()}  # fit and predict take a location per row
SWEEPS = ([Sweep(e) for e in LEARNERS if e.name not in COMPOSITES]
          + [Sweep(e, b) for e in LEARNERS if e.name in COMPOSITES for b in META_BASES])
BY_ID = {s.id: s for s in SWEEPS}
# The slowest default fits on digits (several seconds of CI) take every fourth row: 450 rows, ten classes.
DIGITS_SUBSAMPLED = {"DeepForest", "GradientBoosting", "Bagging[catboost]", "Stacking[catboost]",
                     "AutoTuner[catboost]"}


def task_of(data):
    return "regress" if data in REGRESSION_SETS else "classif"


def expected(sweep, data, y):
    """The answers a case may give: "ok", or the step and the start of the error that is right there."""
    name, classif = sweep.entry.name, task_of(data) == "classif"
    k = int(y.max()) + 1 if classif else 0
    if classif and sweep.entry.binary_only and k > 2:
        return ("fit: ValueError: ",)
    if name == "ThresholdedClassifier" and k == 1:
        return ("fit: ValueError: invalid parameter: ThresholdedClassifier is binary-only, but the task has 1 classes",)
    if name == "TargetTransformRegressor" and y.min() <= 0:  # the default transform is the logarithm
        return ("fit: ValueError: invalid parameter: target_transform(log): ",)
    if name == "EBM" and data == "constant target":
        # No row of class 1: the intercept is log(0) = -inf, which the model file cannot hold.
        return ("save: RuntimeError: JSON error: cannot write -inf at model.intercept",)
    if name == "MondrianForest" and data == "digits":
        # Trees grown until their leaves are pure keep a box over all 64 columns at every node: more text
        # than a model file may hold.
        return ("save: RuntimeError: JSON error: the model's file would be larger than 100000000 bytes",)
    if classif and k == 1:
        return ("ok", "fit: ValueError: ")  # a classifier may refuse a target of one class
    return ("ok",)


def applies(sweep, data):
    return sweep.entry.supports(task_of(data))


# --- one case, in the child --------------------------------------------------------------------------

def run_case(sweep, data, x, y, coords, folder):
    """Fit, predict, predict_proba and a save/load round trip: "ok", or the step and what went wrong."""
    entry, task = sweep.entry, task_of(data)
    k = int(y.max()) + 1 if task == "classif" else 0
    if data == "digits" and sweep.id in DIGITS_SUBSAMPLED:
        x, y = x[::4], y[::4]
    located = (coords,) if entry.name in SPATIAL else ()
    step = "fit"
    try:
        model = sweep.make(task, k)
        model.fit(x, y, *located)
        step = "predict"
        pred = model.predict(x, *located)
        assert pred.shape == (len(y),), f"shape {pred.shape}"
        assert np.all(np.isfinite(pred)), "non-finite values"
        if task == "classif":
            assert set(np.unique(pred)) <= set(np.unique(y).astype(float)), f"labels {np.unique(pred)}"
        proba = None
        if entry.has_proba and task == "classif":
            step = "predict_proba"
            proba = model.predict_proba(x)
            width = max(k, 2) if entry.binary_only else k
            assert proba.shape == (len(y), width), f"shape {proba.shape}"
            assert np.all(np.isfinite(proba)) and np.all(proba >= 0), "values outside [0, 1]"
            np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=0, atol=1e-9, err_msg="row sums")
        if entry.saveable:
            step = "save"
            path = os.path.join(folder, "model.json")
            model.save(path)
            step = "load"
            loaded = getattr(torvo, entry.name).load(path, is_classif=task == "classif")
            np.testing.assert_array_equal(loaded.predict(x), pred, err_msg="predict after load")
            if proba is not None:
                np.testing.assert_array_equal(loaded.predict_proba(x), proba, err_msg="predict_proba after load")
    except Exception as e:
        return f"{step}: {type(e).__name__}: {e}"
    return "ok"


CHILD = """
import json, sys
sys.path.insert(0, sys.argv[1])
import numpy as np
import test_ordinary_data as t
arrays, folder = np.load(sys.argv[2]), sys.argv[3]
for case in json.loads(sys.argv[4]):
    print(json.dumps(["start", case]), flush=True)
    name, data = case
    sweep, x, y, coords = t.BY_ID[name], arrays[data], arrays[data + "/y"], arrays[data + "/coords"]
    outcome = t.run_case(sweep, data, x, y, coords, folder)
    print(json.dumps(["done", case, outcome, t.expected(sweep, data, y)]), flush=True)
"""


def run_cases(cases, npz, folder, timeout=300):
    """(class id, data set) -> (outcome, accepted outcomes), all in one child process; a case during
    which the child died or hung gets the signal or the time limit, and a new child goes on with the
    cases after it."""
    outcomes = {}
    while cases:
        command = [sys.executable, "-c", CHILD, HERE, npz, folder, json.dumps(cases)]
        try:
            proc = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
            out, err, code = proc.stdout, proc.stderr, proc.returncode
        except subprocess.TimeoutExpired as e:
            out, err, code = e.stdout or b"", e.stderr or b"", None
            out, err = (v.decode(errors="replace") if isinstance(v, bytes) else v for v in (out, err))
        started = None
        for line in out.splitlines():
            kind, case, *rest = json.loads(line)
            if kind == "start":
                started = tuple(case)
            else:
                outcomes[tuple(case)], started = (rest[0], tuple(rest[1])), None
        if code == 0:
            break
        if started is None:
            raise AssertionError(f"the child failed before any case:\n{err}")
        how = (f"no answer within {timeout} s" if code is None else f"killed by signal {signal.Signals(-code).name}"
               if code < 0 else f"exited with status {code}")
        outcomes[started] = (f"{how}\n{err[-2000:]}", ("no crash",))
        cases = cases[cases.index(list(started)) + 1:]
    return outcomes


# --- the test ----------------------------------------------------------------------------------------

CASES = [(s, d) for s in SWEEPS for d in DATA_SETS if applies(s, d)]


@pytest.fixture(scope="module")
def outcomes(request, tmp_path_factory):
    """The outcome of every case this run selected, from one child process."""
    folder = tmp_path_factory.mktemp("ordinary")
    npz = str(folder / "data.npz")
    make_data_sets(npz)
    cases = [[item.callspec.params["sweep"].id, item.callspec.params["data"]] for item in request.session.items
             if getattr(item, "originalname", None) == "test_defaults_on_ordinary_data"]
    return run_cases(cases, npz, str(folder))


@pytest.mark.parametrize("sweep, data", CASES, ids=[f"{s.id}-{d}" for s, d in CASES])
def test_defaults_on_ordinary_data(outcomes, sweep, data):
    outcome, accepted = outcomes[sweep.id, data]
    if not outcome.startswith(accepted):
        pytest.fail(f"{sweep.id} on {data}: {outcome}", pytrace=False)
