"""The single-model wrappers against what a scikit-learn user would write:

- TargetTransformRegressor("random_forest", "log1p") against TransformedTargetRegressor over
  RandomForestRegressor(n_jobs=-1) with log1p / expm1, on a positive right-skewed target (R^2 on the
  target's own scale);
- CostSensitiveClassifier("random_forest", C) against RandomForestClassifier(n_jobs=-1) followed by a NumPy
  expected-cost argmin, on make_classification (score: mean test cost under C, lower is better);
- each wrapper against its bare base learner (torvo.RandomForest) in the same run: the wrapper's
  overhead for fit and for predict (the "peer" columns there are the bare base).

Same data, one run each, 80/20 split. Prints RESULT lines (fit + predict time per workload).

    python bench/bench_cost_and_transform.py           # 100,000 rows x 20
    python bench/bench_cost_and_transform.py --quick   # 4,000 rows
"""
import argparse
import os

import numpy as np

from best_of import timed

N_FEATURES = 20
COSTS = np.array([[0.0, 1.0], [5.0, 0.0]])


def split(x, y):
    from sklearn.model_selection import train_test_split

    return train_test_split(np.ascontiguousarray(x), y, test_size=0.2, random_state=0)


def skewed_regression(n_rows):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(n_rows, N_FEATURES))
    signal = x[:, :5] @ np.array([0.6, -0.4, 0.3, 0.2, -0.1]) + 0.2 * x[:, 5] * x[:, 6]
    return split(x, np.expm1(signal + 0.2 * rng.normal(size=n_rows) + 1.0))


def classification(n_rows):
    from sklearn.datasets import make_classification

    x, y = make_classification(n_rows, N_FEATURES, random_state=0)
    return split(x, y.astype(np.int64))


def fit_predict(model, x_train, y_train, x_test):
    """(fit seconds, predict seconds, predictions)."""
    fit_s, _ = timed(lambda: model.fit(x_train, y_train))
    predict_s, pred = timed(lambda: model.predict(x_test))
    return fit_s, predict_s, pred


def report(name, ours_s, peer_s, ours_score, peer_score):
    print(f"RESULT workload={name} ours_s={ours_s:.4f} peer_s={peer_s:.4f} ratio={ours_s / peer_s:.3f} "
          f"ours_score={ours_score:.4f} peer_score={peer_score:.4f}", flush=True)


def report_overhead(name, wrapped, bare, ours_score, peer_score):
    for i, stage in enumerate(("fit", "predict")):
        report(f"{name}_overhead_{stage}", wrapped[i], bare[i], ours_score, peer_score)


def overhead_pair(run_wrapped, run_bare, first_wrapped):
    """Best of two for the wrapper and for its bare base, run alternately: a single run of each is
    within the machine's noise of the few per cent the wrapper adds."""
    wrapped = [first_wrapped]
    bare = [run_bare()]
    wrapped.append(run_wrapped())
    bare.append(run_bare())
    best = lambda runs: (min(r[0] for r in runs), min(r[1] for r in runs), runs[-1][2])  # noqa: E731
    return best(wrapped), best(bare)


def mean_cost(y_true, labels):
    return float(COSTS[y_true, np.asarray(labels).astype(np.int64)].mean())


def bench_target_transform(n_rows):
    import torvo
    from sklearn.compose import TransformedTargetRegressor
    from sklearn.ensemble import RandomForestRegressor
    from sklearn.metrics import r2_score

    x_train, x_test, y_train, y_test = skewed_regression(n_rows)
    ours = fit_predict(torvo.TargetTransformRegressor("random_forest", "log1p"), x_train, y_train, x_test)
    peer = fit_predict(TransformedTargetRegressor(RandomForestRegressor(n_jobs=-1), func=np.log1p,
                                                  inverse_func=np.expm1), x_train, y_train, x_test)
    report("target_transform_log1p_forest", ours[0] + ours[1], peer[0] + peer[1], r2_score(y_test, ours[2]),
           r2_score(y_test, peer[2]))
    # The bare base on the transformed target does the same work without the wrapper. The registry's
    # "random_forest" grows unlimited depth; the class's own default stops at 10.
    wrapped, bare = overhead_pair(
        lambda: fit_predict(torvo.TargetTransformRegressor("random_forest", "log1p"), x_train, y_train, x_test),
        lambda: fit_predict(torvo.RandomForest(max_depth=None), x_train, np.log1p(y_train), x_test), ours)
    report_overhead("target_transform_log1p_forest", wrapped, bare, r2_score(y_test, ours[2]),
                    r2_score(y_test, np.expm1(bare[2])))


def bench_cost_sensitive(n_rows):
    import torvo
    from sklearn.ensemble import RandomForestClassifier

    x_train, x_test, y_train, y_test = classification(n_rows)
    ours = fit_predict(torvo.CostSensitiveClassifier("random_forest", COSTS.tolist()), x_train, y_train, x_test)
    peer_model = RandomForestClassifier(n_jobs=-1)
    fit_s, _ = timed(lambda: peer_model.fit(x_train, y_train))
    predict_s, peer_labels = timed(lambda: np.argmin(peer_model.predict_proba(x_test) @ COSTS, axis=1))
    report("cost_sensitive_forest", ours[0] + ours[1], fit_s + predict_s, mean_cost(y_test, ours[2]),
           mean_cost(y_test, peer_labels))
    def bare_run():
        bare_model = torvo.RandomForest(max_depth=None)
        bare_fit_s, _ = timed(lambda: bare_model.fit(x_train, y_train))
        bare_predict_s, labels = timed(lambda: np.argmin(bare_model.predict_proba(x_test) @ COSTS, axis=1))
        return bare_fit_s, bare_predict_s, labels

    wrapped, bare = overhead_pair(
        lambda: fit_predict(torvo.CostSensitiveClassifier("random_forest", COSTS.tolist()), x_train, y_train, x_test),
        bare_run, ours)
    report_overhead("cost_sensitive_forest", wrapped, bare, mean_cost(y_test, ours[2]), mean_cost(y_test, bare[2]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="4,000 rows")
    args = parser.parse_args()
    n_rows = 4_000 if args.quick else 100_000
    print(f"# {n_rows} rows x {N_FEATURES} columns, {len(os.sched_getaffinity(0))} cores, "
          f"load {os.getloadavg()[0]:.1f}; regression score = R^2, cost-sensitive score = mean test cost")
    bench_target_transform(n_rows)
    bench_cost_sensitive(n_rows)


if __name__ == "__main__":
    main()
