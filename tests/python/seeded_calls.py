"""Seeded calls of module classes outside the learner catalog whose results must be the same bytes on
one core and on all (test_quality.py runs them both ways). Each entry returns plain Python values."""
import os
import tempfile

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


def _smote_balance():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(3000, 6))
    y = (rng.random(3000) < 0.2).astype(np.int64) + (rng.random(3000) < 0.05)
    xb, yb = torvo.Smote(k_neighbors=5, seed=3).balance(x, y)
    deep, _ = torvo.Smote(k_neighbors=40, seed=4).balance(x, y)  # rankings deeper than the insertion limit
    return xb.tolist(), yb, deep.tolist()


def _spatial_smote_balance():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(3000, 6))
    y = (rng.random(3000) < 0.2).astype(np.int64) + (rng.random(3000) < 0.05)
    coords = rng.uniform(0.0, 10.0, size=(3000, 2))
    xb, yb, cb = torvo.SpatialSmote(k_neighbors=5, seed=3, max_spatial_distance=1.5).balance(x, y, coords)
    deep, _, _ = torvo.SpatialSmote(k_neighbors=40, seed=4, max_spatial_distance=4.0).balance(x, y, coords)
    return xb.tolist(), yb, cb.tolist(), deep.tolist()


def _filter_relief():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(400, 6))
    x[7, 2] = np.nan
    y = (x[:, 0] + rng.normal(size=400) > 0).astype(float)
    clean = torvo.filter_relief(x[:, [0, 1, 3]], y, [], k=10)
    with_nan = torvo.filter_relief(x, y, [], k=10)
    return clean, with_nan


def _catboost_categorical():
    # Enough rows and categorical columns that encoding, binning and growth run in parallel.
    rng = np.random.default_rng(2)
    cats = rng.integers(0, 300, size=(6000, 3)).astype(float)
    x = np.column_stack([rng.normal(size=(6000, 4)), cats])
    x[::17, 5] = np.nan
    y = x[:, 0] + (cats[:, 0] % 7) - (cats[:, 1] % 3)
    m = torvo.CatBoost(n_estimators=8, depth=5, seed=11)
    m.fit(x, y, cat_features=[4, 5, 6], eval_set=(x[:500], y[:500]))
    c = torvo.CatBoost(n_estimators=4, depth=4, seed=12)
    c.fit(x, (cats[:, 0] % 3).astype(np.int64), cat_features=[4, 5, 6])
    return m.predict(x).tolist(), c.predict_proba(x).tolist()


def _adaptive_forest_drift():
    # A flipped concept: members drift, grow background trees and get replaced while training in parallel.
    rng = np.random.default_rng(4)
    y = rng.integers(0, 2, 6000)
    signal = np.where(np.arange(6000) < 3000, y, 1 - y).astype(float)
    x = signal[:, None] + rng.normal(size=(6000, 5)) * 0.6
    m = torvo.AdaptiveRandomForest(n_trees=12, grace_period=30, seed=5)
    m.fit(x, y)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "arf.json")
        m.save(path)
        with open(path) as f:
            return f.read(), m.predict_proba(x[:500]).tolist()


def _oblique_tree_large():
    # Nodes of this many rows evaluate their projections in parallel; the forest grows trees in parallel.
    rng = np.random.default_rng(6)
    x = rng.normal(size=(6000, 9))
    y = (x[:, :4].sum(axis=1) > 0).astype(np.int64)
    tree = torvo.ObliqueTree(max_depth=8, seed=4)
    tree.fit(x, x[:, 0] - x[:, 5])
    forest = torvo.ObliqueForest(n_estimators=9, max_depth=5, seed=2)
    forest.fit(x, y)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "oblique.json")
        tree.save(path)
        with open(path) as f:
            tree_text = f.read()
        forest.save(path)
        with open(path) as f:
            return tree_text, f.read(), forest.predict_proba(x[:500]).tolist()


def _geo_xgboost():
    # Local fits and out-of-fold folds run in parallel; the global model's rows pass the histogram threshold.
    rng = np.random.default_rng(8)
    coords = rng.uniform(0.0, 10.0, size=(400, 2))
    x = rng.normal(size=(400, 4))
    y = x[:, 0] * coords[:, 0] - x[:, 1] + 0.1 * rng.normal(size=400)
    m = torvo.GeoXGBoost(bandwidth=35, n_estimators=10, max_depth=3, seed=6)
    m.fit(x, y, coords)
    query = rng.uniform(0.0, 10.0, size=(300, 2))
    sweep = m.select_bandwidth(x[:150], y[:150], coords[:150], candidates=[30, 60])
    return (m.predict(x).tolist(), m.predict(x[:300], query).tolist(), m.feature_importances_,
            m.local_feature_importances()["importances"], sweep)


def _auto_tuner_random():
    # More configurations than cores: trials run in parallel, each training its forest in parallel too.
    rng = np.random.default_rng(8)
    x = rng.normal(size=(400, 5))
    y = x[:, 0] * 2.0 - x[:, 1] ** 2 + 0.1 * rng.normal(size=400)
    tuner = torvo.AutoTuner("rf", {"n_estimators": (2, 9), "max_depth": (2, 8)}, n_iter=12, cv=3, seed=6)
    tuner.fit(x, y)
    return sorted(tuner.best_params_.items()), tuner.best_score_, tuner.predict(x[:100]).tolist()


def _tuning_strategies():
    # Hyperband rungs score their configurations in parallel; TPE trials train their forests in parallel.
    rng = np.random.default_rng(9)
    x = rng.normal(size=(300, 5))
    y = x[:, 0] * 2.0 - x[:, 1] ** 2 + 0.1 * rng.normal(size=300)
    space = {"n_estimators": (2, 9), "max_depth": (2, 8)}
    hb = torvo.AutoTuner("rf", space, tuner="hb", cv=9, seed=6)
    hb.fit(x, y)
    found = torvo.BayesianOptimizer(n_iter=10, n_initial=3, seed=6).optimize("rf", space, x, y, n_folds=3)
    return (sorted(hb.best_params_.items()), hb.best_score_, hb.predict(x[:100]).tolist(),
            [(sorted(p.items()), s) for p, s in found["all_results"]])


_CALLS = [("KMeans.fit_predict", "KMeans", _kmeans), ("KMeans.silhouette_score", "KMeans", _silhouette),
          ("IsolationForest.fit_predict", "IsolationForest", _isolation_forest),
          ("Smote.balance", "Smote", _smote_balance), ("filter_relief", "filter_relief", _filter_relief),
          ("CatBoost.categorical", "CatBoost", _catboost_categorical),
          ("SpatialSmote.balance", "SpatialSmote", _spatial_smote_balance),
          ("AdaptiveRandomForest.drift", "AdaptiveRandomForest", _adaptive_forest_drift),
          ("ObliqueTree.large", "ObliqueTree", _oblique_tree_large),
          ("GeoXGBoost.fit_predict", "GeoXGBoost", _geo_xgboost),
          ("AutoTuner.random", "AutoTuner", _auto_tuner_random),
          ("BayesianOptimizer.optimize", "BayesianOptimizer", _tuning_strategies)]

SEEDED_CALLS = {name: fn for name, cls, fn in _CALLS if hasattr(torvo, cls)}
