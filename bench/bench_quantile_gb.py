"""QuantileGB against scikit-learn's GradientBoostingRegressor(loss="quantile"), with lightgbm's
quantile objective as a second reference.

Same data and settings (100 rounds, depth 3, learning rate 0.1, all rows), one run each. Prints RESULT
lines for fit and predict with the held-out pinball loss as the score (lower is better), and the fit
on one core and on all cores.

    python bench/bench_quantile_gb.py            # 200,000 x 10, 20% held out
    python bench/bench_quantile_gb.py --quick    # 5,000 x 10

The leaves hold the mean pseudo-residual, while scikit-learn re-estimates each leaf's quantile, so at
q = 0.9 our loss trails by design; at q = 0.5 the two are close.
"""
import argparse
import time

import numpy as np
from sklearn.ensemble import GradientBoostingRegressor

import torvo
from pinned_fit import print_scaling


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def pinball(y, pred, q):
    d = y - pred
    return float(np.mean(np.maximum(q * d, (q - 1.0) * d)))


def data(n):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(n, 10))
    noise = rng.normal(size=n) * (0.5 + 0.5 * np.abs(x[:, 3]))
    y = x[:, 0] + 0.5 * x[:, 1] ** 2 + np.sin(x[:, 2]) + noise
    return x, y


def report(name, ours_s, peer_s, ours_score, peer_score, peer="sklearn"):
    print(f"RESULT workload={name} ours_s={ours_s:.4f} peer_s={peer_s:.4f} ratio={ours_s / peer_s:.3f} "
          f"ours_score={ours_score:.5f} peer_score={peer_score:.5f} peer={peer}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="5,000 rows")
    args = parser.parse_args()
    n = 5_000 if args.quick else 200_000
    x, y = data(n)
    n_train = n * 4 // 5
    xt, yt, xh, yh = x[:n_train], y[:n_train], x[n_train:], y[n_train:]
    for q in (0.5, 0.9):
        settings = {"quantile": q, "n_estimators": 100, "learning_rate": 0.1, "max_depth": 3}
        ours = torvo.QuantileGB(**settings)
        peer = GradientBoostingRegressor(loss="quantile", alpha=q, n_estimators=100, max_depth=3, learning_rate=0.1,
                                         subsample=1.0, random_state=0)
        ours_fit, _ = timed(lambda: ours.fit(xt, yt))
        peer_fit, _ = timed(lambda: peer.fit(xt, yt))
        ours_pred_s, ours_pred = timed(lambda: ours.predict(xh))
        peer_pred_s, peer_pred = timed(lambda: peer.predict(xh))
        ours_loss, peer_loss = pinball(yh, ours_pred, q), pinball(yh, peer_pred, q)
        report(f"q{q}_fit", ours_fit, peer_fit, ours_loss, peer_loss)
        report(f"q{q}_predict", ours_pred_s, peer_pred_s, ours_loss, peer_loss)
        try:
            import lightgbm
        except ImportError:
            lightgbm = None
        if lightgbm is not None:
            lgb = lightgbm.LGBMRegressor(objective="quantile", alpha=q, n_estimators=100, learning_rate=0.1,
                                         max_depth=3, num_leaves=8, n_jobs=1, verbose=-1)
            lgb_fit, _ = timed(lambda: lgb.fit(xt, yt))
            lgb_pred_s, lgb_pred = timed(lambda: lgb.predict(xh))
            lgb_loss = pinball(yh, lgb_pred, q)
            report(f"q{q}_fit", ours_fit, lgb_fit, ours_loss, lgb_loss, peer="lightgbm_1thread")
            report(f"q{q}_predict", ours_pred_s, lgb_pred_s, ours_loss, lgb_loss, peer="lightgbm_1thread")
        print_scaling(f"q{q}_fit", "QuantileGB", settings, xt, yt)


if __name__ == "__main__":
    main()
