"""KMeans, the silhouette score, DBSCAN and IsolationForest against scikit-learn on the same data in
one run.

- KMeans(8, n_init=10) against KMeans(8, n_init=10, algorithm="lloyd") on make_blobs(100_000, 20,
  centers=8); scores: inertia (lower is better).
- silhouette_score on 10,000 x 10 against sklearn.metrics.silhouette_score; scores: the values.
- DBSCAN(eps, 5) on 20,000 x 2 against sklearn's DBSCAN with a k-d tree; scores: 1 when the partition
  equals the peer's up to label names. A second row times our brute-force search (the definition's
  own cost), peer again the k-d tree; its score is 1 when its labels equal the indexed search's.
- IsolationForest() (fit and score) against IsolationForest(n_estimators=100, n_jobs=-1) (fit, then
  score_samples) on 100,000 x 10 (and 1,000,000 x 10 without --quick) with 1% planted outliers;
  scores: ROC AUC of the outliers.

Usage: python bench/bench_cluster.py [--quick]
"""
import argparse

import numpy as np
from sklearn.cluster import DBSCAN as PeerDBSCAN
from sklearn.cluster import KMeans as PeerKMeans
from sklearn.datasets import make_blobs
from sklearn.ensemble import IsolationForest as PeerIsolationForest
from sklearn.metrics import roc_auc_score
from sklearn.metrics import silhouette_score as peer_silhouette

import torvo
from best_of import timed


def report(workload, ours_s, peer_s, ours_score, peer_score):
    print(f"RESULT workload={workload} ours_s={ours_s:.4f} peer_s={peer_s:.4f} ratio={ours_s / peer_s:.3f} "
          f"ours_score={ours_score:.6g} peer_score={peer_score:.6g}", flush=True)


def inertia(x, labels, centroids):
    return float(((x - centroids[labels]) ** 2).sum())


def bench_kmeans(n, repeats):
    x, _ = make_blobs(n, 20, centers=8, random_state=0)
    ours_s, (labels, centroids) = timed(lambda: torvo.KMeans(8, n_init=10).fit_predict(x), repeats)
    peer = PeerKMeans(8, n_init=10, algorithm="lloyd", random_state=0)
    peer_s, _ = timed(lambda: peer.fit(x), repeats)
    report(f"kmeans_{n}x20", ours_s, peer_s, inertia(x, np.array(labels), centroids), peer.inertia_)


def bench_silhouette(n, repeats):
    x, _ = make_blobs(n, 10, centers=6, cluster_std=3.0, random_state=1)
    labels = np.array(torvo.KMeans(6, n_init=2).fit_predict(x)[0])
    ours_s, ours = timed(lambda: torvo.KMeans(6).silhouette_score(x, labels), repeats)
    peer_s, peer = timed(lambda: peer_silhouette(x, labels), repeats)
    assert abs(ours - peer) <= 1e-9, (ours, peer)
    report(f"silhouette_{n}x10", ours_s, peer_s, ours, peer)


def same_partition(a, b):
    a, b = np.asarray(a), np.asarray(b)
    if not np.array_equal(a < 0, b < 0):
        return False
    pairs = set(zip(a[a >= 0].tolist(), b[b >= 0].tolist()))
    return len(pairs) == len({p[0] for p in pairs}) == len({p[1] for p in pairs})


def bench_dbscan(n, repeats):
    x, _ = make_blobs(n, 2, centers=5, cluster_std=1.0, random_state=2)
    eps = 0.1
    ours_s, ours = timed(lambda: torvo.DBSCAN(eps, 5).fit_predict(x), repeats)
    peer = PeerDBSCAN(eps=eps, min_samples=5, algorithm="kd_tree")
    peer_s, peer_labels = timed(lambda: peer.fit_predict(x), repeats)
    same = float(same_partition(ours, peer_labels))
    report(f"dbscan_{n}x2", ours_s, peer_s, same, 1.0)
    # Two rows at -1.7e308 and 1.7e308 make the column's span overflow, so the search tests every row,
    # as the definition does; they are noise and leave the other rows' labels unchanged.
    far = np.vstack([x, [[-1.7e308, 0.0], [1.7e308, 0.0]]])
    brute_s, brute = timed(lambda: torvo.DBSCAN(eps, 5).fit_predict(far), 1)
    report(f"dbscan_{n}x2_bruteforce", brute_s, peer_s, float(brute[:n] == ours), 1.0)


def bench_isolation_forest(n, repeats):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(n, 10))
    outliers = rng.choice(n, size=n // 100, replace=False)
    x[outliers] = rng.uniform(-6.0, 6.0, size=(len(outliers), 10))
    truth = np.zeros(n, dtype=int)
    truth[outliers] = 1
    ours_s, (scores, _) = timed(lambda: torvo.IsolationForest().fit_predict(x), repeats)

    def peer_run():
        peer = PeerIsolationForest(n_estimators=100, n_jobs=-1, random_state=0).fit(x)
        return peer.score_samples(x)

    peer_s, peer_scores = timed(peer_run, repeats)
    report(f"isolation_forest_{n}x10", ours_s, peer_s, roc_auc_score(truth, scores),
           roc_auc_score(truth, -peer_scores))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    repeats = 1 if args.quick else 3
    bench_kmeans(5_000 if args.quick else 100_000, repeats)
    bench_silhouette(1_000 if args.quick else 10_000, repeats)
    bench_dbscan(2_000 if args.quick else 20_000, repeats)
    bench_isolation_forest(100_000, repeats)
    if not args.quick:
        bench_isolation_forest(1_000_000, 1)


if __name__ == "__main__":
    main()
