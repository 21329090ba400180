"""The causal classes SLearner, TLearner and XLearner: effects against answers worked out from the same
base learners, the result form, the class frame (construction, get_params, set_params, docstrings)
and every refusal of the estimate frame in its order."""
import math
import threading

import numpy as np
import pytest

import torvo
from torvo import DrLearner, LinearRegression, LogisticRegression, SLearner, TLearner, XLearner

IDS = ", ".join(torvo.registered_learner_ids())
NEED_BOTH = "invalid parameter: need at least one control (treatment=0) and one treated (treatment=1) unit"


def row_order_mean(values):
    total = -0.0
    for v in values:
        total += v
    return total / len(values)


def linear_data(n=40, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 2))
    t = (np.arange(n) % 3 == 0).astype(np.int64)
    y = 1.5 * x[:, 0] - 0.5 * x[:, 1] + 2.0 * t + 0.3 * t * x[:, 0] + rng.normal(scale=0.1, size=n)
    return x, t, y


# --- effects -------------------------------------------------------------------------------------

def test_t_learner_on_two_exact_lines():
    x = np.linspace(-2.0, 3.0, 12).reshape(-1, 1)
    t = np.array([0, 1] * 6)
    y = np.where(t == 1, -1.0 * x[:, 0] + 3.0, 2.0 * x[:, 0] + 1.0)
    out = TLearner("linear_regression", "linear_regression").estimate(x, t, y)
    np.testing.assert_allclose(out["cate"], -3.0 * x[:, 0] + 2.0, rtol=0, atol=1e-9)
    assert out["ate"] == row_order_mean(out["cate"])
    # The same answer as the two fitted lines, bit for bit.
    control, treated = LinearRegression(), LinearRegression()
    control.fit(x[t == 0], y[t == 0])
    treated.fit(x[t == 1], y[t == 1])
    np.testing.assert_array_equal(out["cate"], treated.predict(x) - control.predict(x))
    swapped = TLearner("linear_regression", "linear_regression").estimate(x, 1 - t, y)
    np.testing.assert_array_equal(swapped["cate"], -out["cate"])
    assert swapped["ate"] == -out["ate"]


def test_s_learner_gives_the_treatment_coefficient_for_every_unit():
    x, t, y = linear_data()
    out = SLearner("linear_regression").estimate(x, t, y)
    design = np.column_stack([np.ones(len(y)), x, t])
    coefficient = np.linalg.lstsq(design, y, rcond=None)[0][-1]
    np.testing.assert_allclose(out["cate"], coefficient, rtol=1e-9)
    assert out["ate"] == row_order_mean(out["cate"])
    # Without feature columns the model sees the treatment alone: the difference of the arm means.
    empty = np.empty((len(y), 0))
    out = SLearner("linear_regression").estimate(empty, t, y)
    np.testing.assert_allclose(out["cate"], y[t == 1].mean() - y[t == 0].mean(), rtol=1e-9)
    with pytest.raises(ValueError, match=r"^invalid parameter: features must have at least 1 column$"):
        TLearner("linear_regression", "linear_regression").estimate(empty, t, y)


def x_learner_answer(x, t, y, clip):
    """The X-learner's steps with the same learners trained from Python."""
    def fitted(model, rows, target):
        model.fit(x[rows], target)
        return model
    control, treated = t == 0, t == 1
    mu0 = fitted(LinearRegression(), control, y[control])
    mu1 = fitted(LinearRegression(), treated, y[treated])
    tau1 = fitted(LinearRegression(), treated, y[treated] - mu0.predict(x[treated]))
    tau0 = fitted(LinearRegression(), control, mu1.predict(x[control]) - y[control])
    propensity = LogisticRegression()
    propensity.fit(x, t)
    e = np.clip(propensity.predict_proba(x)[:, 1], clip, 1 - clip)
    return (1 - e) * tau1.predict(x) + e * tau0.predict(x), e


@pytest.mark.parametrize("clip", [0.0, 1e-3, 0.5, -0.25])
def test_x_learner_imputed_effects(clip):
    x, t, y = linear_data(60, seed=2)
    x[:, 1] += 4.0 * t  # well separated arms: propensities near 0 and 1, so the clip matters
    learner = XLearner("linear_regression", "linear_regression", "linear_regression", "linear_regression",
                       "logistic_regression", propensity_clip=clip)
    out = learner.estimate(x, t, y)
    expected, e = x_learner_answer(x, t, y, clip)
    np.testing.assert_array_equal(out["cate"], expected)
    assert out["ate"] == row_order_mean(out["cate"])
    if clip == 1e-3:
        assert (e == 1e-3).any() or (e == 1 - 1e-3).any()
    if clip == 0.5:
        assert (e == 0.5).all()


def test_result_is_a_dict_of_cate_and_ate():
    x, t, y = linear_data()
    for learner in (SLearner("random_forest"), TLearner("random_forest", "linear_regression"),
                    XLearner("random_forest", "random_forest", "ridge", "ridge", "random_forest")):
        out = learner.estimate(x, t.tolist(), y.tolist())
        assert type(out) is dict and list(out) == ["cate", "ate"]
        assert out["cate"].dtype == np.float64 and out["cate"].shape == (len(y),)
        assert type(out["ate"]) is float
        assert math.isclose(out["ate"], out["cate"].mean(), rel_tol=1e-12, abs_tol=1e-12)
        again = learner.estimate(x, t, y)
        np.testing.assert_array_equal(again["cate"], out["cate"])


# --- the class frame -----------------------------------------------------------------------------

def test_signatures_members_and_docstrings():
    assert SLearner.__text_signature__ == "(base)"
    assert TLearner.__text_signature__ == "(control, treated)"
    assert XLearner.__text_signature__ == ("(control, treated, tau_control, tau_treated, propensity, "
                                           "propensity_clip=1e-3)")
    for cls in (SLearner, TLearner, XLearner):
        assert [n for n in vars(cls) if not n.startswith("__")] == ["estimate", "get_params", "set_params"]
        assert cls.__doc__ is None
        assert cls.estimate.__text_signature__ == "($self, x, treatment, outcome)"
        assert cls.get_params.__text_signature__ == "($self)"
        assert cls.set_params.__text_signature__ == "($self, **kwargs)"
        assert cls.get_params.__doc__ is None and cls.set_params.__doc__ is None
    assert SLearner.estimate.__doc__ is None and XLearner.estimate.__doc__ is None
    assert TLearner.estimate.__doc__ == (
        "Estimate per-unit CATE. Returns a dict with `cate` (1D array) and\n"
        "`ate` (float). `treatment` must be binary (0/1) with at least one\n"
        "unit in each arm.")


def test_construction_converts_everything_before_checking_identifiers():
    unknown = 'unknown base learner id "{}"; valid ids: ' + IDS
    with pytest.raises(ValueError) as info:
        SLearner("Random_Forest")
    assert str(info.value) == unknown.format("Random_Forest")
    with pytest.raises(ValueError) as info:
        TLearner("nope", "also_nope")
    assert str(info.value) == unknown.format("nope")
    with pytest.raises(TypeError, match="propensity_clip"):
        XLearner("nope", "ridge", "ridge", "ridge", "logistic_regression", propensity_clip="small")
    with pytest.raises(TypeError, match="^argument 'base': "):
        SLearner(5)
    with pytest.raises(TypeError, match="propensity_clip"):
        XLearner("ridge", "ridge", "ridge", "ridge", "logistic_regression", None)
    for call in (lambda: SLearner(), lambda: TLearner("ridge"), lambda: XLearner("ridge", "ridge", "ridge", "ridge"),
                 lambda: SLearner("ridge", "ridge"), lambda: SLearner(base="ridge", other=1)):
        with pytest.raises(TypeError):
            call()
    # "knn" is only ever validated here, never trained.
    assert TLearner(treated="knn", control="ridge").get_params() == {"control": "ridge", "treated": "knn"}


def test_get_params_keeps_order_and_types():
    params = XLearner("ridge", "lasso", "knn", "random_forest", "gaussian_nb", 0).get_params()
    assert list(params.items()) == [("control", "ridge"), ("treated", "lasso"), ("tau_control", "knn"),
                                    ("tau_treated", "random_forest"), ("propensity", "gaussian_nb"),
                                    ("propensity_clip", 0.0)]
    assert type(params["propensity_clip"]) is float
    assert XLearner("ridge", "ridge", "ridge", "ridge", "ridge").get_params()["propensity_clip"] == 1e-3
    assert SLearner("random_forest").get_params() == {"base": "random_forest"}
    params["control"] = "changed"
    assert SLearner("ridge").get_params()["base"] == "ridge"


def test_set_params_applies_keywords_in_order_until_one_fails():
    t_learner = TLearner("ridge", "ridge")
    with pytest.raises(ValueError, match=r"^invalid parameter 'bogus' for this estimator$"):
        t_learner.set_params(treated="knn", bogus=1)
    assert t_learner.get_params() == {"control": "ridge", "treated": "knn"}
    with pytest.raises(ValueError, match=r"^invalid parameter 'bogus' for this estimator$"):
        t_learner.set_params(bogus=1, treated="lasso")
    assert t_learner.get_params()["treated"] == "knn"
    with pytest.raises(ValueError, match=r'^unknown base learner id "svm"'):
        t_learner.set_params(control="svm")
    assert t_learner.get_params()["control"] == "ridge"
    assert t_learner.set_params() is None
    x_learner = XLearner("ridge", "ridge", "ridge", "ridge", "logistic_regression")
    with pytest.raises(TypeError):
        x_learner.set_params(propensity_clip=None)
    with pytest.raises(TypeError):
        x_learner.set_params(control=3)
    # Numbers are stored unchecked; a clip of 0.9 is refused only when estimating.
    assert x_learner.set_params(propensity_clip=0.9, tau_control="lasso") is None
    assert x_learner.get_params()["propensity_clip"] == 0.9


def test_set_params_during_a_running_estimate_is_already_borrowed():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(3000, 6))
    t = (rng.random(3000) < 0.5).astype(np.int64)
    y = x[:, 0] + t * x[:, 1]
    learner = TLearner("random_forest", "random_forest")
    errors, done = [], threading.Event()

    def run():
        learner.estimate(x, t, y)
        done.set()

    worker = threading.Thread(target=run)
    worker.start()
    while not done.is_set():
        try:
            learner.set_params(treated="random_forest")
        except RuntimeError as e:
            errors.append(str(e))
    worker.join()
    assert errors and set(errors) == {"Already borrowed"}


# --- refusals of the estimate frame, in its order ------------------------------------------------

def test_estimate_refusals_in_frame_order():
    x, t, y = linear_data(8)
    learner = TLearner("linear_regression", "linear_regression")
    with pytest.raises(TypeError, match="^argument 'x': "):
        learner.estimate(x[:, 0], t, y)
    with pytest.raises(TypeError, match="^argument 'x': "):
        learner.estimate(x.astype(np.int64), t, y)
    with pytest.raises(TypeError, match="^argument 'treatment': "):
        learner.estimate(x, "01010101", y)
    with pytest.raises(TypeError, match="^argument 'treatment': "):
        learner.estimate(x, [0.5] * 8, y)
    with pytest.raises(TypeError, match="^argument 'outcome': "):
        learner.estimate(x, t, ["a"] * 8)
    with pytest.raises(OverflowError):
        learner.estimate(x, [2**63] + [0] * 7, y)
    bad_y, bad_t = y.copy(), t.copy()
    bad_y[3], bad_t[0] = np.nan, -1
    with pytest.raises(ValueError) as info:
        learner.estimate(x, bad_t, bad_y)  # the outcome is checked before the treatment
    assert str(info.value) == ("regression target contains non-finite value NaN at index 3; targets must be finite "
                               "-- impute or filter missing values before fit")
    with pytest.raises(ValueError) as info:
        learner.estimate(x, bad_t, y)
    assert str(info.value) == ("negative treatment arm -1 at index 0; treatment must be encoded as non-negative "
                               "integers (0=control, 1=treated, ...)")
    cases = [
        (x, list(t) + [1], list(y) + [0.0], "dimension mismatch: expected 8, got 9"),
        (x, t, y[:7], "dimension mismatch: expected 8, got 7"),
        (x, [0, 2, 1, 0, 1, 0, 1, 0], y, "invalid parameter: treatment must be binary (0 = control, 1 = treated)"),
        (x, [1] * 8, y, NEED_BOTH),
        (x, [0] * 8, y, NEED_BOTH),
    ]
    for cls_args in (("linear_regression",), ("linear_regression", "linear_regression"),
                     ("linear_regression",) * 4 + ("logistic_regression", 0.9)):
        cls = {1: SLearner, 2: TLearner, 6: XLearner}[len(cls_args)]
        for xs, ts, ys, text in cases:
            with pytest.raises(ValueError) as info:
                cls(*cls_args).estimate(xs, ts, ys)
            assert str(info.value) == text, cls


def test_learner_refusals_pass_through():
    x, t, y = linear_data(12)
    regression_refusal = r"^invalid parameter: logistic_regression does not support regression$"
    for learner in (SLearner("logistic_regression"), TLearner("linear_regression", "logistic_regression"),
                    XLearner("linear_regression", "linear_regression", "logistic_regression", "linear_regression",
                             "logistic_regression")):
        with pytest.raises(ValueError, match=regression_refusal):
            learner.estimate(x, t, y)
    with pytest.raises(ValueError, match=r"^invalid parameter: linear_regression does not support classification$"):
        XLearner("linear_regression", "linear_regression", "linear_regression", "linear_regression",
                 "linear_regression").estimate(x, t, y)
    bad = x.copy()
    bad[1, 0] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        TLearner("random_forest", "random_forest").estimate(bad, t, y)


# Per class: a learner with usable identifiers, and one whose first model would refuse its task (the
# DR-learner's also with a fold count the cross-fitting would refuse).
CLIPPED = {
    "XLearner": (lambda clip: XLearner("linear_regression", "linear_regression", "linear_regression",
                                       "linear_regression", "logistic_regression", clip),
                 lambda clip: XLearner("logistic_regression", "ridge", "ridge", "ridge", "ridge", clip)),
    "DrLearner": (lambda clip: DrLearner("linear_regression", "linear_regression", "logistic_regression",
                                         "linear_regression", propensity_clip=clip),
                  lambda clip: DrLearner("logistic_regression", "ridge", "ridge", "ridge", cv_folds=1,
                                         propensity_clip=clip)),
}


@pytest.mark.parametrize("name", list(CLIPPED))
@pytest.mark.parametrize("clip, shown", [(0.75, "0.75"), (float("nan"), "NaN"), (float("inf"), "inf"),
                                         (0.5000000000000001, "0.5000000000000001")])
def test_propensity_clip_above_one_half_is_refused_after_the_input_checks(name, clip, shown):
    x, t, y = linear_data(12)
    usable, refusing = CLIPPED[name]
    learner = usable(clip)
    with pytest.raises(ValueError) as info:
        learner.estimate(x, t, y)
    assert str(info.value) == f"invalid parameter: propensity_clip must be a number no greater than 0.5, got {shown}"
    with pytest.raises(ValueError, match="^dimension mismatch"):
        learner.estimate(x, t[:5], y)
    # Refused before any base learner is reached.
    with pytest.raises(ValueError, match="propensity_clip"):
        refusing(clip).estimate(x, t, y)
