"""XGBoost against xgboost (and scikit-learn's histogram booster as a second reference).

Same data, same settings, one run each. Prints one RESULT line per workload:
  exact_fit / exact_predict   friedman1 500 x 20 (250 to train), exact trees; predict on 1,000,000 rows
  hist_fit / hist_predict     friedman1 600,000 x 50 (500,000 to train), histogram trees
  binary_fit / binary_proba   make_classification 600,000 x 50 (500,000 to train)
  multi5_fit                  5 classes, 120,000 x 30 (100,000 to train), 50 rounds
  save / load                 a 500-tree depth-6 model of friedman1 100,000 x 20, .json files
  one_core_predict_after      friedman1 100,000 x 50 trained, predict 100,000 x 50, 50 rounds depth 6, against
                              xgboost hist on one thread, both in one child pinned with taskset to one core;
                              with --before DIR also _before (torvo imported from DIR) and a bit-for-bit
                              check of the two builds' predictions
CORES lines (workload cores) time our fit and xgboost's hist fit on friedman1 200,000 x 50 on one core
and on all cores (best of three, each in a pinned child process) with the ratios and the load; with
--before DIR that build's fits too. CORES lines for small250 and small2000 do the same on friedman1 with
20 features, 100 rounds, 250 rows (xgboost's exact method) and 2,000 rows (hist), best of 40 fits:
    python bench/bench_xgboost.py --only small --before DIR
CORES lines (workload narrow) time our fit and xgboost's on friedman1 with few columns (100,000 x 5, 10,
20, 30 and 50, 200,000 x 20, 20,000 x 20), regression and binary (the target above its median), 100 rounds
of depth 6, as users run them (users_protocol.py: normal scheduling, no environment settings, the peer at
its defaults; the median of 4 processes, --processes N, of the best of 3 fits), with the CPU seconds per
fit beside each time, then print one NARROW table; --quick times 20,000 x 10 regression only:
    python bench/bench_xgboost.py --only narrow --before DIR
Lines marked peer=xgboost_1thread time the peer on one thread (an overloaded machine makes the
OpenMP peer collapse; that line shows it). Scaling lines time our fit and predict in child processes
pinned to 1, 2, 4 and all cores.

    python bench/bench_xgboost.py            # the sizes above
    python bench/bench_xgboost.py --quick    # small sizes (4,000 training rows)
    python bench/bench_xgboost.py --only one_core --before DIR   # the one-core rows, this build and DIR's
"""

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np
from sklearn.datasets import make_classification, make_friedman1
from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
from sklearn.metrics import log_loss

import torvo
from core_ratio import friedman, print_core_ratios, print_narrow_table
from pinned_predict import add_before_option, one_core_rows

ALL = len(os.sched_getaffinity(0))


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def rmse(a, b):
    return float(np.sqrt(np.mean((np.asarray(a) - np.asarray(b)) ** 2)))


def report(name, ours_s, peer_s, ours_score, peer_score, peer="xgboost"):
    print(f"RESULT workload={name} ours_s={ours_s:.4f} peer_s={peer_s:.4f} ratio={ours_s / peer_s:.3f} "
          f"ours_score={ours_score:.5f} peer_score={peer_score:.5f} peer={peer}", flush=True)


# A quick run times the peer on all cores only.
PEER_RUNS = [("xgboost", ALL), ("xgboost_1thread", 1)]


def xgb_regressor(n_jobs, **kw):
    import xgboost
    return xgboost.XGBRegressor(n_estimators=100, max_depth=6, learning_rate=0.3, reg_lambda=1, reg_alpha=0,
                                gamma=0, min_child_weight=1, n_jobs=n_jobs, **kw)


# --- child processes pinned to k cores ----------------------------------------------------------

CHILD = r"""
import os, sys, time, numpy as np, torvo
k, mode, folder = int(sys.argv[1]), sys.argv[2], sys.argv[3]
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:k]))
x = np.load(folder + "/x.npy"); y = np.load(folder + "/y.npy")
m = torvo.XGBoost(n_estimators=100, max_depth=6, learning_rate=0.3, seed=0)
start = time.perf_counter(); m.fit(x, y); fit_s = time.perf_counter() - start
xp = np.load(folder + "/xp.npy")
start = time.perf_counter(); m.predict(xp); pred_s = time.perf_counter() - start
print(fit_s, pred_s)
"""


def pinned(k, folder):
    out = subprocess.run([sys.executable, "-c", CHILD, str(k), "fit", folder], capture_output=True, text=True,
                         check=True)
    fit_s, pred_s = map(float, out.stdout.split())
    return fit_s, pred_s


def scaling(name, x, y, xp, counts):
    with tempfile.TemporaryDirectory() as folder:
        np.save(folder + "/x.npy", x)
        np.save(folder + "/y.npy", y)
        np.save(folder + "/xp.npy", xp)
        times = {k: pinned(k, folder) for k in counts}
    one_fit, one_pred = times[1]
    for k, (fit_s, pred_s) in times.items():
        print(f"SCALING workload={name} cores={k} fit_s={fit_s:.4f} fit_speedup={one_fit / fit_s:.2f} "
              f"predict_s={pred_s:.4f} predict_speedup={one_pred / pred_s:.2f}", flush=True)


# --- workloads ----------------------------------------------------------------------------------

def exact(quick):
    x, y = make_friedman1(500, 20, noise=0.5, random_state=0)
    xt, yt, xh, yh = x[:250], y[:250], x[250:], y[250:]
    ours = torvo.XGBoost(n_estimators=100, max_depth=6, learning_rate=0.3, seed=0)
    ours_fit, _ = timed(lambda: ours.fit(xt, yt))
    peer = xgb_regressor(ALL, tree_method="exact")
    peer_fit, _ = timed(lambda: peer.fit(xt, yt))
    report("exact_fit", ours_fit, peer_fit, rmse(ours.predict(xh), yh), rmse(peer.predict(xh), yh))
    peer1 = xgb_regressor(1, tree_method="exact")
    peer1_fit, _ = timed(lambda: peer1.fit(xt, yt))
    report("exact_fit", ours_fit, peer1_fit, rmse(ours.predict(xh), yh), rmse(peer1.predict(xh), yh),
           peer="xgboost_1thread")
    n_pred = 20_000 if quick else 1_000_000
    xp, _ = make_friedman1(n_pred, 20, random_state=1)
    ours_pred, a = timed(lambda: ours.predict(xp))
    peer_pred, b = timed(lambda: peer.predict(xp))
    report("exact_predict", ours_pred, peer_pred, 0.0, rmse(a, b))
    peer1_pred, _ = timed(lambda: peer1.predict(xp))
    report("exact_predict", ours_pred, peer1_pred, 0.0, 0.0, peer="xgboost_1thread")
    if not quick:
        scaling("exact", xt, yt, xp, [1, ALL])


def hist(quick):
    n_train, n_test = (4_000, 1_000) if quick else (500_000, 100_000)
    x, y = make_friedman1(n_train + n_test, 50, noise=1.0, random_state=0)
    xt, yt, xh, yh = x[:n_train], y[:n_train], x[n_train:], y[n_train:]
    ours = torvo.XGBoost(n_estimators=100, max_depth=6, learning_rate=0.3, seed=0)
    ours_fit, _ = timed(lambda: ours.fit(xt, yt))
    ours_score = rmse(ours.predict(xh), yh)
    settings = dict(tree_method="hist", max_bin=256, subsample=1, colsample_bytree=1)
    for peer_name, n_jobs in PEER_RUNS:
        peer = xgb_regressor(n_jobs, **settings)
        peer_fit, _ = timed(lambda: peer.fit(xt, yt))
        report("hist_fit", ours_fit, peer_fit, ours_score, rmse(peer.predict(xh), yh), peer=peer_name)
        ours_pred, _ = timed(lambda: ours.predict(xh))
        peer_pred, _ = timed(lambda: peer.predict(xh))
        report("hist_predict", ours_pred, peer_pred, ours_score, rmse(peer.predict(xh), yh), peer=peer_name)
    sk = HistGradientBoostingRegressor(max_iter=100, max_depth=6, learning_rate=0.3, l2_regularization=1,
                                       min_samples_leaf=1, max_leaf_nodes=None, early_stopping=False)
    sk_fit, _ = timed(lambda: sk.fit(xt, yt))
    report("hist_fit", ours_fit, sk_fit, ours_score, rmse(sk.predict(xh), yh), peer="sklearn_hgb")
    if not quick:
        scaling("hist", xt, yt, xh, sorted({1, 2, 4, ALL}))


def classification(quick):
    import xgboost
    n_train, n_test = (4_000, 1_000) if quick else (500_000, 100_000)
    x, y = make_classification(n_train + n_test, 50, n_informative=20, random_state=0)
    xt, yt, xh, yh = x[:n_train], y[:n_train], x[n_train:], y[n_train:]
    ours = torvo.XGBoost(n_estimators=100, max_depth=6, learning_rate=0.3, seed=0)
    ours_fit, _ = timed(lambda: ours.fit(xt, yt))
    ours_loss = log_loss(yh, ours.predict_proba(xh))
    for peer_name, n_jobs in PEER_RUNS:
        peer = xgboost.XGBClassifier(n_estimators=100, max_depth=6, learning_rate=0.3, tree_method="hist",
                                     max_bin=256, reg_lambda=1, min_child_weight=1, n_jobs=n_jobs)
        peer_fit, _ = timed(lambda: peer.fit(xt, yt))
        report("binary_fit", ours_fit, peer_fit, ours_loss, log_loss(yh, peer.predict_proba(xh)), peer=peer_name)
        ours_pred, _ = timed(lambda: ours.predict_proba(xh))
        peer_pred, _ = timed(lambda: peer.predict_proba(xh))
        report("binary_proba", ours_pred, peer_pred, ours_loss, 0.0, peer=peer_name)
    sk = HistGradientBoostingClassifier(max_iter=100, max_depth=6, learning_rate=0.3, l2_regularization=1,
                                        min_samples_leaf=1, max_leaf_nodes=None, early_stopping=False)
    sk_fit, _ = timed(lambda: sk.fit(xt, yt))
    report("binary_fit", ours_fit, sk_fit, ours_loss, log_loss(yh, sk.predict_proba(xh)), peer="sklearn_hgb")
    if not quick:
        scaling("binary", xt, yt, xh, sorted({1, ALL}))

    n_train, n_test = (2_000, 500) if quick else (100_000, 20_000)
    x, y = make_classification(n_train + n_test, 30, n_informative=15, n_classes=5, random_state=0)
    xt, yt, xh, yh = x[:n_train], y[:n_train], x[n_train:], y[n_train:]
    ours = torvo.XGBoost(n_estimators=50, max_depth=6, learning_rate=0.3, seed=0)
    ours_fit, _ = timed(lambda: ours.fit(xt, yt))
    for peer_name, n_jobs in PEER_RUNS:
        peer = xgboost.XGBClassifier(n_estimators=50, max_depth=6, learning_rate=0.3, tree_method="hist",
                                     max_bin=256, reg_lambda=1, min_child_weight=1, n_jobs=n_jobs)
        peer_fit, _ = timed(lambda: peer.fit(xt, yt))
        report("multi5_fit", ours_fit, peer_fit, log_loss(yh, ours.predict_proba(xh)),
               log_loss(yh, peer.predict_proba(xh)), peer=peer_name)


def files(quick):
    n = 2_000 if quick else 100_000
    x, y = make_friedman1(n, 20, random_state=0)
    ours = torvo.XGBoost(n_estimators=500, max_depth=6, learning_rate=0.3, seed=0)
    ours.fit(x, y)
    peer = xgb_regressor(ALL, tree_method="hist")
    peer.set_params(n_estimators=500)
    peer.fit(x, y)
    with tempfile.TemporaryDirectory() as folder:
        ours_path, peer_path = folder + "/ours.json", folder + "/peer.json"
        ours_save, _ = timed(lambda: ours.save(ours_path))
        peer_save, _ = timed(lambda: peer.save_model(peer_path))
        size = os.path.getsize(ours_path)
        report("save", ours_save, peer_save, size / ours_save / 1e6, os.path.getsize(peer_path) / peer_save / 1e6)
        import xgboost
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        ours_load, loaded = timed(lambda: torvo.XGBoost.load(ours_path))
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        other = xgboost.XGBRegressor()
        peer_load, _ = timed(lambda: other.load_model(peer_path))
        report("load", ours_load, peer_load, size / ours_load / 1e6, os.path.getsize(peer_path) / peer_load / 1e6)
        print(f"MEMORY workload=load file_mb={size / 1e6:.1f} peak_rise_mb={(peak - before) / 1e3:.1f}", flush=True)
        assert np.array_equal(loaded.predict(x[:1000]), ours.predict(x[:1000]))


def cores(quick):
    if quick:
        return
    x, y = friedman()
    print_core_ratios("fit200k", ("XGBoost", dict(n_estimators=100, max_depth=6, learning_rate=0.3, seed=0)),
                      ("xgboost.XGBRegressor", dict(n_estimators=100, max_depth=6, learning_rate=0.3, reg_lambda=1,
                                                    reg_alpha=0, gamma=0, min_child_weight=1, tree_method="hist",
                                                    max_bin=256), "n_jobs"), x, y, before=BEFORE)


def small(quick):
    # Small data, where a split's fixed cost dominates: xgboost's exact method on 250 rows (our exact
    # road), hist on 2,000. Fits take milliseconds: the best of many. The peer's threads wait as OpenMP
    # leaves them by default (told to sleep, they wake too slowly for fits this short).
    for rows, method in ((250, "exact"), (2_000, "hist")):
        x, y = friedman(rows, 20)
        print_core_ratios(f"small{rows}",
                          ("XGBoost", dict(n_estimators=100, max_depth=6, learning_rate=0.3, seed=0)),
                          ("xgboost.XGBRegressor", dict(n_estimators=100, max_depth=6, learning_rate=0.3, reg_lambda=1,
                                                        reg_alpha=0, gamma=0, min_child_weight=1, tree_method=method,
                                                        max_bin=256), "n_jobs"),
                          x, y, before=BEFORE, repeat=5 if quick else 40, passive_peer=False)


def narrow(quick):
    print_narrow_table("xgboost", quick, before=BEFORE, processes=PROCESSES)


ONE_CORE_CHILD = r"""
import sys, numpy as np, torvo, xgboost
folder, out = sys.argv[1], sys.argv[2]
x, y, xp = (np.load(f"{folder}/{name}.npy") for name in ("x", "y", "xp"))
ours = torvo.XGBoost(n_estimators=50, max_depth=6, learning_rate=0.3, seed=0)
ours.fit(x, y)
peer = xgboost.XGBRegressor(n_estimators=50, max_depth=6, learning_rate=0.3, tree_method="hist", max_bin=256,
                            reg_lambda=1, min_child_weight=1, n_jobs=1)
peer.fit(x, y)
ours_s, peer_s, a, b = best_of_both(lambda: ours.predict(xp), lambda: peer.predict(xp))
np.save(out, a)
yp = np.load(f"{folder}/yp.npy")
print(ours_s, peer_s, np.sqrt(np.mean((a - yp) ** 2)), np.sqrt(np.mean((b - yp) ** 2)))
"""


def one_core(quick):
    n = 4_000 if quick else 100_000
    x, y = make_friedman1(2 * n, 50, noise=1.0, random_state=0)
    one_core_rows("one_core_predict", ONE_CORE_CHILD, x[:n], y[:n], x[n:], y[n:], BEFORE, "xgboost")


BEFORE = None
PROCESSES = 4
WORKLOADS = {"exact": exact, "hist": hist, "classification": classification, "files": files, "one_core": one_core,
             "cores": cores, "small": small, "narrow": narrow}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="small sizes (4,000 training rows)")
    parser.add_argument("--only", nargs="*", default=None, choices=list(WORKLOADS))
    parser.add_argument("--processes", type=int, default=4,
                        help="processes per build and core count in the narrow table (4)")
    add_before_option(parser)
    args = parser.parse_args()
    global BEFORE, PROCESSES
    BEFORE, PROCESSES = args.before, args.processes
    if args.quick:
        PEER_RUNS[:] = PEER_RUNS[:1]
    for name, run in WORKLOADS.items():
        if args.only and name not in args.only:
            continue
        try:
            run(args.quick)
        except NotImplementedError as e:  # a member this build does not have yet
            print(f"SKIPPED workload={name} reason={e}", flush=True)


if __name__ == "__main__":
    main()
