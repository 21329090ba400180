"""QuantileForest against quantile-forest's RandomForestQuantileRegressor.

Same data and settings (100 trees, depth 10, at least 5 rows per leaf, every feature a candidate,
every leaf target kept), one run each. Prints RESULT lines for fit and for predicting the 0.1, 0.5
and 0.9 quantiles, with the held-out mean pinball loss over the three quantiles as the score (lower
is better), and the fit on one core and on all cores.

    python bench/bench_quantile_forest.py            # 50,000 x 10 to train, 10,000 to predict
    python bench/bench_quantile_forest.py --quick    # 5,000 x 10, 1,000 to predict
"""
import argparse
import time

import numpy as np

import torvo
from pinned_fit import print_scaling

QUANTILES = (0.1, 0.5, 0.9)


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def mean_pinball(y, predictions):
    losses = []
    for q, pred in zip(QUANTILES, predictions):
        d = y - pred
        losses.append(np.mean(np.maximum(q * d, (q - 1.0) * d)))
    return float(np.mean(losses))


def report(name, ours_s, peer_s, ours_score, peer_score):
    print(f"RESULT workload={name} ours_s={ours_s:.4f} peer_s={peer_s:.4f} ratio={ours_s / peer_s:.3f} "
          f"ours_score={ours_score:.5f} peer_score={peer_score:.5f}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="5,000 rows")
    args = parser.parse_args()
    n_train, n_test = (5_000, 1_000) if args.quick else (50_000, 10_000)
    rng = np.random.default_rng(0)
    x = rng.normal(size=(n_train + n_test, 10))
    coefficients = rng.normal(size=10)
    y = x @ coefficients + rng.normal(size=n_train + n_test)
    xt, yt, xh, yh = x[:n_train], y[:n_train], x[n_train:], y[n_train:]

    from quantile_forest import RandomForestQuantileRegressor
    settings = {"n_estimators": 100, "max_depth": 10, "min_samples_leaf": 5}
    ours = torvo.QuantileForest(**settings)
    peer = RandomForestQuantileRegressor(**settings, max_features=1.0, max_samples_leaf=None, n_jobs=-1,
                                         random_state=0)
    ours_fit, _ = timed(lambda: ours.fit(xt, yt))
    peer_fit, _ = timed(lambda: peer.fit(xt, yt))
    ours_pred_s, ours_pred = timed(lambda: [ours.predict_quantile(xh, q) for q in QUANTILES])
    peer_pred_s, peer_pred = timed(lambda: peer.predict(xh, quantiles=list(QUANTILES)))
    peer_pred = [peer_pred[:, j] for j in range(len(QUANTILES))]
    ours_loss, peer_loss = mean_pinball(yh, ours_pred), mean_pinball(yh, peer_pred)
    report("linear10_fit", ours_fit, peer_fit, ours_loss, peer_loss)
    report("linear10_predict_quantiles", ours_pred_s, peer_pred_s, ours_loss, peer_loss)
    print_scaling("linear10_fit", "QuantileForest", settings, xt, yt)


if __name__ == "__main__":
    main()
