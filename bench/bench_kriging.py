"""KrigingHybrid against the combination a user would otherwise build, in one run.

Peer: scikit-learn GradientBoostingRegressor(n_estimators=100, max_depth=3, learning_rate=0.1) on the
features, then pykrige OrdinaryKriging(variogram_model="spherical", nlags=15) of its in-sample residuals,
predicting base + execute("points", ..., n_closest_points=20, backend="loop").

Ours: KrigingHybrid("gradient_boosting", n_neighbors=20).fit(x, y, coords), then predict(x, coords).

Workloads: n=5,000 training and 5,000 query locations, p=10; fit and predict are timed separately
(score: held-out RMSE of the corrected prediction).

    python bench/bench_kriging.py           # full sizes
    python bench/bench_kriging.py --quick   # a fifth of the rows
"""
from __future__ import annotations

import argparse
import os
import time

import numpy as np

import torvo
from bench_geo import report, rmse  # the same report line and score as the other spatial benchmark


def make_data(n, p, seed):
    rng = np.random.default_rng(seed)
    coords = rng.uniform(0.0, 100.0, size=(n, 2))
    x = rng.normal(size=(n, p))
    # A smooth spatial field the features cannot explain, on top of a feature signal.
    field = np.sin(coords[:, 0] / 12.0) + np.cos(coords[:, 1] / 9.0) + 0.5 * np.sin((coords[:, 0] + coords[:, 1]) / 7.0)
    y = 2.0 * x[:, 0] - x[:, 1] + 0.5 * x[:, 2] * x[:, 3] + field + 0.2 * rng.normal(size=n)
    return x, y, coords


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    n, p = (1000 if args.quick else 5000), 10
    x, y, coords = make_data(2 * n, p, seed=0)
    xt, yt, ct, xq, yq, cq = x[:n], y[:n], coords[:n], x[n:], y[n:], coords[n:]

    start = time.perf_counter()
    model = torvo.KrigingHybrid("gradient_boosting", n_neighbors=20)
    model.fit(xt, yt, ct)
    ours_fit = time.perf_counter() - start
    start = time.perf_counter()
    ours = model.predict(xq, cq)
    ours_predict = time.perf_counter() - start

    from pykrige.ok import OrdinaryKriging
    from sklearn.ensemble import GradientBoostingRegressor

    start = time.perf_counter()
    base = GradientBoostingRegressor(n_estimators=100, max_depth=3, learning_rate=0.1).fit(xt, yt)
    residuals = yt - base.predict(xt)
    kriging = OrdinaryKriging(ct[:, 0], ct[:, 1], residuals, variogram_model="spherical", nlags=15)
    peer_fit = time.perf_counter() - start
    start = time.perf_counter()
    kriged, _ = kriging.execute("points", cq[:, 0], cq[:, 1], n_closest_points=20, backend="loop")
    peer = base.predict(xq) + np.asarray(kriged)
    peer_predict = time.perf_counter() - start

    ours_score, peer_score = rmse(ours, yq), rmse(peer, yq)
    report(f"kriging_hybrid_fit_{n}x{p}", ours_fit, peer_fit, ours_score, peer_score)
    report(f"kriging_hybrid_predict_{n}x{p}_k20", ours_predict, peer_predict, ours_score, peer_score)
    print(f"base alone: ours {rmse(model.predict(xq), yq):.5g}, peer {rmse(base.predict(xq), yq):.5g}; "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores", flush=True)


if __name__ == "__main__":
    main()
