"""LightGBM against lightgbm (and scikit-learn's histogram booster as a second reference).

Same data, same settings, one run each. Prints one RESULT line per workload:
  fit / predict           friedman1 600,000 x 50 (500,000 to train), 100 rounds of 31 leaves
  goss_fit                the same with one-side sampling (top_rate 0.2, other_rate 0.1)
  binary_fit / binary_proba   make_classification 600,000 x 50 (500,000 to train)
  multi5_fit              5 classes, 120,000 x 30 (100,000 to train), 50 rounds
  save / load             a 500-tree model of friedman1 100,000 x 20, .json / .txt files (scores: MB/s)
CORES lines (workload cores) time our fit and lightgbm's on friedman1 200,000 x 50 on one core and on
all cores (best of three, each in a pinned child process) with the ratios and the load; with --before DIR
(a folder holding another torvo install) that build's fits too. CORES lines (workload small) do the same on
friedman1 250 x 20 and 2,000 x 20 (best of many fits): small data, where a split's fixed costs dominate.
CORES lines (workload narrow) time our fit and lightgbm's on friedman1 with few columns (100,000 x 5, 10,
20, 30 and 50, 200,000 x 20, 20,000 x 20), regression and binary (the target above its median), as users
run them (users_protocol.py: normal scheduling, no environment settings, the peer at its defaults but for
min_child_samples=1 and min_child_weight=1; the median of 4 processes, --processes N, of the best of 3
fits), with the CPU seconds per fit beside each time, then print one NARROW table; --quick times
20,000 x 10 regression only.
Lines marked peer=lightgbm_1thread time the peer on one thread (on an overloaded machine the OpenMP
peer on all cores collapses; `--peer-cores 1` then leaves that run out). Scaling lines time our fit
and predict in child processes pinned to 1, 2, 4 and all cores.

    python bench/bench_lightgbm.py            # the sizes above
    python bench/bench_lightgbm.py --quick    # small sizes (4,000 training rows)
    python bench/bench_lightgbm.py --only narrow --before DIR   # the few-column table, both builds
"""

import argparse
import os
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
from pinned_predict import add_before_option

ALL = len(os.sched_getaffinity(0))
PEER_RUNS = [("lightgbm", ALL), ("lightgbm_1thread", 1)]
PEER_SETTINGS = dict(num_leaves=31, learning_rate=0.1, max_bin=255, reg_lambda=0, min_child_samples=1,
                     min_child_weight=1, min_split_gain=0, subsample=1, colsample_bytree=1, verbose=-1)


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def rmse(a, b):
    return float(np.sqrt(np.mean((np.asarray(a) - np.asarray(b)) ** 2)))


def report(name, ours_s, peer_s, ours_score, peer_score, peer="lightgbm"):
    print(f"RESULT workload={name} ours_s={ours_s:.4f} peer_s={peer_s:.4f} ratio={ours_s / peer_s:.3f} "
          f"ours_score={ours_score:.5f} peer_score={peer_score:.5f} peer={peer}", flush=True)


def peer_regressor(n_jobs, n_estimators=100, **kw):
    import lightgbm
    return lightgbm.LGBMRegressor(n_estimators=n_estimators, n_jobs=n_jobs, **{**PEER_SETTINGS, **kw})


def peer_classifier(n_jobs, n_estimators=100):
    import lightgbm
    return lightgbm.LGBMClassifier(n_estimators=n_estimators, n_jobs=n_jobs, **PEER_SETTINGS)


def ours(n_estimators=100, **kw):
    return torvo.LightGBM(n_estimators=n_estimators, num_leaves=31, learning_rate=0.1, seed=0, **kw)


# --- child processes pinned to k cores ----------------------------------------------------------

CHILD = r"""
import os, sys, time, numpy as np, torvo
k, folder = int(sys.argv[1]), sys.argv[2]
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:k]))
x = np.load(folder + "/x.npy"); y = np.load(folder + "/y.npy")
m = torvo.LightGBM(n_estimators=100, num_leaves=31, learning_rate=0.1, seed=0)
start = time.perf_counter(); m.fit(x, y); fit_s = time.perf_counter() - start
xp = np.load(folder + "/xp.npy")
start = time.perf_counter(); m.predict(xp); pred_s = time.perf_counter() - start
print(fit_s, pred_s)
"""


def scaling(name, x, y, xp, counts):
    with tempfile.TemporaryDirectory() as folder:
        np.save(folder + "/x.npy", x)
        np.save(folder + "/y.npy", y)
        np.save(folder + "/xp.npy", xp)
        times = {}
        for k in counts:
            out = subprocess.run([sys.executable, "-c", CHILD, str(k), folder], capture_output=True, text=True,
                                 check=True)
            times[k] = tuple(map(float, out.stdout.split()))
    one_fit, one_pred = times[1]
    for k, (fit_s, pred_s) in times.items():
        print(f"SCALING workload={name} cores={k} fit_s={fit_s:.4f} fit_speedup={one_fit / fit_s:.2f} "
              f"predict_s={pred_s:.4f} predict_speedup={one_pred / pred_s:.2f}", flush=True)


# --- workloads ----------------------------------------------------------------------------------

def regression(quick):
    n_train, n_test = (4_000, 1_000) if quick else (500_000, 100_000)
    x, y = make_friedman1(n_train + n_test, 50, noise=1.0, random_state=0)
    xt, yt, xh, yh = x[:n_train], y[:n_train], x[n_train:], y[n_train:]
    m = ours()
    ours_fit, _ = timed(lambda: m.fit(xt, yt))
    ours_score = rmse(m.predict(xh), yh)
    for peer_name, n_jobs in PEER_RUNS:
        peer = peer_regressor(n_jobs)
        peer_fit, _ = timed(lambda: peer.fit(xt, yt))
        peer_score = rmse(peer.predict(xh), yh)
        report("fit", ours_fit, peer_fit, ours_score, peer_score, peer=peer_name)
        ours_pred, _ = timed(lambda: m.predict(xh))
        peer_pred, _ = timed(lambda: peer.predict(xh))
        report("predict", ours_pred, peer_pred, ours_score, peer_score, peer=peer_name)
    sk = HistGradientBoostingRegressor(max_leaf_nodes=31, max_depth=None, max_iter=100, learning_rate=0.1,
                                       l2_regularization=0, min_samples_leaf=1, early_stopping=False)
    sk_fit, _ = timed(lambda: sk.fit(xt, yt))
    report("fit", ours_fit, sk_fit, ours_score, rmse(sk.predict(xh), yh), peer="sklearn_hgb")

    g = ours(top_rate=0.2, other_rate=0.1)
    g_fit, _ = timed(lambda: g.fit(xt, yt))
    peer = peer_regressor(PEER_RUNS[0][1], data_sample_strategy="goss", top_rate=0.2, other_rate=0.1)
    peer_fit, _ = timed(lambda: peer.fit(xt, yt))
    report("goss_fit", g_fit, peer_fit, rmse(g.predict(xh), yh), rmse(peer.predict(xh), yh))
    if not quick:
        scaling("regression", xt, yt, xh, sorted({1, 2, 4, ALL}))


def classification(quick):
    n_train, n_test = (4_000, 1_000) if quick else (500_000, 100_000)
    x, y = make_classification(n_train + n_test, 50, n_informative=20, random_state=0)
    xt, yt, xh, yh = x[:n_train], y[:n_train], x[n_train:], y[n_train:]
    m = ours()
    ours_fit, _ = timed(lambda: m.fit(xt, yt))
    ours_loss = log_loss(yh, m.predict_proba(xh))
    for peer_name, n_jobs in PEER_RUNS:
        peer = peer_classifier(n_jobs)
        peer_fit, _ = timed(lambda: peer.fit(xt, yt))
        peer_loss = log_loss(yh, peer.predict_proba(xh))
        report("binary_fit", ours_fit, peer_fit, ours_loss, peer_loss, peer=peer_name)
        ours_pred, _ = timed(lambda: m.predict_proba(xh))
        peer_pred, _ = timed(lambda: peer.predict_proba(xh))
        report("binary_proba", ours_pred, peer_pred, ours_loss, peer_loss, peer=peer_name)
    sk = HistGradientBoostingClassifier(max_leaf_nodes=31, max_iter=100, learning_rate=0.1, l2_regularization=0,
                                        min_samples_leaf=1, early_stopping=False)
    sk_fit, _ = timed(lambda: sk.fit(xt, yt))
    report("binary_fit", ours_fit, sk_fit, ours_loss, log_loss(yh, sk.predict_proba(xh)), peer="sklearn_hgb")

    n_train, n_test = (2_000, 500) if quick else (100_000, 20_000)
    x, y = make_classification(n_train + n_test, 30, n_informative=15, n_classes=5, random_state=0)
    xt, yt, xh, yh = x[:n_train], y[:n_train], x[n_train:], y[n_train:]
    m = ours(n_estimators=50)
    ours_fit, _ = timed(lambda: m.fit(xt, yt))
    for peer_name, n_jobs in PEER_RUNS:
        peer = peer_classifier(n_jobs, n_estimators=50)
        peer_fit, _ = timed(lambda: peer.fit(xt, yt))
        report("multi5_fit", ours_fit, peer_fit, log_loss(yh, m.predict_proba(xh)),
               log_loss(yh, peer.predict_proba(xh)), peer=peer_name)


def files(quick):
    import lightgbm
    n = 2_000 if quick else 100_000
    x, y = make_friedman1(n, 20, random_state=0)
    m = ours(n_estimators=500)
    m.fit(x, y)
    peer = peer_regressor(PEER_RUNS[0][1], n_estimators=500)
    peer.fit(x, y)
    with tempfile.TemporaryDirectory() as folder:
        ours_path, peer_path = folder + "/ours.json", folder + "/peer.txt"
        ours_save, _ = timed(lambda: m.save(ours_path))
        peer_save, _ = timed(lambda: peer.booster_.save_model(peer_path))
        size, peer_size = os.path.getsize(ours_path), os.path.getsize(peer_path)
        report("save", ours_save, peer_save, size / ours_save / 1e6, peer_size / peer_save / 1e6)
        ours_load, loaded = timed(lambda: torvo.LightGBM.load(ours_path))
        peer_load, _ = timed(lambda: lightgbm.Booster(model_file=peer_path))
        report("load", ours_load, peer_load, size / ours_load / 1e6, peer_size / peer_load / 1e6)
        assert np.array_equal(loaded.predict(x[:1000]), m.predict(x[:1000]))


def cores(quick):
    if quick:
        return
    x, y = friedman()
    print_core_ratios("fit200k", ("LightGBM", dict(n_estimators=100, num_leaves=31, learning_rate=0.1, seed=0)),
                      ("lightgbm.LGBMRegressor", dict(n_estimators=100, **PEER_SETTINGS), "n_jobs"), x, y,
                      before=BEFORE)


def small(quick):
    # Fits of a few milliseconds: the best of many. The peer grows the same 31 leaves, its threads
    # waiting as OpenMP leaves them by default.
    for rows, repeat in ((250, 60), (2_000, 20)):
        x, y = friedman(rows, 20)
        print_core_ratios(f"small{rows}", ("LightGBM", dict(n_estimators=100, num_leaves=31, learning_rate=0.1, seed=0)),
                          ("lightgbm.LGBMRegressor", dict(n_estimators=100, **PEER_SETTINGS), "n_jobs"), x, y,
                          before=BEFORE, repeat=5 if quick else repeat, passive_peer=False)


def narrow(quick):
    print_narrow_table("lightgbm", quick, before=BEFORE, processes=PROCESSES)


BEFORE = None
PROCESSES = 4


WORKLOADS = {"regression": regression, "classification": classification, "files": files, "cores": cores,
             "small": small, "narrow": narrow}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="small sizes (4,000 training rows)")
    parser.add_argument("--only", nargs="*", default=None, choices=list(WORKLOADS))
    parser.add_argument("--peer-cores", choices=["all,1", "1"], default="all,1",
                        help="which thread counts the peer runs with")
    parser.add_argument("--processes", type=int, default=4,
                        help="processes per build and core count in the narrow table (4)")
    add_before_option(parser)
    args = parser.parse_args()
    global BEFORE, PROCESSES
    BEFORE, PROCESSES = args.before, args.processes
    if args.peer_cores == "1":
        PEER_RUNS[:] = [("lightgbm_1thread", 1)]
    elif args.quick:  # a quick run times the peer on all cores only
        PEER_RUNS[:] = PEER_RUNS[:1]
    for name, run in WORKLOADS.items():
        if args.only and name not in args.only:
            continue
        run(args.quick)


if __name__ == "__main__":
    main()
