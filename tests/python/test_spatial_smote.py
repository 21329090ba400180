"""SpatialSmote: exact against a plain-Python model of the attempts and draws, equal to Smote without a
radius, interpolated locations, and its refusals."""
import math

import numpy as np
import pytest

from reference_chacha import ReferenceStream
from torvo import Smote, SpatialSmote

NAN_TEXT = ("invalid parameter: resampling requires NaN-free features -- impute missing values before SpatialSmote "
            "(its neighbour search and interpolation cannot handle NaN)")
INF_TEXT = ("invalid parameter: resampling requires finite features: an infinite value makes the synthetic samples "
            "NaN -- replace or clip infinite values before resampling")


def reference_balance(x, y, coords, k_neighbors, seed, radius):
    """The oversampling written out plainly: candidates and distances afresh for every attempt."""
    rows = [list(map(float, r)) for r in x]
    places = [tuple(map(float, c)) for c in coords]
    labels = list(y)
    members = [[i for i, label in enumerate(labels) if label == c] for c in range(max(labels) + 1)]
    largest = max(len(m) for m in members)
    stream = ReferenceStream(seed)
    out_rows, out_labels, out_places = [list(r) for r in rows], list(labels), list(places)
    for c, mem in enumerate(members):
        n_c = len(mem)
        if n_c == 0 or n_c == largest:
            continue
        deficit, made, attempts = largest - n_c, 0, 0
        k_eff = max(min(n_c - 1, k_neighbors), 1)
        while made < deficit and attempts < 10 * deficit:
            base = mem[stream.index_in(0, n_c)]
            attempts += 1
            if n_c == 1:
                out_rows.append([v + stream.double_in(-0.01, 0.01) for v in rows[base]])
                out_places.append(places[base])
            else:
                def near(m):
                    (bx, by), (mx, my) = places[base], places[m]
                    return radius is None or math.sqrt((mx - bx) ** 2 + (my - by) ** 2) <= radius
                candidates = [m for m in mem if m != base and near(m)]
                if not candidates:
                    continue
                dist = {m: math.sqrt(sum((a - b) ** 2 for a, b in zip(rows[m], rows[base]))) for m in candidates}
                ranked = sorted(candidates, key=lambda m: dist[m])  # stable
                nb = ranked[stream.index_in(0, min(k_eff, len(candidates)))]
                u = stream.double_in(0.0, 1.0)
                out_rows.append([(v - b) * u + b for v, b in zip(rows[nb], rows[base])])
                out_places.append(tuple(u * (q - p) + p for q, p in zip(places[nb], places[base])))
            out_labels.append(c)
            made += 1
    return np.array(out_rows), out_labels, np.array(out_places)


def sample(n=80, p=3, classes=(0.6, 0.3, 0.08, 0.02), seed=0, grid=False):
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 4, size=(n, p)).astype(float) if grid else rng.normal(size=(n, p))
    y = rng.choice(len(classes), size=n, p=classes)
    y[-1] = len(classes) - 1  # the last class has at least one row
    coords = rng.uniform(0.0, 10.0, size=(n, 2))
    return x, y, coords


@pytest.mark.parametrize("case", [
    dict(k=5, seed=42, radius=None),
    dict(k=5, seed=42, radius=3.0),  # about a quarter of the class admitted
    dict(k=2, seed=7, radius=1.2),  # many bases without candidates: classes stay short
    dict(k=0, seed=3, radius=6.0),
    dict(k=40, seed=9, radius=8.0),  # deep rankings among the admitted
    dict(k=3, seed=11, radius=2.5, grid=True),  # equal feature distances: the lower row ranks first
    dict(k=5, seed=1, radius=0.0),  # only members at the very same place
    dict(k=5, seed=1, radius=-1.0),
    dict(k=5, seed=1, radius=float("nan")),
    dict(k=5, seed=1, radius=float("inf")),
], ids=str)
def test_rows_labels_and_locations_equal_the_plain_model(case):
    x, y, coords = sample(seed=case["seed"], grid=case.get("grid", False))
    if case["radius"] == 0.0:
        coords[::7] = coords[1]  # a few members share one place
    got = SpatialSmote(k_neighbors=case["k"], seed=case["seed"], max_spatial_distance=case["radius"]).balance(
        x, y, coords)
    want = reference_balance(x, y, coords, case["k"], case["seed"], case["radius"])
    assert got[1] == want[1]
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[2], want[2])


@pytest.mark.parametrize("radius", [None, float("inf"), 1e300])
def test_without_an_effective_radius_the_rows_are_smotes(radius):
    rng = np.random.default_rng(5)
    x = rng.normal(size=(3000, 5))
    y = (rng.random(3000) < 0.1).astype(np.int64) + 2 * (rng.random(3000) < 0.02)
    coords = rng.normal(size=(3000, 2))
    for k in (5, 30):  # shallow and deep neighbour rankings
        xs, ys = Smote(k_neighbors=k, seed=8).balance(x, y)
        xb, yb, cb = SpatialSmote(k_neighbors=k, seed=8, max_spatial_distance=radius).balance(x, y, coords)
        np.testing.assert_array_equal(xb, xs)
        assert yb == ys
        assert cb.shape == (len(ys), 2)


def test_synthetic_locations_interpolate_with_the_features_factor():
    # With the locations equal to the first two features, each synthetic location equals the synthetic
    # row's first two values: the same base, neighbour and factor serve both.
    x, y, _ = sample(n=300, p=4, seed=4)
    xb, yb, cb = SpatialSmote(seed=4, max_spatial_distance=1.0).balance(x, y, x[:, :2].copy())
    n = len(y)
    np.testing.assert_array_equal(cb[:n], x[:, :2])
    one_member = [c for c in set(yb) if list(y).count(c) == 1]
    synthetic = [i for i in range(n, len(yb)) if yb[i] not in one_member]
    assert synthetic
    np.testing.assert_array_equal(cb[synthetic], xb[synthetic, :2])


def test_a_radius_below_every_distance_leaves_classes_short_but_jitters_one_row_classes():
    x = np.array([[0.0, 0.0], [1.0, 1.0], [2.0, 2.0], [3.0, 3.0], [5.0, 5.0], [6.0, 6.0], [9.0, -3.0]])
    y = [0, 0, 0, 0, 1, 1, 2]
    coords = np.array([[0.0, 0.0], [10.0, 0.0], [20.0, 0.0], [30.0, 0.0], [40.0, 0.0], [50.0, 0.0], [7.0, 8.0]])
    xb, yb, cb = SpatialSmote(max_spatial_distance=5.0).balance(x, y, coords)
    assert yb == y + [2, 2, 2]
    jitter = xb[7:] - x[6]
    assert np.all(np.abs(jitter) <= 0.01) and np.any(jitter != 0.0)
    np.testing.assert_array_equal(cb[7:], np.tile([7.0, 8.0], (3, 1)))
    np.testing.assert_array_equal(xb[:7], x)


def test_refusals_and_their_texts():
    x = np.array([[0.0, 1.0], [2.0, 3.0], [4.0, 5.0], [1.0, 1.0]])
    good = [(0, 0), (1, 1), (2, 2), (3, 3)]
    cases = [
        ((x, [0, 0, 0, 1], good[:3]), ValueError, "coords length (3) must match number of samples (4)"),
        ((np.where(x == 5.0, np.nan, x), [0, 0, 0, 1], good), ValueError, NAN_TEXT),
        ((np.where(x == 5.0, np.inf, x), [0, 0, 0, 1], good), ValueError, INF_TEXT),
        ((np.where(x == 5.0, np.inf, np.where(x == 3.0, np.nan, x)), [0, 0, 0, 1], good), ValueError, NAN_TEXT),
        ((x, [0, 0, 0, 1], [(0, 0), (1, np.nan), (2, 2), (3, 3)]), ValueError, "coords[1]"),
        ((x, [0, 0, 1], good), ValueError, "dimension mismatch: expected 4, got 3"),
        ((np.zeros((0, 2)), [], []), RuntimeError, "empty dataset"),
        ((x.astype(np.float32), [0, 0, 0, 1], good), TypeError, "argument 'x'"),
    ]
    for args, error, text in cases:
        with pytest.raises(error) as info:
            SpatialSmote().balance(*args)
        assert text in str(info.value)
        if text.startswith(("invalid", "coords length")):
            assert str(info.value) == text


def test_constructor_and_signatures():
    with pytest.raises(TypeError, match="max_spatial_distance"):
        SpatialSmote(max_spatial_distance="far")
    with pytest.raises(OverflowError):
        SpatialSmote(k_neighbors=-1)
    SpatialSmote(max_spatial_distance=3)  # an int radius is accepted
    assert SpatialSmote.__text_signature__ == "(k_neighbors=5, seed=42, max_spatial_distance=None)"
    assert SpatialSmote.__doc__ is None
    assert SpatialSmote.balance.__text_signature__ == "($self, x, y, coords)"
    assert SpatialSmote.balance.__doc__.splitlines() == [
        "Oversample minority classes, respecting spatial proximity. `coords`",
        "is an (N, 2) array-like of (x, y) per sample. `y` must be",
        "non-negative integer class labels. Returns `(x_balanced, y_balanced,",
        "coords_balanced)` -- `coords_balanced` includes an interpolated",
        "coordinate for each synthetic sample, since raw arrays carry no",
        "notion of spatial location on their own.",
    ]


def test_output_types_and_shapes():
    x, y, coords = sample(seed=6)
    xb, yb, cb = SpatialSmote(max_spatial_distance=4.0).balance(x, y, [tuple(c) for c in coords])
    assert xb.shape == (len(yb), x.shape[1]) and cb.shape == (len(yb), 2)
    assert xb.dtype == np.float64 and cb.dtype == np.float64
    assert isinstance(yb, list) and all(type(v) is int for v in yb)
