"""KMeans (k-means++ seeding, Lloyd iterations, empty-cluster repair, restarts), the silhouette score
and DBSCAN, checked against plain-Python transcriptions of their definitions and worked examples."""
import inspect
import math

import numpy as np
import pytest

import reference_cluster as ref
from torvo import DBSCAN, KMeans


def blobs(n, p, centres, seed, spread=0.3):
    rng = np.random.default_rng(seed)
    c = rng.normal(scale=5.0, size=(centres, p))
    return c[rng.integers(0, centres, size=n)] + rng.normal(scale=spread, size=(n, p))


# --- k-means -----------------------------------------------------------------------------------

def test_four_point_example():
    x = np.array([[0.0, 0.0], [0.0, 1.0], [10.0, 10.0], [10.0, 11.0]])
    labels, centroids = KMeans(2).fit_predict(x)
    assert labels[0] == labels[1] != labels[2] == labels[3]
    assert sorted(map(tuple, centroids.tolist())) == [(0.0, 0.5), (10.0, 10.5)]
    assert isinstance(labels, list) and all(type(v) is int for v in labels)
    assert centroids.dtype == np.float64 and centroids.shape == (2, 2)


def test_one_cluster_is_the_column_mean():
    x = blobs(57, 3, 2, seed=1)
    labels, centroids = KMeans(1, n_init=3).fit_predict(x)
    assert labels == [0] * 57
    sums = [0.0] * 3
    for row in x.tolist():
        sums = [s + v for s, v in zip(sums, row)]
    assert centroids.tolist() == [[s / 57 for s in sums]]


def test_no_iteration_keeps_the_seed_rows():
    x = blobs(40, 2, 3, seed=2)
    labels, centroids = KMeans(4, max_iter=0, n_init=1, seed=9).fit_predict(x)
    assert labels == [0] * 40
    rows = set(map(tuple, x.tolist()))
    assert all(tuple(c) in rows for c in centroids.tolist())
    assert centroids.tolist() == ref.kmeans(x.tolist(), 4, max_iter=0, n_init=1, seed=9)[1]


def test_as_many_clusters_as_distinct_rows_gives_zero_inertia():
    x = np.random.default_rng(3).normal(size=(12, 2))
    labels, centroids = KMeans(12).fit_predict(x)
    assert sorted(labels) == list(range(12))
    np.testing.assert_array_equal(centroids[labels], x)


def test_zero_restarts_act_as_one():
    x = blobs(60, 3, 4, seed=4)
    a = KMeans(4, n_init=0, seed=5).fit_predict(x)
    b = KMeans(4, n_init=1, seed=5).fit_predict(x)
    assert a[0] == b[0] and a[1].tolist() == b[1].tolist()


KMEANS_CASES = {
    "blobs": (blobs(50, 3, 4, seed=6), dict(k=4, n_init=4, seed=11)),
    "overlapping": (np.random.default_rng(7).normal(size=(45, 2)), dict(k=5, n_init=3, seed=2**64 - 2)),
    "duplicates, zero weights": (np.array([[0.0], [0.0], [5.0], [5.0], [5.0]]), dict(k=3, n_init=5, seed=1)),
    "all rows identical": (np.ones((6, 2)), dict(k=3, n_init=2, max_iter=7, seed=3)),
    "no iteration": (blobs(30, 2, 3, seed=8), dict(k=3, max_iter=0, n_init=3, seed=4)),
    "one iteration": (blobs(30, 2, 3, seed=9), dict(k=6, max_iter=1, n_init=2, seed=4)),
    "empty clusters repaired": (np.vstack([np.zeros((10, 2)), [[100.0, 100.0]], [[-50.0, 0.0]]]),
                                dict(k=5, n_init=3, seed=0)),
    "nan row": (np.vstack([blobs(20, 2, 2, seed=10), [[np.nan, 1.0]]]), dict(k=2, n_init=2, seed=5)),
    "no columns": (np.empty((5, 0)), dict(k=2, n_init=2, seed=5)),
}


@pytest.mark.parametrize("case", list(KMEANS_CASES), ids=str)
def test_kmeans_matches_the_reference(case):
    x, kwargs = KMEANS_CASES[case]
    labels, centroids = KMeans(**kwargs).fit_predict(x)
    ref_labels, ref_centroids = ref.kmeans(x.tolist(), **kwargs)
    assert labels == ref_labels
    np.testing.assert_array_equal(centroids, np.array(ref_centroids).reshape(centroids.shape))


def test_kmeans_refusals():
    with pytest.raises(ValueError, match="^k must be at least 1$"):
        KMeans(0)
    with pytest.raises(ValueError, match=r"^invalid parameter: k=5 > n_samples=3$"):
        KMeans(5).fit_predict(np.zeros((3, 2)))
    with pytest.raises(ValueError, match=r"^invalid parameter: k=1 > n_samples=0$"):
        KMeans(1).fit_predict(np.zeros((0, 2)))
    for name, value, error in [("k", -1, OverflowError), ("max_iter", 2**64, OverflowError),
                               ("n_init", 1.5, TypeError), ("seed", "1", TypeError)]:
        with pytest.raises(error, match=name if error is TypeError else None):
            KMeans(**{"k": 2, name: value})
    with pytest.raises(TypeError, match="argument 'x'"):
        KMeans(2).fit_predict(np.zeros((4, 2), dtype=np.float32))
    with pytest.raises(TypeError):
        KMeans()


def test_settings_at_their_bounds_run():
    x = blobs(30, 2, 2, seed=12)
    labels, _ = KMeans(2, max_iter=2**64 - 1, n_init=2, seed=2**64 - 1).fit_predict(x)
    assert len(labels) == 30


# --- silhouette --------------------------------------------------------------------------------

def test_silhouette_of_two_tight_pairs():
    x = np.array([[0.0], [1.0], [10.0], [11.0]])
    expected = (0.0 + 9.5 / 10.5 + 8.5 / 9.5 + 8.5 / 9.5 + 9.5 / 10.5) / 4
    assert KMeans(2).silhouette_score(x, [0, 0, 1, 1]) == expected


@pytest.mark.parametrize("labels", [[0, 0, 0, 0], [-1, -1, -1, -1], [3, 3, 3, 3], [3, -1, 3, -2]])
def test_silhouette_without_two_clusters_is_zero(labels):
    assert KMeans(1).silhouette_score(np.array([[0.0], [1.0], [10.0], [11.0]]), labels) == 0.0


def test_noise_is_left_out_of_the_silhouette():
    x = np.array([[0.0], [1.0], [10.0], [11.0]])
    with_noise = np.array([[0.0], [500.0], [1.0], [10.0], [-300.0], [11.0]])
    assert (KMeans(1).silhouette_score(with_noise, [0, -1, 0, 1, -7, 1])
            == KMeans(1).silhouette_score(x, [0, 0, 1, 1]))


def test_a_singleton_counts_with_zero():
    x = np.array([[0.0], [1.0], [10.0]])
    # rows 0 and 1: a = 1, b = 10 and 9; row 2 counts with 0
    assert KMeans(1).silhouette_score(x, [0, 0, 5]) == (0.0 + 9.0 / 10.0 + 8.0 / 9.0) / 3


SILHOUETTE_CASES = {
    "kmeans labels": lambda x: KMeans(3, n_init=2).fit_predict(x)[0],
    "with noise": lambda x: [(-1 if i % 7 == 0 else i % 4) for i in range(len(x))],
    "large label values": lambda x: [(2**31 - 1 if i % 3 else -(2**31)) if i % 5 else 17 for i in range(len(x))],
    "singletons": lambda x: list(range(len(x) - 2)) + [0, 0],
}


@pytest.mark.parametrize("case", list(SILHOUETTE_CASES), ids=str)
def test_silhouette_matches_the_reference(case):
    x = blobs(37, 3, 3, seed=13)
    x[5, 1] = np.nan
    labels = SILHOUETTE_CASES[case](x)
    got = KMeans(1).silhouette_score(x, np.array(labels))
    want = ref.silhouette(x.tolist(), labels)
    assert got == want or (math.isnan(got) and math.isnan(want))


def test_silhouette_agrees_with_scikit_learn():
    metrics = pytest.importorskip("sklearn.metrics")
    x = blobs(300, 4, 3, seed=14, spread=2.0)
    labels, _ = KMeans(3).fit_predict(x)
    assert KMeans(3).silhouette_score(x, labels) == pytest.approx(metrics.silhouette_score(x, labels), abs=1e-12)


def test_silhouette_refusals():
    x = np.zeros((3, 2))
    message = "^labels has 2 entries but x has 3 rows -- pass the labels fit_predict returned for this same x$"
    with pytest.raises(ValueError, match=message):
        KMeans(1).silhouette_score(x, [0, 1])
    with pytest.raises(OverflowError):
        KMeans(1).silhouette_score(x, [0, 1, 2**31])
    with pytest.raises(OverflowError):
        KMeans(1).silhouette_score(x, np.array([0, 1, -(2**31) - 1]))
    for bad in ([0.5, 1, 2], "abc", None, np.array([0.0, 1.0, 1.0])):
        with pytest.raises(TypeError, match="argument 'labels'"):
            KMeans(1).silhouette_score(x, bad)


def test_fit_predict_labels_pass_back_unchanged():
    x = blobs(80, 2, 3, seed=15)
    km = KMeans(3)
    labels, _ = km.fit_predict(x)
    assert km.silhouette_score(x, labels) > 0.5
    assert km.silhouette_score(x, np.array(labels, dtype=np.uint8)) == km.silhouette_score(x, labels)


# --- DBSCAN ------------------------------------------------------------------------------------

def column(values):
    return np.array(values, dtype=float).reshape(-1, 1)


DBSCAN_EXAMPLES = [
    ("two clusters and noise", column([0, 0.1, 0.2, 5, 5.1, 9]), 0.15, 2, [0, 0, 0, 1, 1, -1]),
    ("started from the core point", column([0, 1, 2]), 1.0, 3, [0, 0, 0]),
    ("min_pts 1", column([0, 1, 5, 5.5]), 0.6, 1, [0, 1, 2, 2]),
    ("min_pts 0", column([0, 1, 5, 5.5]), 0.6, 0, [0, 1, 2, 2]),
    ("eps exactly at a distance", np.array([[0.0, 0.0], [3.0, 4.0]]), 5.0, 2, [0, 0]),
    ("eps just below a distance", np.array([[0.0, 0.0], [3.0, 4.0]]), np.nextafter(5.0, 0), 2, [-1, -1]),
    ("negative eps", column([0, 0, 0]), -1.0, 1, [-1, -1, -1]),
    ("negative eps, min_pts 0", column([0, 0, 0]), -1.0, 0, [0, 1, 2]),
    ("nan eps", column([0, 0, 0]), float("nan"), 1, [-1, -1, -1]),
    ("nan eps, min_pts 0", column([0, 0, 0]), float("nan"), 0, [0, 1, 2]),
    ("a nan row", np.array([[0.0, 0.0], [np.nan, 0.0], [0.0, 0.1]]), 1.0, 1, [0, -1, 0]),
    ("eps 0 joins duplicates", column([1, 2, 1, 1]), 0.0, 3, [0, -1, 0, 0]),
    ("no rows", np.empty((0, 2)), 1.0, 5, []),
    ("no columns, enough rows", np.empty((4, 0)), 0.0, 4, [0, 0, 0, 0]),
    ("no columns, too few rows", np.empty((3, 0)), 0.0, 4, [-1, -1, -1]),
    ("border point keeps the first cluster", column([2, 0, 0.5, 1, 3, 3.5, 4]), 1.0, 4, [0, 0, 0, 0, 1, 1, 1]),
    # every distance but a NaN one qualifies: the infinite row is not its own neighbour, yet has three
    ("infinite eps", np.array([[0.0], [1e300], [-1e300], [np.inf]]), float("inf"), 3, [0, 0, 0, 0]),
    ("infinite eps, nan row", np.array([[0.0], [np.nan], [1.0]]), float("inf"), 1, [0, -1, 0]),
]


@pytest.mark.parametrize("name,x,eps,min_pts,expected", DBSCAN_EXAMPLES, ids=[c[0] for c in DBSCAN_EXAMPLES])
def test_dbscan_examples(name, x, eps, min_pts, expected):
    assert DBSCAN(eps, min_pts).fit_predict(x) == expected
    assert ref.dbscan(x.tolist(), eps, min_pts) == expected


def lattice(n, p, seed):
    """Integer points with duplicates, so many distances are exactly 1, 2, 5, ..."""
    return np.random.default_rng(seed).integers(0, 6, size=(n, p)).astype(float)


@pytest.mark.parametrize("p", [1, 2, 3, 4, 5])
def test_dbscan_matches_the_reference_search(p):
    rng = np.random.default_rng(p)
    data = {"lattice": lattice(60, p, p), "normal": rng.normal(size=(60, p)),
            "scaled": rng.normal(size=(60, p)) * 1e-9 + 1e6}
    for name, x in data.items():
        spread = float(np.ptp(x)) or 1.0
        for eps in (0.0, 1.0, 2.0, 0.3 * spread, spread):
            for min_pts in (0, 2, 4):
                expected = ref.dbscan(x.tolist(), eps, min_pts)
                assert DBSCAN(eps, min_pts).fit_predict(x) == expected, (name, eps, min_pts)


def test_dbscan_settings():
    with pytest.raises(TypeError):
        DBSCAN()
    with pytest.raises(OverflowError):
        DBSCAN(1.0, -1)
    with pytest.raises(TypeError, match="argument 'eps'"):
        DBSCAN("1")
    with pytest.raises(TypeError, match="argument 'x'"):
        DBSCAN(1.0).fit_predict([[0.0]])
    assert DBSCAN(1.0, 2**64 - 1).fit_predict(np.zeros((3, 1))) == [-1, -1, -1]


# --- signatures --------------------------------------------------------------------------------

def test_text_signatures_and_docstrings():
    assert KMeans.__text_signature__ == "(k, max_iter=300, n_init=10, seed=42)"
    assert DBSCAN.__text_signature__ == "(eps, min_pts=5)"
    assert KMeans.__doc__ is None and DBSCAN.__doc__ is None
    assert str(inspect.signature(KMeans(2).fit_predict)) == "(x)"
    assert KMeans.fit_predict.__text_signature__ == "($self, x)"
    assert KMeans.silhouette_score.__text_signature__ == "($self, x, labels)"
    assert DBSCAN.fit_predict.__text_signature__ == "($self, x)"
    assert KMeans.fit_predict.__doc__ == (
        "Fit and return `(labels, centroids)`. `labels[i]` is the cluster\n"
        "index for sample `i`; `centroids` is `(n_clusters, n_features)`.")
    assert KMeans.silhouette_score.__doc__ == (
        "Silhouette score of a clustering (range [-1, 1], higher is better).\n"
        "`labels` is a previous `fit_predict` result's first element.")
    assert DBSCAN.fit_predict.__doc__ == "Fit and return cluster labels (`-1` = noise)."
