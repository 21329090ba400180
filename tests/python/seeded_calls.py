"""Seeded calls of module classes outside the learner catalog whose results must be the same bytes on
one core and on all (test_quality.py runs them both ways). Each entry returns plain Python values."""
import numpy as np

import torvo


def _blobs(n, p, centres, seed):
    rng = np.random.default_rng(seed)
    centre_values = rng.normal(scale=4.0, size=(centres, p))
    return centre_values[rng.integers(0, centres, size=n)] + rng.normal(size=(n, p))


def _kmeans():
    # More restarts than cores and more rows than one task assigns: both levels run in parallel.
    labels, centroids = torvo.KMeans(6, n_init=11, seed=5).fit_predict(_blobs(4000, 5, 6, seed=1))
    return labels, centroids.tolist()


def _silhouette():
    x = _blobs(1500, 4, 4, seed=2)
    labels = [(i * 7) % 5 - 1 for i in range(1500)]  # -1 is noise
    return torvo.KMeans(1).silhouette_score(x, labels)


def _isolation_forest():
    return torvo.IsolationForest(n_estimators=40, seed=9).fit_predict(_blobs(5000, 6, 3, seed=3))


_CALLS = [("KMeans.fit_predict", "KMeans", _kmeans), ("KMeans.silhouette_score", "KMeans", _silhouette),
          ("IsolationForest.fit_predict", "IsolationForest", _isolation_forest)]

SEEDED_CALLS = {name: fn for name, cls, fn in _CALLS if hasattr(torvo, cls)}
