"""The extension module: initialisation, what it exposes, and introspection of every member."""
import inspect
import pydoc
import re
import subprocess
import sys
import textwrap

import pytest

import torvo
import torvo._torvo as ext
from learner_catalog import CATALOG

MEMBER_ORDER = """
XGBoost CatBoost LightGBM RandomForest ExtraTrees DecisionTree LogisticRegression LinearRegression Ridge
KNearestNeighbors GaussianNB GeoXGBoost KrigingHybrid AdaBoost EBM Lasso ElasticNet GradientBoosting
HoeffdingTree AdaptiveRandomForest MondrianForest DeepForest ExtremeLearningMachine LinearSVM ObliqueTree
ObliqueForest QuantileForest QuantileGB Bagging Stacking DynamicEnsemble CostSensitiveClassifier
TargetTransformRegressor CalibratedClassifier ThresholdedClassifier AutoTuner registered_learner_ids
learner_properties TLearner SLearner XLearner RLearner DrLearner KMeans DBSCAN IsolationForest CsvLoader
SplitConformal StandardScaler Smote SpatialSmote CrossValidation SpatialBlockCV SpatialBufferCV StratifiedCV
GroupCV TimeSeriesCV accuracy_score rmse_score r2_score mae_score f1_score precision_score recall_score
auc_roc_score balanced_accuracy_score cohens_kappa_score mcc_score brier_score mape_score logloss_score
wilcoxon_signed_rank bootstrap_ci sign_test filter_variance filter_correlation filter_anova_f
filter_information_gain filter_mutual_information filter_mrmr filter_jmi filter_jmim filter_cmim
filter_relief BayesianOptimizer rfe
""".split()

STANDARD = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}


def registered():
    return [name for name in vars(ext) if name not in STANDARD]


def test_module_exposes_every_member_in_fixed_order():
    names = registered()
    assert names == MEMBER_ORDER
    assert "TestResult" not in names
    assert ext.__doc__ == ""


def test_package_reexports_the_module():
    for name in registered():
        assert getattr(torvo, name) is getattr(ext, name)


def test_help_lists_every_class_and_function_of_the_package():
    assert sorted(torvo.__all__) == sorted(registered())
    text = pydoc.render_doc(torvo, renderer=pydoc.plaintext)
    for name in registered():
        pattern = rf"^ +class {name}\(builtins\.object\)$" if inspect.isclass(getattr(ext, name)) else rf"^ +{name}\("
        assert re.search(pattern, text, re.M), name


def test_every_member_reports_its_signature():
    for name in registered():
        member = getattr(ext, name)
        if inspect.isclass(member):
            inspect.signature(member)
            for attr, value in vars(member).items():
                if callable(value) and not attr.startswith("_"):
                    assert getattr(value, "__text_signature__", None) or inspect.signature(getattr(member, attr))
        else:
            assert member.__text_signature__ is not None, name


def classes():
    return [getattr(ext, n) for n in registered() if inspect.isclass(getattr(ext, n))]


def test_bound_methods_report_their_parameters_without_self():
    for cls in classes():
        for attr, value in vars(cls).items():
            text = getattr(value, "__text_signature__", None)
            if attr.startswith("_") or not text or not text.startswith("($self"):
                continue
            unbound = inspect.signature(value)
            assert list(unbound.parameters)[0] == "self", (cls.__name__, attr)
            # bound to an object, the same parameters without self (for classes constructible without arguments)
            expected = list(unbound.parameters)[1:]
            if cls.__text_signature__ is not None and all(
                p.default is not inspect.Parameter.empty for p in inspect.signature(cls).parameters.values()
            ):
                assert list(inspect.signature(getattr(cls(), attr)).parameters) == expected, (cls.__name__, attr)


def plain_classes():
    """The classes built as plain types: every learner class of the catalog and every class with a member row."""
    learners = {entry.name for entry in CATALOG}
    return [cls for cls in classes() if cls.__name__ in MEMBERS or cls.__name__ in learners]


def test_only_calling_the_class_makes_an_object():
    for cls in plain_classes():
        with pytest.raises(TypeError, match=rf"^{cls.__name__}\.__new__\(\) makes no object"):
            cls.__new__(cls)
        with pytest.raises(TypeError):
            object.__new__(cls)
        for attr, value in vars(cls).items():
            if isinstance(value, property):
                with pytest.raises(TypeError):
                    value.fget(object())
            elif type(value).__name__ == "method_descriptor":
                with pytest.raises(TypeError):
                    value(object())


def test_objects_of_other_classes_whose_init_never_ran_are_refused_not_read():
    for cls in set(classes()) - set(plain_classes()):
        obj = cls.__new__(cls)
        for attr, value in vars(cls).items():
            if attr.startswith("_"):
                continue
            if isinstance(value, property):
                with pytest.raises(TypeError, match="not initialised"):
                    getattr(obj, attr)
            elif getattr(value, "__text_signature__", "") and value.__text_signature__.startswith("($self"):
                with pytest.raises(TypeError, match="not initialised"):
                    getattr(obj, attr)()


# What Python sees of each class: its members by kind. A class joins with one row.
METHOD, ATTRIBUTE, STATIC = "method", "read-only attribute", "static method"
LEARNER_MEMBERS = {
    **dict.fromkeys(["fit", "predict", "get_params", "set_params", "save", "shap_values",
                     "permutation_importance", "conformal_predict"], METHOD),
    "load": STATIC,
    **dict.fromkeys(["properties", "supports_classification", "supports_regression",
                     "supports_sample_weight"], ATTRIBUTE),
}
# The meta-learner classes have no properties and no supports_sample_weight.
META_MEMBERS = {k: v for k, v in LEARNER_MEMBERS.items() if k not in ("properties", "supports_sample_weight")}
WITH_PROBA = {**LEARNER_MEMBERS, "predict_proba": METHOD, "feature_importances_": ATTRIBUTE}
MEMBERS = {
    "DecisionTree": LEARNER_MEMBERS,
    "RandomForest": WITH_PROBA,
    "ExtraTrees": LEARNER_MEMBERS,
    "GradientBoosting": WITH_PROBA,
    "LinearRegression": LEARNER_MEMBERS,
    "XGBoost": WITH_PROBA,
    "LightGBM": WITH_PROBA,
    "CatBoost": WITH_PROBA,
    "Ridge": LEARNER_MEMBERS,
    "Lasso": {**LEARNER_MEMBERS, "feature_importances_": ATTRIBUTE},
    "ElasticNet": {**LEARNER_MEMBERS, "feature_importances_": ATTRIBUTE},
    "LogisticRegression": {**LEARNER_MEMBERS, "predict_proba": METHOD},
    "LinearSVM": WITH_PROBA,
    "DeepForest": WITH_PROBA,
    "EBM": WITH_PROBA,
    "ExtremeLearningMachine": {**LEARNER_MEMBERS, "predict_proba": METHOD},
    "KNearestNeighbors": {**LEARNER_MEMBERS, "predict_proba": METHOD},
    "GaussianNB": {**LEARNER_MEMBERS, "predict_proba": METHOD},
    "HoeffdingTree": WITH_PROBA,
    "AdaptiveRandomForest": WITH_PROBA,
    "MondrianForest": WITH_PROBA,
    "ObliqueTree": WITH_PROBA,
    "ObliqueForest": WITH_PROBA,
    "AdaBoost": WITH_PROBA,
    "QuantileGB": {**LEARNER_MEMBERS, "feature_importances_": ATTRIBUTE},
    "QuantileForest": {**LEARNER_MEMBERS, "feature_importances_": ATTRIBUTE, "predict_quantile": METHOD,
                       "predict_interval": METHOD},
    "Bagging": {**META_MEMBERS, "predict_proba": METHOD, "feature_importances_": ATTRIBUTE},
    "CostSensitiveClassifier": {**META_MEMBERS, "predict_proba": METHOD, "feature_importances_": ATTRIBUTE},
    "TargetTransformRegressor": {**META_MEMBERS, "feature_importances_": ATTRIBUTE},
    "Stacking": {**META_MEMBERS, "predict_proba": METHOD},
    "DynamicEnsemble": {**META_MEMBERS, "predict_proba": METHOD},
    "CalibratedClassifier": {**META_MEMBERS, "predict_proba": METHOD, "feature_importances_": ATTRIBUTE},
    "ThresholdedClassifier": {**META_MEMBERS, "predict_proba": METHOD, "feature_importances_": ATTRIBUTE,
                              "best_threshold_": ATTRIBUTE},
    "GeoXGBoost": {**dict.fromkeys(["fit", "predict", "get_params", "set_params", "save", "shap_values",
                                    "permutation_importance", "conformal_predict", "select_bandwidth",
                                    "local_feature_importances"], METHOD),
                   "load": STATIC,
                   **dict.fromkeys(["feature_importances_", "supports_classification", "supports_regression"],
                                   ATTRIBUTE)},
    "KrigingHybrid": {**dict.fromkeys(["fit", "predict", "get_params", "set_params", "save"], METHOD),
                      "load": STATIC,
                      **dict.fromkeys(["variogram_fit_", "feature_importances_", "supports_classification",
                                       "supports_regression"], ATTRIBUTE)},
    "CsvLoader": {"load_classif": METHOD, "load_regress": METHOD},
    "SplitConformal": {"alpha": ATTRIBUTE, "interval_width": ATTRIBUTE,
                       "calibrate_from_predictions": METHOD, "predict_interval": METHOD},
    "CrossValidation": {"splits": METHOD},
    "StratifiedCV": {"splits": METHOD},
    "GroupCV": {"splits": METHOD},
    "TimeSeriesCV": {"splits": METHOD},
    "SpatialBlockCV": {"splits": METHOD},
    "SpatialBufferCV": {"splits": METHOD},
    "KMeans": {"fit_predict": METHOD, "silhouette_score": METHOD},
    "DBSCAN": {"fit_predict": METHOD},
    "IsolationForest": {"fit_predict": METHOD},
    "Smote": {"balance": METHOD},
    "SpatialSmote": {"balance": METHOD},
    "StandardScaler": {"fit": METHOD, "transform": METHOD, "fit_transform": METHOD},
    "AutoTuner": {**dict.fromkeys(["fit", "predict", "predict_proba", "save", "get_params", "set_params"], METHOD),
                  **dict.fromkeys(["best_params_", "best_score_", "feature_importances_"], ATTRIBUTE)},
    "BayesianOptimizer": {"optimize": METHOD},
    **dict.fromkeys(["TLearner", "SLearner", "XLearner", "RLearner", "DrLearner"],
                    {"estimate": METHOD, "get_params": METHOD, "set_params": METHOD}),
}
ORDINARY_TYPE_ENTRIES = {"__doc__", "__module__", "__new__"}


def member_kind(value):
    if type(value).__name__ == "method_descriptor":
        return METHOD
    if isinstance(value, property) and value.fset is None and type(value.fget).__name__ == "method_descriptor":
        return ATTRIBUTE
    if isinstance(value, staticmethod) and inspect.isbuiltin(value.__func__) and value.__func__.__self__ is None:
        return STATIC
    return repr(value)


def test_every_registered_class_is_a_plain_type_with_a_member_row():
    assert sorted(cls.__name__ for cls in classes() if cls.__name__ not in MEMBERS) == []


@pytest.mark.parametrize("cls", plain_classes(), ids=lambda cls: cls.__name__)
def test_class_is_a_plain_type_with_exactly_its_members(cls):
    name = cls.__name__
    assert name in MEMBERS, f"{name} has no row in MEMBERS"
    assert cls.__bases__ == (object,) and cls.__mro__ == (cls, object)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, "torvo._torvo")
    own = dict(vars(cls))
    assert set(own) - ORDINARY_TYPE_ENTRIES == set(MEMBERS[name])
    assert {n: member_kind(own[n]) for n in MEMBERS[name]} == MEMBERS[name]
    # no initialiser, representation, comparison or hashing of its own
    for slot in ("__init__", "__repr__", "__eq__", "__hash__"):
        assert getattr(cls, slot) is getattr(object, slot), slot
    for value in own.values():
        assert "pybind" not in type(value).__module__ + type(value).__qualname__
    assert "pybind" not in pydoc.render_doc(cls)


def test_second_initialisation_raises_import_error():
    code = textwrap.dedent(
        """
        import sys
        import torvo._torvo
        del sys.modules["torvo._torvo"]
        try:
            import torvo._torvo
        except ImportError as e:
            print("ImportError:", e)
        else:
            print("imported twice")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.startswith("ImportError:"), out
    assert "once" in out
