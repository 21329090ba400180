"""CsvLoader.load_regress against pandas.read_csv (C engine) and numpy.loadtxt on one generated file.

Prints one RESULT line per peer; the scores are throughput in MB/s.
"""

import argparse
import os
import tempfile
import time

import numpy as np
import pandas as pd

import torvo


def write_file(path, n_rows, n_features, seed=0):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(n_rows, n_features + 1))
    header = ",".join([f"f{i}" for i in range(n_features)] + ["target"])
    np.savetxt(path, data, fmt="%.6f", delimiter=",", header=header, comments="")


def best_time(fn, repeats):
    """Best wall time, the process CPU time of that run (shows threads a peer uses), the result."""
    best, cpu, result = float("inf"), 0.0, None
    for _ in range(repeats):
        start, start_cpu = time.perf_counter(), time.process_time()
        result = fn()
        wall = time.perf_counter() - start
        if wall < best:
            best, cpu = wall, time.process_time() - start_cpu
    return best, cpu, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="50,000 rows instead of 1,000,000")
    args = parser.parse_args()
    n_rows = 50_000 if args.quick else 1_000_000
    n_features = 10
    repeats = 3

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.csv")
        write_file(path, n_rows, n_features)
        megabytes = os.path.getsize(path) / 1e6

        def ours():
            return torvo.CsvLoader(path, "target").load_regress()

        def with_pandas():
            frame = pd.read_csv(path, engine="c")
            return frame.drop(columns="target").to_numpy(np.float64), frame["target"].to_numpy(np.float64)

        def with_loadtxt():
            data = np.loadtxt(path, delimiter=",", skiprows=1, dtype=np.float64)
            return data[:, :-1], data[:, -1]

        ours()  # warm the page cache
        ours_s, ours_cpu, (x, y, _) = best_time(ours, repeats)
        print(
            f"# file: {n_rows} x {n_features + 1}, {megabytes:.1f} MB; "
            f"ours {megabytes / ours_s:.1f} MB/s (cpu {ours_cpu:.3f} s)"
        )
        for name, peer in (("pandas_read_csv", with_pandas), ("numpy_loadtxt", with_loadtxt)):
            peer_s, peer_cpu, (px, py) = best_time(peer, repeats)
            same = np.array_equal(x, px) and np.array_equal(y, py)
            print(
                f"# {name}: {megabytes / peer_s:.1f} MB/s (cpu {peer_cpu:.3f} s), "
                f"ratio ours/peer {ours_s / peer_s:.3f}, identical values: {same}"
            )
            print(
                f"RESULT workload=csv_load_regress_vs_{name} ours_s={ours_s:.6f} peer_s={peer_s:.6f} "
                f"ratio={ours_s / peer_s:.4f} ours_score={megabytes / ours_s:.1f} peer_score={megabytes / peer_s:.1f}"
            )


if __name__ == "__main__":
    main()
