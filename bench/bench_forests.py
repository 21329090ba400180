"""RandomForest and ExtraTrees against scikit-learn's forests, on the same data in one run.

Prints one RESULT line per workload (fit and predict of each forest on classification and
regression), then how our fit time scales from one core to all of them, then the peak memory each
fit adds above the loaded data (a fresh child process per fit, resource.getrusage), ours and the
peer's, on one thread and on all of them, at max_depth 10 and unlimited.

    python bench/bench_forests.py           # 100,000 rows, 20 columns, 100 trees, max_depth 10
    python bench/bench_forests.py --quick   # 10,000 rows, 20 trees; fit and predict only
    python bench/bench_forests.py --only memory --memory-trees 20 --memory-rows 1000000
    python bench/bench_forests.py --only predict --predict-rows 1000000   # ExtraTrees predict, 100 trees
    # one memory row (RandomForest regression, 50,000 rows x 50 columns, depth 10, all cores) and the
    # ExtraTrees predict row on 500,000 rows, each also with another build's torvo (DIR holds its
    # installed package) and a bit-for-bit check of the two builds' predictions:
    python bench/bench_forests.py --only memory --memory-rows 50000 --memory-workloads rf_regress \
        --memory-depths 10 --memory-threads all --before DIR
    python bench/bench_forests.py --only predict --predict-rows 500000 --before DIR
"""

from __future__ import annotations

import argparse
import json
import math
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

from pinned_predict import add_before_option

N_FEATURES = 20
MEMORY_FEATURES = 50
MAX_DEPTH = 10


def make_data(kind: str, n_rows: int, n_features: int = N_FEATURES, test_size=0.2):
    from sklearn.datasets import make_classification, make_regression
    from sklearn.model_selection import train_test_split

    if kind == "classif":
        x, y = make_classification(n_rows, n_features, random_state=0)
        y = y.astype(np.int64)
    else:
        x, y = make_regression(n_rows, n_features, n_informative=10, noise=10.0, random_state=0)
    x = np.ascontiguousarray(x, dtype=np.float64)
    return train_test_split(x, y, test_size=test_size, random_state=0)


def peer_model(forest: str, kind: str, n_trees: int, n_features: int = N_FEATURES):
    # Our classification forests search ceil(sqrt(p)) features per node, regression forests all p.
    from sklearn.ensemble import (
        ExtraTreesClassifier,
        ExtraTreesRegressor,
        RandomForestClassifier,
        RandomForestRegressor,
    )

    max_features = math.ceil(math.sqrt(n_features)) if kind == "classif" else 1.0
    cls = {
        ("rf", "classif"): RandomForestClassifier,
        ("rf", "regress"): RandomForestRegressor,
        ("et", "classif"): ExtraTreesClassifier,
        ("et", "regress"): ExtraTreesRegressor,
    }[(forest, kind)]
    return cls(n_estimators=n_trees, max_depth=MAX_DEPTH, max_features=max_features, n_jobs=-1, random_state=0)


def our_model(forest: str, n_trees: int):
    import torvo

    cls = torvo.RandomForest if forest == "rf" else torvo.ExtraTrees
    return cls(n_estimators=n_trees, max_depth=MAX_DEPTH, seed=0)


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def best_of(repeats: int, fn):
    best, out = math.inf, None
    for _ in range(repeats):
        t, out = timed(fn)
        best = min(best, t)
    return best, out


def score(kind: str, y_true, y_pred) -> float:
    from sklearn.metrics import accuracy_score, r2_score

    if kind == "classif":
        return 100.0 * accuracy_score(y_true, np.asarray(y_pred).astype(np.int64))
    return r2_score(y_true, y_pred)


def result_line(name, ours_s, peer_s, ours_score, peer_score) -> str:
    return (
        f"RESULT workload={name} ours_s={ours_s:.4f} peer_s={peer_s:.4f} ratio={ours_s / peer_s:.3f} "
        f"ours_score={ours_score:.3f} peer_score={peer_score:.3f}"
    )


def run_comparison(n_rows: int, n_trees: int, repeats: int) -> None:
    for kind in ("classif", "regress"):
        x_train, x_test, y_train, y_test = make_data(kind, n_rows)
        for forest in ("rf", "et"):
            ours = our_model(forest, n_trees)
            peer = peer_model(forest, kind, n_trees)
            ours_fit, _ = best_of(repeats, lambda: ours.fit(x_train, y_train))
            peer_fit, _ = best_of(repeats, lambda: peer.fit(x_train, y_train))
            ours_pred_s, ours_pred = best_of(repeats, lambda: ours.predict(x_test))
            peer_pred_s, peer_pred = best_of(repeats, lambda: peer.predict(x_test))
            ours_score = score(kind, y_test, ours_pred)
            peer_score = score(kind, y_test, peer_pred)
            name = f"{forest}_{kind}"
            print(result_line(f"{name}_fit", ours_fit, peer_fit, ours_score, peer_score), flush=True)
            print(result_line(f"{name}_predict", ours_pred_s, peer_pred_s, ours_score, peer_score), flush=True)


def run_large_predict(n_train: int, n_predict: int, n_trees: int, forests, before) -> None:
    """Prediction on n_predict held-out rows, trained on n_train, all cores: a child process per build
    (this one, and `before` when given) fits ours and the peer and times their predictions in turn."""
    builds = [("after", None)] + ([("before", before)] if before else [])
    with tempfile.TemporaryDirectory() as folder:
        for kind in ("classif", "regress"):
            for forest in forests:
                for label, path in builds:
                    out_path = os.path.join(folder, f"{label}.npy")
                    out = subprocess.run(
                        [sys.executable, __file__, "--predict-child", kind, forest, str(n_train), str(n_predict),
                         str(n_trees), out_path],
                        check=True, capture_output=True, text=True, env=build_env(path),
                    )
                    ours_s, peer_s, ours_score, peer_score = map(float, out.stdout.split()[-4:])
                    print(result_line(f"{forest}_{kind}_predict_{n_predict}_{label}", ours_s, peer_s, ours_score,
                                      peer_score) + f" load={os.getloadavg()[0]:.2f}", flush=True)
                if before:
                    same = np.load(os.path.join(folder, "after.npy")).tobytes() == \
                        np.load(os.path.join(folder, "before.npy")).tobytes()
                    print(f"CHECK workload={forest}_{kind}_predict_{n_predict} same_predictions_before_after={same}",
                          flush=True)


def predict_child(kind: str, forest: str, n_train: int, n_predict: int, n_trees: int, out_path: str) -> None:
    x_train, x_test, y_train, y_test = make_data(kind, n_train + n_predict, test_size=n_predict)
    ours, peer = our_model(forest, n_trees), peer_model(forest, kind, n_trees)
    ours.fit(x_train, y_train)
    peer.fit(x_train, y_train)
    # The two alternate, so a busy spell of the machine falls on both; each keeps its best time.
    best, outs = [math.inf, math.inf], [None, None]
    for _ in range(5):
        for i, model in enumerate((ours, peer)):
            seconds, outs[i] = timed(lambda: model.predict(x_test))
            best[i] = min(best[i], seconds)
    np.save(out_path, np.asarray(outs[0]))
    print(best[0], best[1], score(kind, y_test, outs[0]), score(kind, y_test, outs[1]))


def build_env(path):
    """The environment of a child that imports torvo from `path` (None: this build)."""
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (os.path.abspath(path), env.get("PYTHONPATH")) if p)
    return env


def scaling_child(n_threads: int, forest: str, data_path: str, n_trees: int) -> None:
    # oneTBB sizes its pool from the process affinity when torvo first runs parallel work.
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:n_threads]))
    data = np.load(data_path)
    model = our_model(forest, n_trees)
    seconds, _ = best_of(2, lambda: model.fit(data["x"], data["y"]))
    print(json.dumps({"seconds": seconds}))


def status_kb(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def reset_peak_kb() -> int:
    """Starts a new peak at the current resident size and returns that size (KB).

    resource.getrusage cannot serve here: after exec a child's ru_maxrss starts at the parent's
    resident size, and the data loading peaks above the fit's baseline. Linux resets the process's
    own high-water mark through /proc/self/clear_refs; where it cannot, the getrusage peak is used.
    """
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return status_kb("VmRSS")
    except OSError:
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def peak_kb() -> int:
    try:
        return status_kb("VmHWM")
    except OSError:
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def memory_child(lib: str, forest: str, kind: str, n_threads: int, depth: str, data_path: str,
                 n_trees: int) -> None:
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:n_threads]))
    data = np.load(data_path)
    x, y = np.ascontiguousarray(data["x"]), np.array(data["y"])
    max_depth = None if depth == "none" else int(depth)
    if lib == "ours":
        model = our_model(forest, n_trees)
        model.set_params(max_depth=max_depth)
    else:
        model = peer_model(forest, kind, n_trees, x.shape[1])
        model.set_params(max_depth=max_depth, n_jobs=n_threads)
    before = reset_peak_kb()
    model.fit(x, y)
    print(json.dumps({"mb": (peak_kb() - before) / 1024.0}))


def run_memory(n_rows: int, n_trees: int, workloads, depths, thread_counts, before) -> None:
    """Peak resident memory a fit adds above the loaded data, in MB (Linux reports ru_maxrss in KB);
    with `before`, also that build's fit (ours_before_mb)."""
    cores = len(os.sched_getaffinity(0))
    threads_of = {"1": 1, "all": cores}
    runs = [("ours", None), ("peer", None)] + ([("before", before)] if before else [])
    with tempfile.TemporaryDirectory() as folder:
        for kind in ("classif", "regress"):
            forests = [f for f in ("rf", "et") if workloads is None or f"{f}_{kind}" in workloads]
            if not forests:
                continue
            x_train, _, y_train, _ = make_data(kind, n_rows, MEMORY_FEATURES)
            data_path = os.path.join(folder, f"{kind}.npz")
            np.savez(data_path, x=x_train, y=y_train)
            for forest in forests:
                for depth in depths:
                    for threads in sorted({threads_of[t] for t in thread_counts}):
                        mb = {}
                        for name, path in runs:
                            lib = "peer" if name == "peer" else "ours"
                            out = subprocess.run(
                                [sys.executable, __file__, "--memory-child", lib, forest, kind, str(threads), depth,
                                 data_path, str(n_trees)],
                                check=True, capture_output=True, text=True, env=build_env(path),
                            )
                            mb[name] = json.loads(out.stdout.strip().splitlines()[-1])["mb"]
                        before_text = (f" ours_before_mb={mb['before']:.1f} "
                                       f"ratio_before={mb['before'] / max(mb['peer'], 1.0):.2f}" if before else "")
                        print(f"MEMORY workload={forest}_{kind}_fit depth={depth} threads={threads} "
                              f"rows={n_rows} cols={MEMORY_FEATURES} ours_mb={mb['ours']:.1f} "
                              f"peer_mb={mb['peer']:.1f} ratio={mb['ours'] / max(mb['peer'], 1.0):.2f}"
                              f"{before_text} load={os.getloadavg()[0]:.2f}", flush=True)


def run_scaling(n_rows: int, n_trees: int, quick: bool) -> None:
    cores = len(os.sched_getaffinity(0))
    steps = (1,) if quick else (1, 2, 4, 8, 16, 32, 64)
    counts = sorted({c for c in steps if c < cores} | {cores})
    x_train, _, y_train, _ = make_data("classif", n_rows)
    with tempfile.TemporaryDirectory() as folder:
        data_path = os.path.join(folder, "data.npz")
        np.savez(data_path, x=x_train, y=y_train)
        for forest in ("rf", "et"):
            times = {}
            for count in counts:
                out = subprocess.run(
                    [sys.executable, __file__, "--scaling-child", str(count), forest, data_path, str(n_trees)],
                    check=True,
                    capture_output=True,
                    text=True,
                )
                times[count] = json.loads(out.stdout.strip().splitlines()[-1])["seconds"]
            parts = " ".join(f"{c}:{times[c]:.3f}s(x{times[1] / times[c]:.2f})" for c in counts)
            print(f"SCALING forest={forest} classif fit threads:seconds(speedup) {parts}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="10,000 rows and 20 trees")
    parser.add_argument("--no-scaling", action="store_true", help="skip the thread-scaling runs")
    parser.add_argument("--no-memory", action="store_true", help="skip the peak-memory runs")
    parser.add_argument("--only", choices=("compare", "scaling", "memory", "predict"),
                        help="run one part only (predict: ExtraTrees on --predict-rows rows)")
    parser.add_argument("--memory-rows", type=int, help="rows of the memory runs (default: as the rest)")
    parser.add_argument("--memory-trees", type=int, help="trees of the memory runs (default: as the rest)")
    parser.add_argument("--predict-rows", type=int, default=1_000_000, help="rows predicted by --only predict")
    parser.add_argument("--predict-forests", default="et", help="forests of --only predict, e.g. et,rf")
    parser.add_argument("--memory-workloads", help="memory runs of these only, e.g. rf_regress,et_classif")
    parser.add_argument("--memory-depths", default=f"{MAX_DEPTH},none", help="max_depth of the memory runs")
    parser.add_argument("--memory-threads", default="1,all", help="threads of the memory runs: 1, all or both")
    add_before_option(parser)
    parser.add_argument("--scaling-child", nargs=4, help=argparse.SUPPRESS)
    parser.add_argument("--memory-child", nargs=7, help=argparse.SUPPRESS)
    parser.add_argument("--predict-child", nargs=6, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.scaling_child:
        threads, forest, data_path, trees = args.scaling_child
        scaling_child(int(threads), forest, data_path, int(trees))
        return
    if args.memory_child:
        lib, forest, kind, threads, depth, data_path, trees = args.memory_child
        memory_child(lib, forest, kind, int(threads), depth, data_path, int(trees))
        return
    if args.predict_child:
        kind, forest, n_train, n_predict, trees, out_path = args.predict_child
        predict_child(kind, forest, int(n_train), int(n_predict), int(trees), out_path)
        return
    n_rows, n_trees, repeats = (10_000, 20, 1) if args.quick else (100_000, 100, 2)
    print(f"# {n_rows} rows x {N_FEATURES} columns, {n_trees} trees, max_depth={MAX_DEPTH}, "
          f"{len(os.sched_getaffinity(0))} cores; classification score = accuracy %, regression = R^2")
    if args.only in (None, "compare"):
        run_comparison(n_rows, n_trees, repeats)
    if args.only == "predict":
        run_large_predict(n_rows, args.predict_rows, n_trees, args.predict_forests.split(","), args.before)
    # The thread-scaling and memory runs start dozens of child processes; a quick run leaves them to --only.
    full = args.only is None and not args.quick
    if args.only == "scaling" or (full and not args.no_scaling):
        run_scaling(n_rows, n_trees, args.quick)
    if args.only == "memory" or (full and not args.no_memory):
        workloads = args.memory_workloads.split(",") if args.memory_workloads else None
        run_memory(args.memory_rows or n_rows, args.memory_trees or n_trees, workloads, args.memory_depths.split(","),
                   args.memory_threads.split(","), args.before)


if __name__ == "__main__":
    main()
