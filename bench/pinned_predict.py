"""Prediction time of torvo and its peer in one child process pinned with taskset to one core, for the
benchmarks' one-core predict rows. With a second torvo install (`--before DIR`, a folder holding an
installed `torvo` package, e.g. copied from a build of main) the same child runs again importing torvo
from there, and the two builds' predictions are compared bit for bit. Not a benchmark itself
(run_all.py runs bench_*.py)."""
import os
import subprocess
import sys
import tempfile

import numpy as np

# The child's code is given by the calling benchmark. It reads argv[1] (a folder with x.npy, y.npy,
# xp.npy, yp.npy), trains ours and the peer, times their predictions, saves ours to argv[2] and prints
# "ours_s peer_s ours_score peer_score" on its last line.
# The two calls alternate, so a busy spell on the core falls on both; each keeps its best time.
TIMING = r"""
import time
def best_of_both(ours, peer, repeats=9):
    best, outs = [float("inf")] * 2, [None] * 2
    for _ in range(repeats):
        for i, fn in enumerate((ours, peer)):
            start = time.perf_counter(); outs[i] = fn(); best[i] = min(best[i], time.perf_counter() - start)
    return best[0], best[1], outs[0], outs[1]
"""


def add_before_option(parser):
    parser.add_argument("--before", default=None,
                        help="a folder holding another torvo install: the rows marked _before run with it")


def one_core_rows(workload, child_code, x, y, xp, yp, before, peer):
    """Prints a RESULT line for this build (and one for `before` when given) with the load average,
    then whether both builds predicted the same bits."""
    core = sorted(os.sched_getaffinity(0))[-1]
    builds = [("after", None)] + ([("before", before)] if before else [])
    with tempfile.TemporaryDirectory() as folder:
        np.save(folder + "/x.npy", x)
        np.save(folder + "/y.npy", y)
        np.save(folder + "/xp.npy", xp)
        np.save(folder + "/yp.npy", yp)
        for label, path in builds:
            env = dict(os.environ)
            if path:
                env["PYTHONPATH"] = os.pathsep.join(p for p in (os.path.abspath(path), env.get("PYTHONPATH")) if p)
            out = subprocess.run(["taskset", "-c", str(core), sys.executable, "-c", TIMING + child_code, folder,
                                  f"{folder}/{label}.npy"], capture_output=True, text=True, check=True, env=env)
            ours_s, peer_s, ours_score, peer_score = map(float, out.stdout.split()[-4:])
            load = os.getloadavg()[0]
            print(f"RESULT workload={workload}_{label} ours_s={ours_s:.4f} peer_s={peer_s:.4f} "
                  f"ratio={ours_s / peer_s:.3f} ours_score={ours_score:.5f} peer_score={peer_score:.5f} "
                  f"peer={peer}_1core core={core} load={load:.2f}", flush=True)
        if before:
            same = np.load(f"{folder}/after.npy").tobytes() == np.load(f"{folder}/before.npy").tobytes()
            print(f"CHECK workload={workload} same_predictions_before_after={same}", flush=True)
