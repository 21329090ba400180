"""The S-, T-, X-, R- and DR-learners against econml's estimators over scikit-learn forests, in one run.

Ours use "random_forest" for every role; econml uses RandomForestRegressor(100, n_jobs=-1) for every
outcome and effect model and RandomForestClassifier(100, n_jobs=-1) for every propensity. The
cross-fitted pair: econml's DRLearner(cv=5) against our DrLearner, and NonParamDML with a discrete
treatment and cv=5 (the same residual-on-residual fit with squared-residual weights) against our
RLearner; both of ours use their default 5 folds.
Data: synthetic units with a known heterogeneous effect 1 + x1 + 0.5 * x2 > 0; the score is the
absolute ATE error against the sample's true average effect (and the CATE RMSE).
"""
import argparse
import warnings

import numpy as np

import torvo
from best_of import timed

warnings.filterwarnings("ignore")


def report(workload, ours_s, peer_s, ours_score, peer_score):
    print(f"RESULT workload={workload} ours_s={ours_s:.6f} peer_s={peer_s:.6f} ratio={ours_s / peer_s:.4f} "
          f"ours_score={ours_score} peer_score={peer_score}", flush=True)


def synthetic(n, p, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p))
    propensity = 1.0 / (1.0 + np.exp(-0.8 * x[:, 0]))
    t = (rng.random(n) < propensity).astype(np.int64)
    tau = 1.0 + x[:, 1] + 0.5 * (x[:, 2] > 0)
    y = x[:, 0] + 0.5 * x[:, 3] ** 2 + np.sin(x[:, 4]) + t * tau + rng.normal(scale=0.5, size=n)
    return x, t, y, tau


def score(cate, ate, tau):
    return f"ate_err={abs(ate - tau.mean()):.4f},cate_rmse={np.sqrt(np.mean((cate - tau) ** 2)):.4f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="a smaller data set")
    parser.add_argument("--only", default="", help="comma-separated workloads, e.g. dr_learner,r_learner")
    args = parser.parse_args()
    from econml.dml import NonParamDML
    from econml.dr import DRLearner
    from econml.metalearners import SLearner, TLearner, XLearner
    from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

    n, p = (800, 10) if args.quick else (20_000, 10)
    folds = 2 if args.quick else 5  # the cross-fitted learners, on both sides
    x, t, y, tau = synthetic(n, p)

    def regressor():
        return RandomForestRegressor(100, n_jobs=-1)

    def classifier():
        return RandomForestClassifier(100, n_jobs=-1)

    rf = "random_forest"
    cases = {
        "s_learner": (torvo.SLearner(rf), lambda: SLearner(overall_model=regressor())),
        "t_learner": (torvo.TLearner(rf, rf), lambda: TLearner(models=regressor())),
        "x_learner": (torvo.XLearner(rf, rf, rf, rf, rf),
                      lambda: XLearner(models=regressor(), cate_models=regressor(), propensity_model=classifier())),
        "dr_learner": (torvo.DrLearner(rf, rf, rf, rf, cv_folds=folds),
                       lambda: DRLearner(model_propensity=classifier(), model_regression=regressor(),
                                         model_final=regressor(), cv=folds)),
        "r_learner": (torvo.RLearner(rf, rf, rf, cv_folds=folds),
                      lambda: NonParamDML(model_y=regressor(), model_t=classifier(), model_final=regressor(),
                                          discrete_treatment=True, cv=folds)),
    }
    only = set(args.only.split(",")) if args.only else set(cases)
    for name, (ours, make_peer) in cases.items():
        if name not in only:
            continue
        ours_s, out = timed(lambda: ours.estimate(x, t, y), repeats=1)

        def peer_run():
            peer = make_peer().fit(y, t, X=x)
            return np.asarray(peer.effect(x)).ravel()

        peer_s, peer_cate = timed(peer_run, repeats=1)
        report(f"{name}_{n}x{p}", ours_s, peer_s, score(out["cate"], out["ate"], tau),
               score(peer_cate, float(peer_cate.mean()), tau))


if __name__ == "__main__":
    main()
