"""ExtremeLearningMachine against a NumPy ridge on random features (the same standardisation, a
uniform(-1, 1) layer, sigmoid, np.linalg.solve with regularization 0.001), the nearest peer doing
the same job, on the same data in one run. Scores: R² (regression) or accuracy (classification) on
held-out rows.

    python bench/bench_elm.py           # 200,000 x 5 with 10 units; 50,000 x 20 with 200 units, 10 classes
    python bench/bench_elm.py --quick   # a tenth of the rows
"""

from __future__ import annotations

import argparse

import numpy as np

from best_of import timed


def numpy_elm(x, y, n_hidden, n_outputs, seed=0):
    mean, std = x.mean(axis=0), x.std(axis=0)
    std[std < 1e-12] = 1.0
    rng = np.random.default_rng(seed)
    w = rng.uniform(-1.0, 1.0, size=(x.shape[1], n_hidden))
    b = rng.uniform(-1.0, 1.0, size=n_hidden)
    h = 1.0 / (1.0 + np.exp(-(((x - mean) / std) @ w + b)))
    t = np.eye(n_outputs)[y] if n_outputs > 1 else y[:, None]
    beta = np.linalg.solve(h.T @ h + 0.001 * np.eye(n_hidden), h.T @ t)
    return lambda xn: (1.0 / (1.0 + np.exp(-(((xn - mean) / std) @ w + b)))) @ beta


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    import torvo

    scale = 10 if args.quick else 1
    rng = np.random.default_rng(0)
    for name, n, p, units, k in (("regression", 200_000 // scale, 5, 10, 1),
                                 ("classif_10", 50_000 // scale, 20, 200, 10)):
        x = rng.normal(size=(n, p))
        if k == 1:
            y = np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + 0.1 * rng.normal(size=n)
        else:
            y = (np.floor((x[:, 0] + x[:, 1] * 0.5) * 2.0) % k).astype(np.int64)
        split = int(n * 0.8)
        xt, yt = x[split:], y[split:]
        x, y = x[:split], y[:split]
        ours = torvo.ExtremeLearningMachine(n_hidden=units, regularization=0.001, seed=0)
        t_ours, _ = timed(lambda: ours.fit(x, y))
        t_peer, peer = timed(lambda: numpy_elm(x, y, units, k))
        if k == 1:
            def r2(pred):
                return 1.0 - np.sum((yt - pred) ** 2) / np.sum((yt - yt.mean()) ** 2)
            s_ours, s_peer = r2(ours.predict(xt)), r2(peer(xt)[:, 0])
        else:
            s_ours, s_peer = np.mean(ours.predict(xt) == yt), np.mean(np.argmax(peer(xt), axis=1) == yt)
        print(f"RESULT workload=elm_{name}_{split}x{p}_h{units} ours_s={t_ours:.4f} peer_s={t_peer:.4f} "
              f"ratio={t_ours / t_peer:.3f} ours_score={s_ours:.4f} peer_score={s_peer:.4f}", flush=True)


if __name__ == "__main__":
    main()
