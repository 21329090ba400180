"""The filter rankings against the Python packages that offer the same rankings, in one run.

filter_anova_f vs scikit-learn f_classif and filter_correlation vs |r_regression| (values compared to
1e-9 relative); filter_mutual_information vs mutual_info_classif and filter_relief vs skrebate
ReliefF(n_neighbors=10) (time only: the estimators differ); filter_jmi / filter_cmim / filter_mrmr vs
skfeature-chappers JMI / CMIM / MRMR on pre-binned data (shared columns among the first 10 chosen).
"""
import argparse
import time
import warnings

import numpy as np

import torvo

warnings.filterwarnings("ignore")


def best_time(fn, repeats=3):
    best, result = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def report(workload, ours_s, peer_s, ours_score, peer_score):
    print(f"RESULT workload={workload} ours_s={ours_s:.6f} peer_s={peer_s:.6f} ratio={ours_s / peer_s:.4f} "
          f"ours_score={ours_score} peer_score={peer_score}", flush=True)


def ranked(result, m):
    scores = np.empty(m)
    for name, score in result:
        scores[int(name[1:])] = score
    return scores


def ten_bins(x):
    lo, hi = np.nanmin(x, axis=0), np.nanmax(x, axis=0)
    width = np.where(hi - lo > 1e-10, hi - lo, 1e-10)
    return np.minimum(np.floor((x - lo) / width * 10), 9).astype(np.int64)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="smaller matrices")
    args = parser.parse_args()
    from sklearn.feature_selection import f_classif, mutual_info_classif, r_regression

    rng = np.random.default_rng(0)
    n, m = (20_000, 50) if args.quick else (100_000, 200)
    y = rng.integers(0, 5, size=n)
    x = rng.normal(size=(n, m)) + 0.1 * y[:, None] * (np.arange(m) % 3 == 0)
    yf = y.astype(float)

    ours_s, got = best_time(lambda: torvo.filter_anova_f(x, yf, [], k=m))
    peer_s, (f, _) = best_time(lambda: f_classif(x, y))
    diff = float(np.max(np.abs(ranked(got, m) - f) / np.abs(f)))
    report(f"anova_f_{n}x{m}", ours_s, peer_s, f"max_rel_diff={diff:.2e}", "ref")

    ours_s, got = best_time(lambda: torvo.filter_correlation(x, yf, [], k=m))
    peer_s, r = best_time(lambda: np.abs(r_regression(x, yf)))
    diff = float(np.max(np.abs(ranked(got, m) - r) / np.abs(r)))
    report(f"correlation_{n}x{m}", ours_s, peer_s, f"max_rel_diff={diff:.2e}", "ref")

    small = x[: n // 10, : m // 4]
    ours_s, _ = best_time(lambda: torvo.filter_mutual_information(small, yf[: n // 10], [], k=5))
    peer_s, _ = best_time(lambda: mutual_info_classif(small, y[: n // 10], random_state=0), repeats=1)
    report(f"mutual_information_{small.shape[0]}x{small.shape[1]}", ours_s, peer_s, "time_only", "time_only")

    from skrebate import ReliefF
    rn, rm = (500, 20) if args.quick else (5_000, 50)
    xr, yr = x[:rn, :rm], y[:rn]
    ours_s, _ = best_time(lambda: torvo.filter_relief(xr, yr.astype(float), [], k=5))
    peer_s, _ = best_time(lambda: ReliefF(n_neighbors=10, n_jobs=1).fit(xr, yr), repeats=1)
    report(f"relief_{rn}x{rm}", ours_s, peer_s, "time_only", "time_only")

    from skfeature.function.information_theoretical_based import CMIM, JMI, MRMR
    gn, gm = (1_000, 15) if args.quick else (10_000, 30)
    xb = ten_bins(x[:gn, :gm])
    yb = y[:gn]
    peers = {"jmi": JMI.jmi, "cmim": CMIM.cmim, "mrmr": MRMR.mrmr}
    for method, peer in peers.items():
        fn = getattr(torvo, f"filter_{method}")
        ours_s, got = best_time(lambda: fn(xb.astype(float), yb.astype(float), [], k=10))
        peer_s, chosen = best_time(lambda: peer(xb, yb, n_selected_features=10), repeats=1)
        chosen = chosen[0] if isinstance(chosen, tuple) else chosen  # some releases also return the scores
        ours_top, peer_top = {int(name[1:]) for name, _ in got}, {int(c) for c in chosen[:10]}
        # The columns that carry the class signal are those with index % 3 == 0.
        report(f"{method}_{gn}x{gm}", ours_s, peer_s,
               f"shared_top10={len(ours_top & peer_top)},informative_top10={sum(c % 3 == 0 for c in ours_top)}",
               f"informative_top10={sum(c % 3 == 0 for c in peer_top)}")
    if not args.quick:
        wide = ten_bins(rng.normal(size=(10_000, 100)) + 0.2 * y[:10_000, None] * (np.arange(100) % 4 == 0))
        ours_s, _ = best_time(lambda: torvo.filter_jmi(wide.astype(float), y[:10_000].astype(float), [], k=10))
        print(f"# filter_jmi on 10,000 x 100: {ours_s:.3f} s")


if __name__ == "__main__":
    main()
