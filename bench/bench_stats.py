"""wilcoxon_signed_rank (exact, n = 100) and bootstrap_ci (1,000 scores, 10,000 resamples) against
scipy.stats.wilcoxon(method="exact") and scipy.stats.bootstrap(method="percentile").

Scores: the p-value for the Wilcoxon test, the interval width for the bootstrap.
"""

import argparse
import time

import numpy as np
import scipy.stats

import torvo


def mean_time(fn, calls):
    fn()
    start = time.perf_counter()
    for _ in range(calls):
        result = fn()
    return (time.perf_counter() - start) / calls, result


def report(workload, ours_s, peer_s, ours_score, peer_score):
    print(
        f"RESULT workload={workload} ours_s={ours_s:.6f} peer_s={peer_s:.6f} ratio={ours_s / peer_s:.4f} "
        f"ours_score={ours_score:.6g} peer_score={peer_score:.6g}"
    )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer timed calls")
    args = parser.parse_args()
    rng = np.random.default_rng(0)

    # Wilcoxon, exact distribution, 100 pairs without ties.
    a = rng.normal(size=100)
    b = a + rng.normal(0.2, 1.0, size=100)
    calls = 20 if args.quick else 200
    ours_s, ours = mean_time(lambda: torvo.wilcoxon_signed_rank(a, b), calls)
    peer_s, peer = mean_time(lambda: scipy.stats.wilcoxon(a, b, method="exact"), calls)
    report("wilcoxon_exact_n100", ours_s, peer_s, ours.p_value, peer.pvalue)

    # Bootstrap interval of the mean, percentile method.
    scores = rng.normal(0.8, 0.05, size=1000)
    calls = 2 if args.quick else 10
    ours_s, (_, lo, hi) = mean_time(lambda: torvo.bootstrap_ci(scores, 0.95, 10000, 42), calls)
    peer_s, peer = mean_time(
        lambda: scipy.stats.bootstrap(
            (scores,), np.mean, n_resamples=10000, confidence_level=0.95, method="percentile", rng=42
        ),
        calls,
    )
    report(
        "bootstrap_ci_1000x10000",
        ours_s,
        peer_s,
        hi - lo,
        peer.confidence_interval.high - peer.confidence_interval.low,
    )


if __name__ == "__main__":
    main()
