"""A float64 matrix argument is read where it lies when it is packed (C-contiguous, aligned) and copied
otherwise: the two give the same bits, the caller's array is never written, and reading in place
costs no copy of the array."""
import os

import numpy as np
import pytest

import torvo
from learner_catalog import available

LEARNERS = available()


def layouts(x):
    """The same values in every layout a caller may hand over, by name."""
    rows_twice = np.repeat(x, 2, axis=0)
    wide = np.zeros((x.shape[0], x.shape[1] * 2))
    wide[:, 1::2] = x
    unaligned = np.ndarray(x.shape, np.float64, buffer=np.zeros(x.nbytes + 1, np.uint8), offset=1)
    unaligned[...] = x
    read_only = x.copy()
    read_only.flags.writeable = False
    return {
        "fortran": np.asfortranarray(x),
        "every other row": rows_twice[::2],
        "every other column": wide[:, 1::2],
        "reversed rows": x[::-1].copy()[::-1],
        "unaligned": unaligned,
        "read-only": read_only,
    }


def data(entry):
    rng = np.random.default_rng(7)
    x = rng.normal(size=(240, 5))
    if entry.classification:
        y = (x[:, 0] + 0.5 * x[:, 1] - x[:, 2] * x[:, 3] > 0).astype(np.int64)
        if not entry.binary_only:
            y += x[:, 4] > 1.0
        return "classif", x, y
    return "regress", x, x[:, 0] * 2.0 - x[:, 1] ** 2


def outputs(model, entry, x):
    out = [model.predict(x)]
    if entry.has_proba:
        out.append(model.predict_proba(x))
    return out


@pytest.mark.parametrize("entry", LEARNERS, ids=str)
def test_every_layout_fits_and_predicts_the_same_bits_and_is_never_written(entry):
    task, x, y = data(entry)
    model = entry.make(task, y=y)
    model.fit(np.ascontiguousarray(x), y)
    expected = outputs(model, entry, x)
    for name, view in layouts(x).items():
        before = view.copy()
        refit = entry.make(task, y=y)
        refit.fit(view, y)
        for got, want in zip(outputs(refit, entry, x) + outputs(model, entry, view), expected * 2):
            assert got.tobytes() == want.tobytes(), name
        np.testing.assert_array_equal(view, before, err_msg=name)


def test_scaler_transforms_a_read_only_array_without_writing_it():
    x = np.random.default_rng(2).normal(size=(50, 3))
    read_only = x.copy()
    read_only.flags.writeable = False
    scaler = torvo.StandardScaler()
    expected = scaler.fit_transform(x.copy())
    np.testing.assert_array_equal(scaler.transform(read_only), expected)
    np.testing.assert_array_equal(torvo.StandardScaler().fit_transform(read_only), expected)
    np.testing.assert_array_equal(read_only, x)


def _reset_peak_rss():
    """Resets this process's peak resident size; False where the system does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def _status_bytes(key):
    """A size from /proc/self/status ("VmHWM": peak resident size, "VmRSS": current), in bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {key} in /proc/self/status")


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="needs Linux's peak-RSS reset")
@pytest.mark.parametrize("name", ["LinearRegression", "DecisionTree", "GaussianNB"])
def test_predict_on_a_packed_array_makes_no_copy_of_it(name):
    rng = np.random.default_rng(5)
    small = rng.normal(size=(500, 20))
    model = getattr(torvo, name)()
    model.fit(small, (small[:, 0] > 0).astype(np.int64) if name == "GaussianNB" else small[:, 0] - small[:, 1])
    x = rng.normal(size=(400_000, 20))  # 64 MB, resident before the call
    model.predict(x[:10])
    if not _reset_peak_rss():
        pytest.skip("the peak resident size cannot be reset here")
    before = _status_bytes("VmRSS")
    model.predict(x)
    grown = _status_bytes("VmHWM") - before
    # The predictions and per-row scratch take a few MB (more under AddressSanitizer, which keeps freed
    # blocks aside); a copy of x would take 64 MB more.
    assert grown < x.nbytes // 2, f"{name}: peak grew by {grown} bytes for a {x.nbytes}-byte array"
