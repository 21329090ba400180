"""The cross-fitted causal classes RLearner and DrLearner: effects on data with a known answer, the
residual screen of the R-learner, the non-finite pseudo-outcome refusal of the DR-learner (its
propensity_clip refusal is tested with the X-learner's in test_causal.py), the fold refusals of the
cross-fitting and the class frame of both."""
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import torvo
from torvo import CrossValidation, DrLearner, KNearestNeighbors, LinearRegression, LogisticRegression, RLearner

FOLD_LACKS_ARM = "invalid parameter: a cross-fitting fold has no units in one treatment arm; use fewer folds or more data"
ALL_SCREENED = ("invalid parameter: RLearner: every unit's treatment residual was below residual_clip -- the "
                "propensity model may be too close to deterministic; try a lower clip or a different propensity "
                "learner")
LINEAR_R = ("linear_regression", "logistic_regression", "linear_regression")
LINEAR_DR = ("linear_regression", "linear_regression", "logistic_regression", "linear_regression")


def row_order_mean(values):
    total = -0.0
    for v in values:
        total += v
    return total / len(values)


def constant_effect_data(n=600, effect=2.0, seed=0):
    """A confounded treatment (its probability rises with x0) and an effect of `effect` for every unit."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    t = (rng.random(n) < 1.0 / (1.0 + np.exp(-x[:, 0]))).astype(np.int64)
    y = 1.0 + 2.0 * x[:, 0] - x[:, 1] + effect * t + rng.normal(scale=0.1, size=n)
    return x, t, y


def separated_data(n=40):
    """Arms far apart in x0: a tree's out-of-fold probabilities are exactly 0 or 1."""
    rng = np.random.default_rng(5)
    t = (np.arange(n) % 2).astype(np.int64)
    x = np.column_stack([np.where(t == 1, 5.0, -5.0) + rng.normal(scale=0.1, size=n), rng.normal(size=n)])
    y = x[:, 1] + 3.0 * t
    return x, t, y


# --- effects -------------------------------------------------------------------------------------

def test_dr_learner_with_clip_one_half_on_exact_lines():
    x = np.linspace(-2.0, 3.0, 30).reshape(-1, 1)
    t = np.array([0, 1, 1] * 10)
    y = np.where(t == 1, -1.0 * x[:, 0] + 3.0, 2.0 * x[:, 0] + 1.0)
    out = DrLearner(*LINEAR_DR, propensity_clip=0.5).estimate(x, t, y)
    # Out-of-fold lines are exact, so every pseudo-outcome is the difference of the two lines.
    np.testing.assert_allclose(out["cate"], -3.0 * x[:, 0] + 2.0, rtol=0, atol=1e-9)
    assert out["ate"] == row_order_mean(out["cate"])
    assert math.isclose(out["ate"], -3.0 * x[:, 0].mean() + 2.0, abs_tol=1e-9)


def out_of_fold(x, folds, fit_predict):
    """Each unit's value from the model of the fold that held it out."""
    out = np.zeros(len(x))
    for train, test in folds:
        out[test] = fit_predict(np.asarray(train), np.asarray(test))
    return out


def fitted(model, x, y, weights=None):
    model.fit(x, y, sample_weight=weights) if weights is not None else model.fit(x, y)
    return model


def dr_answer(x, t, y, clip, folds):
    """The DR-learner's steps with the same learners trained from Python."""
    def arm_model(arm):
        def fit_predict(train, test):
            rows = train[t[train] == arm]
            return fitted(LinearRegression(), x[rows], y[rows]).predict(x[test])
        return fit_predict
    mu0, mu1 = out_of_fold(x, folds, arm_model(0)), out_of_fold(x, folds, arm_model(1))
    e = out_of_fold(x, folds, lambda train, test: fitted(LogisticRegression(), x[train], t[train])
                    .predict_proba(x[test])[:, 1])
    c = np.clip(e, clip, 1 - clip)
    phi = (y - mu1) * t / c + (mu1 - mu0) - (y - mu0) * (1 - t) / (1 - c)
    return fitted(LinearRegression(), x, phi).predict(x)


def copies(weights):
    """Row copies of a weight list: round(w / mean * 3), halves away from zero, kept within [1, 20]."""
    q = weights / weights.mean() * 3.0
    return np.clip(np.floor(np.abs(q) + 0.5) * np.sign(q), 1, 20).astype(int)


def r_answer(x, t, y, clip, folds, effect):
    """The R-learner's steps with the same learners trained from Python."""
    m = out_of_fold(x, folds, lambda train, test: fitted(LinearRegression(), x[train], y[train]).predict(x[test]))
    e = out_of_fold(x, folds, lambda train, test: fitted(LogisticRegression(), x[train], t[train])
                    .predict_proba(x[test])[:, 1])
    r = t - e
    kept = np.abs(r) >= max(clip, 1e-8)
    pseudo, weights = (y - m)[kept] / r[kept], r[kept] ** 2
    if effect == "knn":
        rows = np.repeat(np.flatnonzero(kept), copies(weights))
        return fitted(KNearestNeighbors(), x[rows], np.repeat(pseudo, copies(weights))).predict(x)
    return fitted(LinearRegression(), x[kept], pseudo, weights).predict(x)


@pytest.mark.parametrize("clip", [1e-3, 0.2])
def test_dr_learner_matches_its_steps_done_from_python(clip):
    x, t, y = constant_effect_data(90, seed=3)
    folds = CrossValidation(4, 9).splits(len(y))
    out = DrLearner(*LINEAR_DR, cv_folds=4, cv_seed=9, propensity_clip=clip).estimate(x, t, y)
    np.testing.assert_allclose(out["cate"], dr_answer(x, t, y, clip, folds), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("effect", ["linear_regression", "knn"])
def test_r_learner_matches_its_steps_done_from_python(effect):
    x, t, y = constant_effect_data(90, seed=4)
    folds = CrossValidation(3, 5).splits(len(y))
    out = RLearner("linear_regression", "logistic_regression", effect, cv_folds=3, cv_seed=5,
                   residual_clip=0.3).estimate(x, t, y)
    np.testing.assert_allclose(out["cate"], r_answer(x, t, y, 0.3, folds, effect), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("cls, ids", [(RLearner, LINEAR_R), (RLearner, LINEAR_R[:2] + ("knn",)),
                                      (DrLearner, LINEAR_DR), (DrLearner, LINEAR_DR[:3] + ("knn",))])
def test_a_constant_effect_is_recovered(cls, ids):
    x, t, y = constant_effect_data()
    out = cls(*ids).estimate(x, t, y)
    assert out["ate"] == row_order_mean(out["cate"])
    assert abs(out["ate"] - 2.0) < 0.1
    if ids[-1] == "linear_regression":
        assert np.abs(out["cate"] - 2.0).max() < 0.3
    again = cls(*ids).estimate(x, t, y)
    np.testing.assert_array_equal(again["cate"], out["cate"])


def test_seed_and_folds_change_the_cross_fit():
    x, t, y = constant_effect_data(200)
    base = RLearner(*LINEAR_R).estimate(x, t, y)["cate"]
    assert not np.array_equal(RLearner(*LINEAR_R, cv_seed=7).estimate(x, t, y)["cate"], base)
    assert not np.array_equal(RLearner(*LINEAR_R, cv_folds=3).estimate(x, t, y)["cate"], base)


ONE_CORE_CHILD = textwrap.dedent(
    """
    import os, sys
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    import numpy as np
    import torvo
    data = np.load(sys.argv[1])
    learner = getattr(torvo, sys.argv[3])(*sys.argv[4:])
    np.save(sys.argv[2], learner.estimate(data["x"], data["t"], data["y"])["cate"])
    """
)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs more than one core")
@pytest.mark.parametrize("cls, ids", [(RLearner, ("random_forest", "random_forest", "knn")),
                                      (DrLearner, ("random_forest", "linear_regression", "random_forest",
                                                   "random_forest"))])
def test_one_core_and_all_cores_give_the_same_effects(cls, ids, tmp_path):
    x, t, y = constant_effect_data(400)
    np.savez(tmp_path / "data.npz", x=x, t=t, y=y)
    single = tmp_path / "single.npy"
    subprocess.run([sys.executable, "-c", ONE_CORE_CHILD, str(tmp_path / "data.npz"), str(single), cls.__name__,
                    *ids], check=True)
    np.testing.assert_array_equal(np.load(single), cls(*ids).estimate(x, t, y)["cate"])


# --- the R-learner's residual screen ---------------------------------------------------------------

def test_residual_clip_at_or_below_the_floor_acts_as_the_floor():
    x, t, y = constant_effect_data(60)
    # A grown tree's out-of-fold probabilities are exactly 0 or 1: every unit whose probability is its
    # own arm has a residual of 0, which a clip of exactly 0 would keep and divide by.
    ids = ("linear_regression", "decision_tree", "linear_regression")
    expected = RLearner(*ids, residual_clip=1e-8).estimate(x, t, y)
    assert np.isfinite(expected["cate"]).all()
    for clip in (0.0, -1.0, float("nan"), 1e-300):
        out = RLearner(*ids, residual_clip=clip).estimate(x, t, y)
        np.testing.assert_array_equal(out["cate"], expected["cate"])


@pytest.mark.parametrize("propensity, clip", [("decision_tree", 0.0), ("logistic_regression", 1.5)])
def test_a_screen_that_drops_every_unit_is_refused(propensity, clip):
    x, t, y = separated_data()
    with pytest.raises(ValueError) as info:
        RLearner("linear_regression", propensity, "linear_regression", residual_clip=clip).estimate(x, t, y)
    assert str(info.value) == ALL_SCREENED


# --- the DR-learner's two refusals ---------------------------------------------------------------

def test_dr_non_finite_pseudo_outcome_is_refused():
    x, t, y = separated_data()
    learner = DrLearner("linear_regression", "linear_regression", "decision_tree", "linear_regression",
                        propensity_clip=0)
    with pytest.raises(ValueError) as info:
        learner.estimate(x, t, y)
    # Row 0 is a control unit whose out-of-fold probability of treatment is exactly 0: 0 / 0.
    assert str(info.value) == ("invalid parameter: DrLearner: pseudo-outcome of unit 0 is not finite (clipped "
                               "propensity 0); raise propensity_clip above 0 or use a propensity learner with "
                               "smoother probabilities")
    # The default clip keeps every pseudo-outcome finite on the same data.
    learner.set_params(propensity_clip=1e-3)
    assert np.isfinite(learner.estimate(x, t, y)["cate"]).all()


# --- cross-fitting refusals ----------------------------------------------------------------------

def test_fold_refusals_of_both_learners():
    x, t, y = constant_effect_data(30)
    single = np.zeros(30, dtype=np.int64)
    single[5] = 1
    cases = [
        ({"cv_folds": 1}, t, "invalid parameter: CrossValidation requires at least 2 folds, got 1"),
        ({"cv_folds": 31}, t, "invalid parameter: CrossValidation with 31 folds requires at least 31 samples, got 30"),
        ({}, single, FOLD_LACKS_ARM),
        ({"cv_folds": 2}, single, FOLD_LACKS_ARM),
        ({}, 1 - single, FOLD_LACKS_ARM),  # a single control unit
    ]
    # Trees train on the lone unit in the folds before the one that holds it (a line could not).
    tree_r = ("decision_tree", "logistic_regression", "decision_tree")
    tree_dr = ("decision_tree", "decision_tree", "logistic_regression", "decision_tree")
    for cls, ids in ((RLearner, tree_r), (DrLearner, tree_dr)):
        for settings, arms, text in cases:
            with pytest.raises(ValueError) as info:
                cls(*ids, **settings).estimate(x, arms, y)
            assert str(info.value) == text, (cls, settings)


def test_learner_refusals_pass_through():
    x, t, y = constant_effect_data(40)
    no_classification = r"^invalid parameter: linear_regression does not support classification$"
    no_regression = r"^invalid parameter: logistic_regression does not support regression$"
    cases = [
        (RLearner("linear_regression", "linear_regression", "linear_regression"), no_classification),
        (RLearner("linear_regression", "logistic_regression", "logistic_regression"), no_regression),
        (RLearner("logistic_regression", "logistic_regression", "linear_regression"), no_regression),
        (DrLearner("linear_regression", "linear_regression", "linear_regression", "linear_regression"),
         no_classification),
        (DrLearner("linear_regression", "linear_regression", "logistic_regression", "logistic_regression"),
         no_regression),
        (DrLearner("linear_regression", "logistic_regression", "logistic_regression", "linear_regression"),
         no_regression),
    ]
    for learner, refusal in cases:
        with pytest.raises(ValueError, match=refusal):
            learner.estimate(x, t, y)


def test_input_checks_come_first():
    x, t, y = constant_effect_data(8)
    for learner in (RLearner(*LINEAR_R, cv_folds=1), DrLearner(*LINEAR_DR, cv_folds=1)):
        with pytest.raises(ValueError, match=r"^dimension mismatch: expected 8, got 9$"):
            learner.estimate(x, list(t) + [1], list(y) + [0.0])
        with pytest.raises(ValueError, match=r"^invalid parameter: treatment must be binary"):
            learner.estimate(x, [0, 2, 1, 0, 1, 0, 1, 0], y)
        with pytest.raises(ValueError, match=r"^invalid parameter: need at least one control"):
            learner.estimate(x, [1] * 8, y)


# --- the class frame -----------------------------------------------------------------------------

def test_signatures_members_and_docstrings():
    assert RLearner.__text_signature__ == "(outcome, propensity, effect, cv_folds=5, cv_seed=42, residual_clip=0.05)"
    assert DrLearner.__text_signature__ == ("(control, treated, propensity, effect, cv_folds=5, cv_seed=42, "
                                            "propensity_clip=1e-3)")
    for cls in (RLearner, DrLearner):
        assert [n for n in vars(cls) if not n.startswith("__")] == ["estimate", "get_params", "set_params"]
        assert cls.__doc__ is None and cls.estimate.__doc__ is None
        assert cls.estimate.__text_signature__ == "($self, x, treatment, outcome)"


def test_get_params_keys_order_and_types():
    params = RLearner("ridge", "gaussian_nb", "knn").get_params()
    assert list(params.items()) == [("outcome", "ridge"), ("propensity", "gaussian_nb"), ("effect", "knn"),
                                    ("cv_folds", 5), ("cv_seed", 42), ("residual_clip", 0.05)]
    assert [type(v) for v in params.values()] == [str, str, str, int, int, float]
    params = DrLearner("ridge", "lasso", "gaussian_nb", "knn", 3, 2**64 - 1, 0).get_params()
    assert list(params.items()) == [("control", "ridge"), ("treated", "lasso"), ("propensity", "gaussian_nb"),
                                    ("effect", "knn"), ("cv_folds", 3), ("cv_seed", 2**64 - 1),
                                    ("propensity_clip", 0.0)]
    assert [type(v) for v in params.values()] == [str, str, str, str, int, int, float]


def test_construction_and_set_params_conversions():
    with pytest.raises(OverflowError):
        DrLearner(*LINEAR_DR, cv_folds=-1)
    with pytest.raises(TypeError, match="cv_folds"):
        DrLearner(*LINEAR_DR, cv_folds=2.5)
    with pytest.raises(TypeError, match="residual_clip"):
        RLearner("nope", "logistic_regression", "ridge", residual_clip="small")
    with pytest.raises(ValueError, match=r'^unknown base learner id "nope"'):
        RLearner("ridge", "logistic_regression", "nope")
    learner = RLearner(*LINEAR_R, cv_folds=True)
    assert learner.get_params()["cv_folds"] == 1
    with pytest.raises(ValueError, match=r"^invalid parameter 'propensity_clip' for this estimator$"):
        learner.set_params(cv_folds=4, propensity_clip=0.1)
    assert learner.get_params()["cv_folds"] == 4
    with pytest.raises(OverflowError):
        learner.set_params(cv_seed=-1)
    assert learner.set_params(effect="knn", residual_clip=0) is None
    assert learner.get_params()["effect"] == "knn" and learner.get_params()["residual_clip"] == 0.0


def test_exported_from_the_package():
    assert torvo.RLearner is RLearner and torvo.DrLearner is DrLearner
