"""The linear regressors against scikit-learn on the same data in one run.

Prints one RESULT line per workload: LinearRegression and Ridge fitting 1,000,000 x 50 and
200,000 x 20 (ours: normal equations; scikit-learn: LinearRegression's least-squares solver and
Ridge(solver="cholesky")) and predicting 1,000,000 rows; Lasso and ElasticNet in a
cross-validation-like loop of 100 fits on 1,000 x 5, and one fit on 20,000 x 50 with about 20% of
the coefficients kept. The score columns hold the largest relative coefficient difference against
the peer (least squares), or the largest absolute prediction difference (prediction, descent).
Peak memory of the process is printed at the end.

    python bench/bench_linear.py           # full sizes
    python bench/bench_linear.py --quick   # a fiftieth of the rows, one repeat
"""

from __future__ import annotations

import argparse
import math
import resource
import time

import numpy as np


def make_data(n_rows: int, n_cols: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, n_cols))
    coef = rng.normal(size=n_cols)
    y = x @ coef + 0.5 + rng.normal(size=n_rows)
    return np.ascontiguousarray(x), y


def best_of(repeats: int, fn):
    best, out = math.inf, None
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def our_coefficients(model, p: int):
    probe = np.vstack([np.zeros((1, p)), np.eye(p)])
    out = model.predict(probe)
    return np.append(out[1:] - out[0], out[0])


def fit_workload(name: str, ours_cls, peer, x, y, repeats: int):
    ours = ours_cls()
    t_ours, _ = best_of(repeats, lambda: ours.fit(x, y))
    t_peer, _ = best_of(repeats, lambda: peer.fit(x, y))
    mine = our_coefficients(ours, x.shape[1])
    theirs = np.append(peer.coef_, peer.intercept_)
    rel = float(np.max(np.abs(mine - theirs) / np.maximum(np.abs(theirs), 1e-300)))
    print(f"RESULT workload={name} ours_s={t_ours:.4f} peer_s={t_peer:.4f} ratio={t_ours / t_peer:.3f} "
          f"ours_score={rel:.2e} peer_score=0", flush=True)
    return ours


def descent_workloads(quick: bool):
    import torvo
    from sklearn.linear_model import ElasticNet, Lasso

    pairs = {
        "lasso": (lambda: torvo.Lasso(0.1), lambda: Lasso(alpha=0.1, tol=1e-6, max_iter=1000)),
        "elastic_net": (lambda: torvo.ElasticNet(0.1, 0.5),
                        lambda: ElasticNet(alpha=0.1, l1_ratio=0.5, tol=1e-6, max_iter=1000)),
    }
    folds = [make_data(1000, 5, seed) for seed in range(100 if not quick else 10)]
    tries = 1 if quick else 3
    for name, (ours_make, peer_make) in pairs.items():
        def run(make):
            preds = []
            for x, y in folds:
                m = make()
                m.fit(x, y)
                preds.append(m.predict(x))
            return preds
        t_ours, ours_pred = best_of(tries, lambda: run(ours_make))
        t_peer, peer_pred = best_of(tries, lambda: run(peer_make))
        diff = max(float(np.max(np.abs(a - b))) for a, b in zip(ours_pred, peer_pred))
        print(f"RESULT workload={name}_{len(folds)}_fits_1000x5 ours_s={t_ours:.4f} peer_s={t_peer:.4f} "
              f"ratio={t_ours / t_peer:.3f} ours_score={diff:.2e} peer_score=0", flush=True)

    n = 2000 if quick else 20000
    rng = np.random.default_rng(7)
    x = rng.normal(size=(n, 50))
    coef = np.where(rng.uniform(size=50) < 0.2, rng.normal(size=50) * 3.0, 0.0)
    y = x @ coef + rng.normal(size=n)
    ours, peer = torvo.Lasso(0.05), Lasso(alpha=0.05, tol=1e-6, max_iter=1000)
    t_ours, _ = best_of(1, lambda: ours.fit(x, y))
    t_peer, _ = best_of(1, lambda: peer.fit(x, y))
    kept = int(np.count_nonzero(peer.coef_))
    diff = float(np.max(np.abs(ours.predict(x) - peer.predict(x))))
    print(f"RESULT workload=lasso_fit_{n}x50 ours_s={t_ours:.4f} peer_s={t_peer:.4f} ratio={t_ours / t_peer:.3f} "
          f"ours_score={diff:.2e} peer_score=0", flush=True)
    print(f"lasso {n}x50: peer kept {kept} of 50 coefficients in {peer.n_iter_} sweeps", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only-descent", action="store_true", help="only the Lasso and ElasticNet workloads")
    args = parser.parse_args()
    import torvo
    from sklearn.linear_model import LinearRegression, Ridge

    if args.only_descent:
        descent_workloads(args.quick)
        return
    scale = 50 if args.quick else 1
    repeats = 1 if args.quick else 3
    for n, p in ((1_000_000 // scale, 50), (200_000 // scale, 20)):
        x, y = make_data(n, p)
        fitted = fit_workload(f"linear_regression_fit_{n}x{p}", torvo.LinearRegression, LinearRegression(n_jobs=-1),
                              x, y, repeats)
        fit_workload(f"ridge_fit_{n}x{p}", lambda: torvo.Ridge(1.0), Ridge(alpha=1.0, solver="cholesky"), x, y,
                     repeats)
        if p == 50:
            peer = LinearRegression(n_jobs=-1).fit(x, y)
            t_ours, ours_pred = best_of(repeats, lambda: fitted.predict(x))
            t_peer, peer_pred = best_of(repeats, lambda: peer.predict(x))
            diff = float(np.max(np.abs(ours_pred - peer_pred)))
            print(f"RESULT workload=linear_predict_{n}x{p} ours_s={t_ours:.4f} peer_s={t_peer:.4f} "
                  f"ratio={t_ours / t_peer:.3f} ours_score={diff:.2e} peer_score=0", flush=True)
    descent_workloads(args.quick)
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"peak memory of the run: {peak_mb:.0f} MB (x of 1,000,000 x 50 is {1_000_000 * 50 * 8 / 2**20:.0f} MB)")


if __name__ == "__main__":
    main()
