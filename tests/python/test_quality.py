"""Quality checks every learner class of the catalog goes through: the same answer every time and on
any number of threads, hostile input answered by an exception or a correct result (never a crash or a
hang), and safe use of one object from several Python threads."""
import os
import re
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from learner_catalog import available

LEARNERS = available()
pytestmark = pytest.mark.skipif(not LEARNERS, reason="no learner classes in this build")


def classification_data(n=300, p=5, seed=0, binary=False):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    y = (x[:, 0] + 0.5 * x[:, 1] - x[:, 2] * x[:, 3] > 0).astype(np.int64)
    if not binary:
        y += x[:, 4] > 1.0
    return x, y


def regression_data(n=300, p=5, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    return x, x[:, 0] * 2.0 - x[:, 1] ** 2 + 0.1 * rng.normal(size=n)


def tasks(entry):
    """(task, data maker) for every task the entry supports; the task name picks its settings."""
    out = []
    if entry.classification:
        out.append(("classif", lambda n=300: classification_data(n, binary=entry.binary_only)))
    if entry.regression:
        out.append(("regress", regression_data))
    return out


def first_task(entry, n=300):
    """The entry's first supported task: (task, x, y)."""
    task, data = tasks(entry)[0]
    return (task, *data(n))


def fit(model, x, y):
    """fit returns None; this gives the fitted model back for chaining."""
    model.fit(x, y)
    return model


def fitted(entry, task, data):
    x, y = data()
    return fit(entry.make(task, y=y), x, y), x


def saved_bytes(model, path):
    model.save(str(path))
    return path.read_bytes()


# --- determinism -------------------------------------------------------------------------------

@pytest.mark.parametrize("entry", LEARNERS, ids=str)
def test_two_fits_with_one_seed_are_identical(entry, tmp_path):
    for kind, data in tasks(entry):
        a, x = fitted(entry, kind, data)
        b, _ = fitted(entry, kind, data)
        np.testing.assert_array_equal(a.predict(x), b.predict(x))
        if entry.saveable:
            assert saved_bytes(a, tmp_path / "a.json") == saved_bytes(b, tmp_path / "b.json"), kind


FIT_AND_SAVE = textwrap.dedent(
    """
    import os, sys
    if sys.argv[1] == "one":
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    sys.path.insert(0, sys.argv[3])
    import test_quality as q
    for entry in q.LEARNERS:
        for kind, data in q.tasks(entry):
            model, x = q.fitted(entry, kind, data)
            stem = os.path.join(sys.argv[2], f"{entry.name}-{kind}")
            if entry.saveable:
                model.save(stem + ".json")
            else:
                import numpy as np
                np.save(stem + ".npy", model.predict(x))
    import numpy as np
    import torvo
    pts = np.random.default_rng(4).random((300, 2))
    with open(os.path.join(sys.argv[2], "SpatialBufferCV.txt"), "w") as f:
        f.write(repr(torvo.SpatialBufferCV(3, pts, 0.05, 1).splits(300)))
    from seeded_calls import SEEDED_CALLS
    for name, call in SEEDED_CALLS.items():
        with open(os.path.join(sys.argv[2], f"call-{name}.txt"), "w") as out:
            out.write(repr(call()))
    """
)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs more than one core")
def test_one_thread_and_all_threads_give_identical_models(tmp_path):
    here = os.path.dirname(os.path.abspath(__file__))
    outputs = {}
    for mode in ("one", "all"):
        folder = tmp_path / mode
        folder.mkdir()
        subprocess.run([sys.executable, "-c", FIT_AND_SAVE, mode, str(folder), here], check=True)
        outputs[mode] = {p.name: p.read_bytes() for p in folder.iterdir()}
    assert outputs["one"].keys() == outputs["all"].keys() and outputs["one"]
    for name in outputs["one"]:
        assert outputs["one"][name] == outputs["all"][name], name


# --- hostile input -------------------------------------------------------------------------------

def _x(n=20, p=3):
    return np.random.default_rng(5).normal(size=(n, p))


def _y(n=20):
    return np.arange(n) % 2


ERROR = (ValueError, RuntimeError, TypeError, OverflowError)

# name -> (x, y, exception types expected at fit, or None when fit must succeed). Integer targets are
# given as floats to a regression-only learner; the label cases are for classifiers only.
FIT_CASES = {
    "nan in x": (np.where(np.eye(20, 3) == 1, np.nan, _x()), _y(), (ValueError, RuntimeError)),
    "empty x": (np.empty((0, 3)), np.empty(0, dtype=np.int64), (ValueError, RuntimeError)),
    "no columns": (np.empty((20, 0)), _y(), (ValueError, RuntimeError)),
    "one row": (_x(1), np.array([1]), None),
    "one column": (_x(20, 1), _y(), None),
    "x one-dimensional": (_x()[:, 0], _y(), TypeError),
    "x three-dimensional": (_x().reshape(20, 3, 1), _y(), TypeError),
    "x integer": (np.arange(60).reshape(20, 3), _y(), TypeError),
    "x float32": (_x().astype(np.float32), _y(), TypeError),
    "x list": (_x().tolist(), _y(), TypeError),
    "too few labels": (_x(), _y(19), (ValueError, RuntimeError)),
    "too many labels": (_x(), _y(21), (ValueError, RuntimeError)),
    "negative label": (_x(), np.where(_y() == 1, -1, 0), ValueError),
    "label at the bound": (_x(2), np.array([0, 65535]), None),
    "label past the bound": (_x(2), np.array([0, 65536]), ValueError),
    "label 10**18": (_x(2), np.array([0, 10**18]), ValueError),
    "infinite target": (_x(), np.where(_y() == 1, np.inf, 0.0), ValueError),
    "nan target": (_x(), np.where(_y() == 1, np.nan, 0.0), ValueError),
    "huge values in x": (np.clip(_x(), -1.0, 1.0) * 1.7e308, _y(), None),
    "infinities in x": (np.where(np.eye(20, 3) == 1, np.inf, _x()), _y(), None),
}
LABEL_CASES = {"negative label", "label at the bound", "label past the bound", "label 10**18"}


@pytest.mark.parametrize("case", list(FIT_CASES), ids=str)
@pytest.mark.parametrize("entry", LEARNERS, ids=str)
def test_fit_on_hostile_input(entry, case):
    x, y, expected = FIT_CASES[case]
    integer_y = np.asarray(y).dtype.kind in "iub"
    if integer_y and not entry.classification:
        if case in LABEL_CASES:
            pytest.skip("regression-only learner")
        y, integer_y = np.asarray(y, dtype=float), False
    if not integer_y and not entry.regression:
        pytest.skip("classification-only learner")
    if case == "nan in x" and entry.accepts_nan:
        expected = None
    model = entry.make("classif" if integer_y else "regress")
    if expected is not None:
        with pytest.raises(expected):
            model.fit(x, y)
        return
    try:
        model.fit(x, y)
    except ValueError:
        # a learner may refuse data it cannot use, as long as it says so
        return
    except RuntimeError as e:
        # a closed-form solver may find nothing to solve on (one row, overflowing values)
        assert str(e).startswith("numerical error: "), str(e)
        return
    pred = model.predict(x)
    assert pred.shape == (x.shape[0],)
    if entry.finite_on_huge_input or case not in ("huge values in x", "infinities in x"):
        assert np.all(np.isfinite(pred))
    if integer_y:
        assert set(np.unique(pred)) <= set(np.unique(y).astype(float))


@pytest.mark.parametrize("entry", LEARNERS, ids=str)
@pytest.mark.parametrize("y, got", [
    (np.array(["a", "b"] * 10), "got an array of dtype <U1"),
    (np.zeros((20, 1)), "got an array of shape (20, 1)"),
    (np.arange(20).reshape(20, 1), "got an array of shape (20, 1)"),
    ([[0.0]] * 20, "sequence item 0: expected a number, got list"),
    ("ab" * 10, "expected a sequence of numbers, got str"),
], ids=["strings", "float column", "integer column", "nested list", "text"])
def test_fit_names_y_and_says_what_it_expects(entry, y, got):
    if entry.non_integer_y_refusal and np.asarray(y).dtype.kind not in "biu":
        with pytest.raises(ValueError, match=re.escape(entry.non_integer_y_refusal)):
            entry.make().fit(_x(), y)
        return
    with pytest.raises(TypeError) as info:
        entry.make().fit(_x(), y)
    message = str(info.value)
    if entry.y_as_reals:
        assert message.startswith("argument 'y': "), message
        return
    assert message.startswith("argument 'y': expected one dimension of integers or booleans (classification) "
                              "or of floats (regression)"), message
    assert got in message


@pytest.mark.parametrize("entry", LEARNERS, ids=str)
def test_memory_layouts_give_the_same_predictions(entry):
    task, x, y = first_task(entry)
    model = fit(entry.make(task, y=y), x, y)
    expected = model.predict(np.ascontiguousarray(x))
    wide = np.zeros((x.shape[0], x.shape[1] * 2))
    wide[:, ::2] = x
    for view in (np.asfortranarray(x), wide[:, ::2], x[::-1][::-1]):
        np.testing.assert_array_equal(model.predict(view), expected)
    assert fit(entry.make(task, y=y), np.asfortranarray(x), y).predict(x).tolist() == expected.tolist()


def test_large_matrices_arrive_unchanged_in_every_layout():
    # Large enough that the copy's pages are faulted in by the pool before the values are written.
    import torvo

    rng = np.random.default_rng(3)
    x = rng.normal(size=(300_000, 8))
    model = torvo.LinearRegression()
    model.fit(x, x @ np.arange(1.0, 9.0))
    expected = model.predict(x)
    unaligned = np.ndarray(x.shape, np.float64, buffer=np.zeros(x.nbytes + 1, np.uint8), offset=1)
    unaligned[...] = x
    wide = np.zeros((x.shape[0], x.shape[1] * 2))
    wide[:, 1::2] = x
    for view in (np.asfortranarray(x), wide[:, 1::2], unaligned):
        np.testing.assert_array_equal(model.predict(view), expected)


@pytest.mark.parametrize("entry", LEARNERS, ids=str)
def test_predict_refuses_bad_matrices(entry):
    task, x, y = first_task(entry)
    model = fit(entry.make(task, y=y), x, y)
    with pytest.raises(ValueError, match="dimension mismatch"):
        model.predict(x[:, :3].copy())
    for bad in (x[:, 0], x.astype(np.float32), x.tolist(), None):
        with pytest.raises(TypeError, match="argument 'x'"):
            model.predict(bad)
    assert model.predict(np.empty((0, x.shape[1]))).shape == (0,)
    if entry.has_proba:  # one column per class, with rows or without
        assert model.predict_proba(np.empty((0, x.shape[1]))).shape == (0, model.predict_proba(x[:1]).shape[1])


PROBA_CASES = [(entry, binary) for entry in LEARNERS if entry.has_proba and entry.classification
               for binary in ((True,) if entry.binary_only else (True, False))]


@pytest.mark.parametrize("entry, binary", PROBA_CASES,
                         ids=[f"{e}-{'binary' if b else 'three'}" for e, b in PROBA_CASES])
def test_predict_proba_on_no_rows_has_a_column_per_class(entry, binary):
    x, y = classification_data(binary=binary)
    classes = int(y.max()) + 1
    assert classes == (2 if binary else 3)
    model = fit(entry.make("classif", y=y), x, y)
    assert model.predict_proba(x[:4]).shape == (4, classes)
    empty = model.predict_proba(np.empty((0, x.shape[1])))
    assert empty.shape == (0, classes) and empty.dtype == np.float64


@pytest.mark.parametrize("entry", LEARNERS, ids=str)
@pytest.mark.parametrize("name,value,error", [
    ("max_depth", -1, OverflowError),
    ("max_depth", 2**64, OverflowError),
    ("max_depth", 1.5, TypeError),
    ("seed", -1, OverflowError),
    ("n_estimators", -1, OverflowError),
    ("n_estimators", "3", TypeError),
])
def test_bad_parameters_are_refused_at_construction(entry, name, value, error):
    if name not in entry.kwargs:
        pytest.skip(f"{entry.name} has no {name}")
    with pytest.raises(error):
        entry.make(**{name: value})


@pytest.mark.parametrize("entry", LEARNERS, ids=str)
def test_extreme_but_valid_parameters_work(entry):
    task, x, y = first_task(entry, 60)
    extremes = {"max_depth": 2**64 - 1, "seed": 2**64 - 1}
    model = entry.make(task, y=y, **{k: v for k, v in extremes.items() if k in entry.kwargs})
    assert fit(model, x, y).predict(x).shape == (60,)


# --- one object, several Python threads ----------------------------------------------------------

@pytest.mark.parametrize("entry", LEARNERS, ids=str)
def test_concurrent_predictions_match_one_thread(entry):
    task, x, y = first_task(entry, 2000)
    model = fit(entry.make(task, y=y), x, y)
    expected = model.predict(x)
    results, errors = [], []

    def worker():
        try:
            for _ in range(5):
                results.append(model.predict(x))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for r in results:
        np.testing.assert_array_equal(r, expected)


@pytest.mark.parametrize("entry", LEARNERS, ids=str)
def test_fit_racing_predict_fails_cleanly(entry):
    task, x, y = first_task(entry, 3000)
    model = fit(entry.make(task, y=y), x, y)
    unexpected = []
    stop = threading.Event()

    def fitter():
        for _ in range(5):
            try:
                model.fit(x, y)
            except RuntimeError as e:
                if str(e) not in ("Already borrowed", "Already mutably borrowed"):
                    unexpected.append(e)
        stop.set()

    def predictor():
        while not stop.is_set():
            try:
                model.predict(x)
            except RuntimeError as e:
                if str(e) not in ("Already borrowed", "Already mutably borrowed"):
                    unexpected.append(e)

    threads = [threading.Thread(target=fitter)] + [threading.Thread(target=predictor) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not unexpected
    assert model.predict(x).shape == (3000,)
