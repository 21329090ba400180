"""GeoXGBoost against the loop a user would write for the same algorithm, in one run.

Peer: a global xgboost.XGBRegressor on all rows, its 5-fold out-of-fold errors (one thread each), and per training
location scipy cKDTree neighbours with adaptive bisquare weights (the location itself left out) and one
XGBRegressor(n_estimators=50, max_depth=4, learning_rate=0.3, reg_lambda=1.0, n_jobs=1) fitted with
those weights, joblib over all cores; the blend weight of each location from the two errors; then each
query row by its nearest training location's local model blended with the global one.

Workloads: GeoXGBoost(bandwidth=50, n_estimators=50, max_depth=4).fit on n=2,000, p=8, then
predict(x, coords) on 2,000 new locations (score: held-out RMSE; our peak RSS printed beside); and
select_bandwidth on n=1,000, p=8, candidates [30, 50, 100], against the same leave-one-out sweep in
Python (score: the chosen bandwidth), with our peak RSS for three and for seven candidates, each in a
fresh process (it must not grow with the candidate count).

    python bench/bench_geo.py           # full sizes
    python bench/bench_geo.py --quick   # an eighth of the rows
"""
from __future__ import annotations

import argparse
import os
import resource
import time

import numpy as np

import torvo

SETTINGS = {"n_estimators": 50, "max_depth": 4, "learning_rate": 0.3}


def make_data(n, p, seed):
    rng = np.random.default_rng(seed)
    coords = rng.uniform(0.0, 100.0, size=(n, 2))
    x = rng.normal(size=(n, p))
    # Coefficients that drift across the plane: what geographically weighted models are for.
    beta0 = 1.0 + coords[:, 0] / 50.0
    beta1 = np.sin(coords[:, 1] / 20.0)
    y = beta0 * x[:, 0] + beta1 * x[:, 1] + 0.5 * x[:, 2] * x[:, 3] + 0.2 * rng.normal(size=n)
    return x, y, coords


def rmse(a, b):
    return float(np.sqrt(np.mean((a - b) ** 2)))


def peer_fit_predict(x, y, coords, xq, cq, bandwidth):
    import xgboost
    from joblib import Parallel, delayed
    from scipy.spatial import cKDTree
    from sklearn.model_selection import KFold

    def regressor(n_jobs):
        return xgboost.XGBRegressor(**SETTINGS, reg_lambda=1.0, n_jobs=n_jobs)

    n = len(y)
    cores = os.cpu_count()
    # The global and out-of-fold models are a few percent of the work; one thread each, since
    # OpenMP's spin-waiting on a busy shared machine made an n_jobs=cores fit hundreds of times slower.
    glob = regressor(1).fit(x, y)
    oob = np.zeros(n)
    for train, test in KFold(5, shuffle=True, random_state=0).split(x):
        oob[test] = np.abs(y[test] - regressor(1).fit(x[train], y[train]).predict(x[test]))
    tree = cKDTree(coords)
    k = min(n - 1, bandwidth)
    dist, idx = tree.query(coords, k=k + 1)

    def local(i):
        h = max(dist[i, k], 1e-10)
        keep = (dist[i] < h) & (idx[i] != i)
        if keep.sum() < 3:
            return None, None
        rows = idx[i][keep]
        w = (1.0 - (dist[i][keep] / h) ** 2) ** 2
        model = regressor(1).fit(x[rows], y[rows], sample_weight=w)
        return model, float(model.predict(x[i:i + 1])[0])

    fits = Parallel(n_jobs=cores)(delayed(local)(i) for i in range(n))
    fitted = glob.predict(x)
    weights = np.empty(n)
    for i, (_, p) in enumerate(fits):
        g, l_err = oob[i], abs(y[i] - (fitted[i] if p is None else p))
        weights[i] = 1.0 if g >= l_err else max(0.0, 1.0 - (l_err - g) / max(l_err, 1e-10))
    out = glob.predict(xq)
    _, nearest = tree.query(cq, k=1)
    for r, v in enumerate(nearest):
        model = fits[v][0]
        if model is not None:
            out[r] = weights[v] * float(model.predict(xq[r:r + 1])[0]) + (1.0 - weights[v]) * out[r]
    return out


def peer_select_bandwidth(x, y, coords, candidates):
    import xgboost
    from joblib import Parallel, delayed
    from scipy.spatial import cKDTree

    n = len(y)
    tree = cKDTree(coords)

    def squared_error(i, dist, idx, k):
        h = max(dist[i, k], 1e-10)
        keep = (dist[i] < h) & (idx[i] != i)
        if keep.sum() < 3:
            return None
        rows = idx[i][keep]
        w = (1.0 - (dist[i][keep] / h) ** 2) ** 2
        model = xgboost.XGBRegressor(**SETTINGS, reg_lambda=1.0, n_jobs=1).fit(x[rows], y[rows], sample_weight=w)
        return (y[i] - float(model.predict(x[i:i + 1])[0])) ** 2

    criteria = []
    for c in candidates:
        k = min(n - 1, c)
        dist, idx = tree.query(coords, k=k + 1)
        errors = [e for e in Parallel(n_jobs=os.cpu_count())(delayed(squared_error)(i, dist, idx, k) for i in range(n))
                  if e is not None]
        criteria.append(float(np.sqrt(np.mean(errors))) if errors else float("inf"))
    return candidates[int(np.argmin(criteria))], criteria


OUR_SWEEP = """
import resource, sys, time
import numpy as np
import torvo
sys.path.insert(0, sys.argv[1])
from bench_geo import make_data, SETTINGS
n, candidates = int(sys.argv[2]), [int(c) for c in sys.argv[3].split(",")]
x, y, coords = make_data(n, 8, seed=1)
start = time.perf_counter()
result = torvo.GeoXGBoost(**SETTINGS).select_bandwidth(x, y, coords, candidates=candidates)
print(time.perf_counter() - start, result["best"], resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)
"""


def our_sweep(n, candidates):
    """(seconds, chosen bandwidth, peak RSS in MB) of select_bandwidth in a fresh process."""
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", OUR_SWEEP, os.path.dirname(os.path.abspath(__file__)), str(n),
                          ",".join(map(str, candidates))], capture_output=True, text=True, check=True).stdout.split()
    return float(out[0]), int(out[1]), float(out[2])


def report(name, ours_s, peer_s, ours_score, peer_score):
    print(f"RESULT workload={name} ours_s={ours_s:.4f} peer_s={peer_s:.4f} ratio={ours_s / peer_s:.3f} "
          f"ours_score={ours_score:.5g} peer_score={peer_score:.5g}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    n = 250 if args.quick else 2000
    x, y, coords = make_data(2 * n, 8, seed=0)
    xt, yt, ct, xq, yq, cq = x[:n], y[:n], coords[:n], x[n:], y[n:], coords[n:]

    start = time.perf_counter()
    model = torvo.GeoXGBoost(bandwidth=50, **SETTINGS)
    model.fit(xt, yt, ct)
    ours = model.predict(xq, cq)
    ours_s = time.perf_counter() - start
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0

    start = time.perf_counter()
    peer = peer_fit_predict(xt, yt, ct, xq, cq, 50)
    peer_s = time.perf_counter() - start
    report(f"geo_xgboost_fit_predict_{n}x8", ours_s, peer_s, rmse(ours, yq), rmse(peer, yq))
    print(f"ours peak RSS {peak_mb:.0f} MB; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores",
          flush=True)

    m = 200 if args.quick else 1000
    candidates = [30, 50, 100]
    ours_s, ours_best, rss3 = our_sweep(m, candidates)
    _, _, rss7 = our_sweep(m, [30, 50, 100, 150, 200, 300, 400] if m > 400 else [30, 40, 50, 60, 80, 100, 150])
    x, y, coords = make_data(m, 8, seed=1)
    start = time.perf_counter()
    peer_best, _ = peer_select_bandwidth(x, y, coords, candidates)
    peer_s = time.perf_counter() - start
    report(f"geo_select_bandwidth_{m}x8_3_candidates", ours_s, peer_s, ours_best, peer_best)
    print(f"ours peak RSS {rss3:.0f} MB with 3 candidates, {rss7:.0f} MB with 7; load average "
          f"{os.getloadavg()[0]:.1f}", flush=True)


if __name__ == "__main__":
    main()
