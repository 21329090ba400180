"""CatBoost against catboost on numeric data, with equal work on both sides: the same rounds, depth
and 64 borders, one Newton step per leaf, no row sampling and no score noise.

Prints one RESULT line per workload:
  regression_fit / regression_predict   make_regression 200,000 x 20 (20% held out)
  binary_fit / binary_proba             make_classification 200,000 x 20, two classes
  multi5_fit / multi5_proba             make_classification 200,000 x 20, five classes
  cat_regression_* / cat_binary_*       100,000 x 20 (20% held out): 15 numeric columns and 5 categorical
                                        ones of 10, 100, 1,000, 10,000 and 50,000 levels
  save / load                           500 rounds, depth 8, 3 categorical columns of 1,000 levels: our
                                        save/CatBoost.load against save_model/load_model(format="json"),
                                        with MB/s and our peak load memory over the file size
  one_core_predict_after                make_regression 200,000 x 20 (half to train), predict 100,000 x 20,
                                        100 rounds depth 6, against catboost on one thread, both in one child
                                        pinned with taskset to one core; with --before DIR also _before (torvo
                                        imported from DIR) and a bit-for-bit check of the two builds' predictions
CORES lines (workload cores) time our fit and catboost's on friedman1 200,000 x 50 on one core and on all
cores (best of three, each in a pinned child process) with the ratios and the load; with --before DIR that
build's fits too.
Scaling lines time our fit and predict in child processes pinned to 1, 2, 4 and all cores (the
categorical workloads: 1 and all).

    python bench/bench_catboost.py            # the sizes above
    python bench/bench_catboost.py --quick    # a tenth of the rows
    python bench/bench_catboost.py --only one_core --before DIR  # the one-core rows, this build and DIR's
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from sklearn.datasets import make_classification, make_regression
from sklearn.metrics import log_loss

import torvo
from core_ratio import friedman, print_core_ratios
from pinned_predict import add_before_option, one_core_rows

ALL = len(os.sched_getaffinity(0))
SETTINGS = dict(n_estimators=100, depth=6, learning_rate=0.3, lambda_=1.0, seed=0)


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def rmse(a, b):
    return float(np.sqrt(np.mean((np.asarray(a) - np.asarray(b)) ** 2)))


def report(name, ours_s, peer_s, ours_score, peer_score, peer="catboost"):
    print(f"RESULT workload={name} ours_s={ours_s:.4f} peer_s={peer_s:.4f} ratio={ours_s / peer_s:.3f} "
          f"ours_score={ours_score:.5f} peer_score={peer_score:.5f} peer={peer}", flush=True)


def peer_model(classifier, **extra):
    import catboost
    cls = catboost.CatBoostClassifier if classifier else catboost.CatBoostRegressor
    return cls(iterations=100, depth=6, learning_rate=0.3, l2_leaf_reg=1, border_count=64, boosting_type="Plain",
               bootstrap_type="No", random_strength=0, leaf_estimation_iterations=1, thread_count=-1, random_seed=0,
               verbose=0, allow_writing_files=False, **extra)


CHILD = r"""
import os, sys, time, numpy as np, torvo
k, folder = int(sys.argv[1]), sys.argv[2]
cats = [int(c) for c in sys.argv[3].split(",")] if len(sys.argv) > 3 else None
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:k]))
x = np.load(folder + "/x.npy"); y = np.load(folder + "/y.npy"); xp = np.load(folder + "/xp.npy")
m = torvo.CatBoost(n_estimators=100, depth=6, learning_rate=0.3, lambda_=1.0, seed=0)
start = time.perf_counter(); m.fit(x, y, cat_features=cats); fit_s = time.perf_counter() - start
start = time.perf_counter(); m.predict(xp); pred_s = time.perf_counter() - start
print(fit_s, pred_s)
"""


def scaling(name, x, y, xp, counts=(1, 2, 4, ALL), cats=None):
    if QUICK:  # the child processes cost more than a quick run's workloads
        return
    with tempfile.TemporaryDirectory() as folder:
        np.save(folder + "/x.npy", x)
        np.save(folder + "/y.npy", y)
        np.save(folder + "/xp.npy", xp)
        times = {}
        extra = [",".join(map(str, cats))] if cats else []
        for k in sorted(set(counts)):
            out = subprocess.run([sys.executable, "-c", CHILD, str(k), folder, *extra], capture_output=True,
                                 text=True, check=True)
            times[k] = tuple(map(float, out.stdout.split()))
    one_fit, one_pred = times[1]
    for k, (fit_s, pred_s) in times.items():
        print(f"SCALING workload={name} cores={k} fit_s={fit_s:.4f} fit_speedup={one_fit / fit_s:.2f} "
              f"predict_s={pred_s:.4f} predict_speedup={one_pred / pred_s:.2f}", flush=True)


QUICK = False


def split(x, y):
    cut = int(len(y) * 0.8)
    return x[:cut], y[:cut], x[cut:], y[cut:]


def regression(n):
    x, y = make_regression(n, 20, n_informative=10, noise=10.0, random_state=0)
    xt, yt, xh, yh = split(x, y)
    ours = torvo.CatBoost(**SETTINGS)
    ours_fit, _ = timed(lambda: ours.fit(xt, yt))
    peer = peer_model(False)
    peer_fit, _ = timed(lambda: peer.fit(xt, yt))
    ours_pred, a = timed(lambda: ours.predict(xh))
    peer_pred, b = timed(lambda: peer.predict(xh))
    report("regression_fit", ours_fit, peer_fit, rmse(a, yh), rmse(b, yh))
    report("regression_predict", ours_pred, peer_pred, rmse(a, yh), rmse(b, yh))
    scaling("regression", xt, yt, xh)


def classification(n, classes):
    x, y = make_classification(n, 20, n_informative=10, n_classes=classes, random_state=0)
    xt, yt, xh, yh = split(x, y)
    ours = torvo.CatBoost(**SETTINGS)
    ours_fit, _ = timed(lambda: ours.fit(xt, yt))
    peer = peer_model(True, loss_function="Logloss" if classes == 2 else "MultiClass")
    peer_fit, _ = timed(lambda: peer.fit(xt, yt))
    ours_pred, a = timed(lambda: ours.predict_proba(xh))
    peer_pred, b = timed(lambda: peer.predict_proba(xh))
    name = "binary" if classes == 2 else f"multi{classes}"
    report(f"{name}_fit", ours_fit, peer_fit, log_loss(yh, a), log_loss(yh, b))
    report(f"{name}_proba", ours_pred, peer_pred, log_loss(yh, a), log_loss(yh, b))


CAT_LEVELS = (10, 100, 1_000, 10_000, 50_000)


def categorical_data(n):
    """15 numeric columns, then 5 categorical ones; both kinds move the target."""
    rng = np.random.default_rng(0)
    numeric = rng.normal(size=(n, 15))
    codes = np.column_stack([rng.integers(0, levels, size=n) for levels in CAT_LEVELS])
    effects = [rng.normal(size=levels) for levels in CAT_LEVELS]
    signal = numeric[:, 0] * 2 + np.sin(numeric[:, 1]) + numeric[:, 2] * numeric[:, 3]
    for j, effect in enumerate(effects):
        signal = signal + effect[codes[:, j]] * (1.5 if j < 3 else 0.7)
    return np.column_stack([numeric, codes.astype(float)]), codes, signal + rng.normal(scale=0.5, size=n)


def categorical(n, classify):
    import pandas as pd
    x, codes, target = categorical_data(n)
    y = (target > np.median(target)).astype(np.int64) if classify else target
    cats = list(range(15, 20))
    xt, yt, xh, yh = split(x, y)
    ours = torvo.CatBoost(**SETTINGS)
    ours_fit, _ = timed(lambda: ours.fit(xt, yt, cat_features=cats))
    frame = pd.DataFrame(x[:, :15], columns=[f"n{i}" for i in range(15)])
    for j in range(5):
        frame[f"c{j}"] = codes[:, j]
    cut = len(yt)
    ft, fh = frame.iloc[:cut], frame.iloc[cut:]
    peer = peer_model(classify, max_ctr_complexity=1, cat_features=cats,
                      **({"loss_function": "Logloss"} if classify else {}))
    peer_fit, _ = timed(lambda: peer.fit(ft, yt))
    name = "cat_binary" if classify else "cat_regression"
    if classify:
        ours_pred, a = timed(lambda: ours.predict_proba(xh))
        peer_pred, b = timed(lambda: peer.predict_proba(fh))
        scores = (log_loss(yh, a), log_loss(yh, b))
    else:
        ours_pred, a = timed(lambda: ours.predict(xh))
        peer_pred, b = timed(lambda: peer.predict(fh))
        scores = (rmse(a, yh), rmse(b, yh))
    report(f"{name}_fit", ours_fit, peer_fit, *scores)
    report(f"{name}_predict", ours_pred, peer_pred, *scores)
    scaling(name, xt, yt, xh, counts=(1, ALL), cats=cats)


def save_load(quick):
    import pandas as pd
    n = 3_000 if quick else 50_000
    rng = np.random.default_rng(0)
    codes = rng.integers(0, 1000, size=(n, 3))
    numeric = rng.normal(size=(n, 5))
    y = numeric[:, 0] + np.sin(codes[:, 0]) + (codes[:, 1] % 7) * 0.1 + rng.normal(scale=0.3, size=n)
    x = np.column_stack([numeric, codes.astype(float)])
    cats = [5, 6, 7]
    rounds = 30 if quick else 500
    ours = torvo.CatBoost(n_estimators=rounds, depth=8, learning_rate=0.1, seed=0)
    ours.fit(x, y, cat_features=cats)
    frame = pd.DataFrame(numeric, columns=[f"n{i}" for i in range(5)])
    for j in range(3):
        frame[f"c{j}"] = codes[:, j]
    import catboost
    peer = catboost.CatBoostRegressor(iterations=rounds, depth=8, learning_rate=0.1, border_count=64,
                                      boosting_type="Plain", max_ctr_complexity=1, cat_features=cats, verbose=0,
                                      random_seed=0, allow_writing_files=False, thread_count=-1)
    peer.fit(frame, y)
    with tempfile.TemporaryDirectory() as folder:
        ours_path, peer_path = folder + "/ours.json", folder + "/peer.json"
        ours_save, _ = timed(lambda: ours.save(ours_path))
        peer_save, _ = timed(lambda: peer.save_model(peer_path, format="json"))
        ours_mb = os.path.getsize(ours_path) / 1e6
        peer_mb = os.path.getsize(peer_path) / 1e6
        report("save", ours_save, peer_save, ours_mb / ours_save, peer_mb / peer_save)
        ours_load, _ = timed(lambda: torvo.CatBoost.load(ours_path))
        fresh = catboost.CatBoostRegressor()
        peer_load, _ = timed(lambda: fresh.load_model(peer_path, format="json"))
        report("load", ours_load, peer_load, ours_mb / ours_load, peer_mb / peer_load)
        child = ("import resource, sys, torvo; before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss; "
                 "torvo.CatBoost.load(sys.argv[1]); "
                 "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)")
        out = subprocess.run([sys.executable, "-c", child, ours_path], capture_output=True, text=True, check=True)
        print(f"MEMORY workload=load file_mb={ours_mb:.2f} peak_growth_mb={int(out.stdout) / 1024:.2f} "
              f"ratio={int(out.stdout) / 1024 / ours_mb:.2f}", flush=True)


def cores():
    x, y = friedman()
    peer = {k: v for k, v in peer_model(False).get_params().items() if k != "thread_count"}
    print_core_ratios("fit200k", ("CatBoost", SETTINGS), ("catboost.CatBoostRegressor", peer, "thread_count"), x, y,
                      before=BEFORE)


ONE_CORE_CHILD = r"""
import sys, numpy as np, torvo, catboost
folder, out = sys.argv[1], sys.argv[2]
x, y, xp, yp = (np.load(f"{folder}/{name}.npy") for name in ("x", "y", "xp", "yp"))
ours = torvo.CatBoost(n_estimators=100, depth=6, learning_rate=0.3, lambda_=1.0, seed=0)
ours.fit(x, y)
peer = catboost.CatBoostRegressor(iterations=100, depth=6, learning_rate=0.3, l2_leaf_reg=1, border_count=64,
                                  boosting_type="Plain", bootstrap_type="No", random_strength=0,
                                  leaf_estimation_iterations=1, thread_count=1, random_seed=0, verbose=0,
                                  allow_writing_files=False)
peer.fit(x, y)
ours_s, peer_s, a, b = best_of_both(lambda: ours.predict(xp), lambda: peer.predict(xp, thread_count=1))
np.save(out, a)
print(ours_s, peer_s, np.sqrt(np.mean((a - yp) ** 2)), np.sqrt(np.mean((b - yp) ** 2)))
"""


def one_core(quick):
    n = 5_000 if quick else 100_000
    x, y = make_regression(2 * n, 20, n_informative=10, noise=10.0, random_state=0)
    one_core_rows("one_core_predict", ONE_CORE_CHILD, x[:n], y[:n], x[n:], y[n:], BEFORE, "catboost")


BEFORE = None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", nargs="*", default=None,
                        choices=["regression", "classification", "categorical", "save_load", "one_core", "cores"])
    add_before_option(parser)
    args = parser.parse_args()
    global BEFORE
    BEFORE = args.before
    global QUICK
    QUICK = args.quick
    n = 5_000 if args.quick else 200_000
    n_cat = 3_000 if args.quick else 100_000
    workloads = {
        "regression": lambda: regression(n),
        "classification": lambda: (classification(n, 2), classification(n, 5)),
        "categorical": lambda: (categorical(n_cat, False), categorical(n_cat, True)),
        "save_load": lambda: save_load(args.quick),
        "one_core": lambda: one_core(args.quick),
        "cores": lambda: None if args.quick else cores(),
    }
    for name, run in workloads.items():
        if args.only is None or name in args.only:
            run()


if __name__ == "__main__":
    main()
