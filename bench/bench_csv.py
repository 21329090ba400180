"""CsvLoader against pandas.read_csv (C engine), on one core pinned and on all cores, in one run;
pandas' pyarrow engine and numpy.loadtxt as context.

The one-core figures come from a child process pinned to one core before it imports anything, so
that every thread of both readers (torvo's pool, any threads pandas starts) shares that core; pinning
the benchmark's own thread would leave an already started pool on all cores.

Workloads: 1,000,000 x 10 and 200,000 x 100 numbers written with %.6f (load_regress), and the
classification variant with a text column of 50 distinct labels (load_classif). The scores are
throughput in MB/s. The peak memory of a load in a fresh process is printed beside the file size.

    python bench/bench_csv.py           # full sizes
    python bench/bench_csv.py --quick   # a hundredth of the rows
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

import torvo


def write_file(path, n_rows, n_features, with_labels, seed=0):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(n_rows, n_features))
    names = [f"f{i}" for i in range(n_features)]
    frame = pd.DataFrame(data, columns=names)
    if with_labels:
        frame.insert(1, "kind", np.array([f"label{k}" for k in range(50)])[rng.integers(0, 50, n_rows)])
        frame["target"] = rng.integers(0, 5, n_rows)
    else:
        frame["target"] = rng.normal(size=n_rows)
    frame.to_csv(path, index=False, float_format="%.6f")


def best_time(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


# Run in the pinned child: it pins itself before pandas or torvo starts a thread (threads inherit the
# affinity), then prints the best time of ours and of pandas' C engine.
PINNED_CHILD = r"""
import os, sys, time
os.sched_setaffinity(0, {int(sys.argv[5])})
import pandas as pd
import torvo
path, method, repeats = sys.argv[1], sys.argv[2], int(sys.argv[4])
categorical = sys.argv[3].split(",") if sys.argv[3] else []
def best(fn):
    fn()
    out = float("inf")
    for _ in range(repeats):
        start = time.perf_counter(); fn(); out = min(out, time.perf_counter() - start)
    return out
ours = best(lambda: getattr(torvo.CsvLoader(path, "target", categorical=categorical), method)())
peer = best(lambda: pd.read_csv(path, engine="c"))
print(ours, peer)
"""


def pinned_times(path, method, categorical, repeats):
    """(ours, pandas C) best times in a child process whose every thread runs on one core."""
    core = min(os.sched_getaffinity(0))
    args = [sys.executable, "-c", PINNED_CHILD, path, method, ",".join(categorical), str(repeats), str(core)]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), float(out[1])


def peak_rss_mb(path, method):
    """Peak resident memory (VmHWM) of a fresh process before and after one load."""
    code = ("import torvo\n"
            "def hwm():\n"
            "    return next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmHWM'))\n"
            "before = hwm()\n"
            f"torvo.CsvLoader({path!r}, 'target').{method}()\n"
            "print(before, hwm())")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]) / 1024, int(out[1]) / 1024


def report(workload, ours_s, peer_s, megabytes):
    print(f"RESULT workload={workload} ours_s={ours_s:.6f} peer_s={peer_s:.6f} ratio={ours_s / peer_s:.4f} "
          f"ours_score={megabytes / ours_s:.1f} peer_score={megabytes / peer_s:.1f}", flush=True)


def run(tmp, n_rows, n_features, with_labels, repeats):
    path = os.path.join(tmp, f"bench_{n_rows}_{n_features}_{with_labels}.csv")
    write_file(path, n_rows, n_features, with_labels)
    megabytes = os.path.getsize(path) / 1e6
    method = "load_classif" if with_labels else "load_regress"
    name = f"csv_{method}_{n_rows}x{n_features}"

    categorical = ["kind"] if with_labels else []

    def ours():
        return getattr(torvo.CsvLoader(path, "target", categorical=categorical), method)()

    ours()  # warm the page cache and the thread pool
    pandas_s = best_time(lambda: pd.read_csv(path, engine="c"), repeats)
    ours_s = best_time(ours, repeats)
    pinned_s, pandas_pinned_s = pinned_times(path, method, categorical, repeats)
    report(f"{name}_one_core_vs_pandas_c", pinned_s, pandas_pinned_s, megabytes)
    report(f"{name}_all_cores_vs_pandas_c", ours_s, pandas_s, megabytes)
    arrow_s = best_time(lambda: pd.read_csv(path, engine="pyarrow"), repeats)
    print(f"# {name}: {megabytes:.1f} MB; pandas pyarrow engine {arrow_s:.3f} s (ours/arrow "
          f"{ours_s / arrow_s:.3f})", flush=True)
    if not with_labels:
        loadtxt_s = best_time(lambda: np.loadtxt(path, delimiter=",", skiprows=1), 1)
        print(f"# {name}: numpy.loadtxt {loadtxt_s:.3f} s (ours/loadtxt {ours_s / loadtxt_s:.3f})", flush=True)
    before, after = peak_rss_mb(path, method)
    print(f"# {name}: peak memory {after:.0f} MB after a load, {before:.0f} MB before it, for a {megabytes:.0f} MB "
          f"file", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="a hundredth of the rows")
    args = parser.parse_args()
    scale = 100 if args.quick else 1
    with tempfile.TemporaryDirectory() as tmp:
        for n_rows, n_features in ((1_000_000, 10), (200_000, 100)):
            for with_labels in (False, True):
                run(tmp, n_rows // scale, n_features, with_labels, 3)


if __name__ == "__main__":
    main()
