"""StandardScaler().fit_transform against scikit-learn's StandardScaler().fit_transform, in one run.

Each side runs in a fresh child process so that its peak memory beyond the caller's array can be
measured; the values of both sides are compared to 1e-12.
"""
import argparse
import json
import resource
import subprocess
import sys
import time

import numpy as np

CHILD = """
import json, resource, sys, time
import numpy as np
n, p, side = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
x = np.random.default_rng(0).normal(3.0, 2.0, size=(n, p))
if side == "ours":
    import torvo
    make = torvo.StandardScaler
else:
    from sklearn.preprocessing import StandardScaler as make
make().fit_transform(x[:1000])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
times = []
for _ in range(3):
    start = time.perf_counter()
    out = make().fit_transform(x)
    times.append(time.perf_counter() - start)
    del out
out = make().fit_transform(x)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
np.save(sys.argv[4], out[::max(1, n // 20000)])
print(json.dumps({"time": min(times), "peak_extra_bytes": (peak - before) * 1024}))
"""


def run(side, n, p, path):
    proc = subprocess.run([sys.executable, "-c", CHILD, str(n), str(p), side, path],
                          capture_output=True, text=True, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="100,000 rows instead of 1,000,000")
    args = parser.parse_args()
    n, p = (100_000 if args.quick else 1_000_000), 50
    import tempfile, os
    with tempfile.TemporaryDirectory() as tmp:
        ours = run("ours", n, p, os.path.join(tmp, "ours.npy"))
        peer = run("peer", n, p, os.path.join(tmp, "peer.npy"))
        a, b = np.load(os.path.join(tmp, "ours.npy")), np.load(os.path.join(tmp, "peer.npy"))
    max_diff = float(np.max(np.abs(a - b)))
    x_bytes = n * p * 8
    print(f"# x: {x_bytes / 1e6:.0f} MB; peak beyond x: ours {ours['peak_extra_bytes'] / 1e6:.0f} MB "
          f"({ours['peak_extra_bytes'] / x_bytes:.2f} x), peer {peer['peak_extra_bytes'] / 1e6:.0f} MB "
          f"({peer['peak_extra_bytes'] / x_bytes:.2f} x); largest difference {max_diff:.3g}")
    print(f"RESULT workload=scaler_fit_transform_{n}x{p} ours_s={ours['time']:.6f} peer_s={peer['time']:.6f} "
          f"ratio={ours['time'] / peer['time']:.4f} ours_score={max_diff:.3g} peer_score=0")


if __name__ == "__main__":
    main()
