"""The learner registry's module functions: identifiers and declared capabilities."""
import inspect

import pytest

import torvo

IDS = (
    "adaboost adaptive_random_forest catboost decision_tree deep_forest ebm elastic_net elm extra_trees "
    "gaussian_nb gradient_boosting hoeffding_tree knn lasso lightgbm linear_regression linear_svm "
    "logistic_regression mondrian_forest mondrian_tree oblique_forest oblique_tree quantile_forest quantile_gb "
    "random_forest ridge xgboost"
).split()

FLAGS = [
    "supports_classification", "supports_regression", "supports_weights", "supports_proba", "supports_nan",
    "supports_categorical", "provides_feature_importance", "serializable",
]

# The Python learner class of each identifier (mondrian_tree has none).
CLASS_IDS = {
    "AdaBoost": "adaboost", "AdaptiveRandomForest": "adaptive_random_forest", "CatBoost": "catboost",
    "DecisionTree": "decision_tree", "DeepForest": "deep_forest", "EBM": "ebm", "ElasticNet": "elastic_net",
    "ExtremeLearningMachine": "elm", "ExtraTrees": "extra_trees", "GaussianNB": "gaussian_nb",
    "GradientBoosting": "gradient_boosting", "HoeffdingTree": "hoeffding_tree", "KNearestNeighbors": "knn",
    "Lasso": "lasso", "LightGBM": "lightgbm", "LinearRegression": "linear_regression", "LinearSVM": "linear_svm",
    "LogisticRegression": "logistic_regression", "MondrianForest": "mondrian_forest",
    "ObliqueForest": "oblique_forest", "ObliqueTree": "oblique_tree", "QuantileForest": "quantile_forest",
    "QuantileGB": "quantile_gb", "RandomForest": "random_forest", "Ridge": "ridge", "XGBoost": "xgboost",
}

UNKNOWN = ["", "Random_Forest", " random_forest", "random_forest ", "rf", "bagging", "stacking",
           "dynamic_ensemble", "kriging_hybrid", "geo_xgboost", "decision_tree\x00"]


def test_registered_learner_ids_is_a_new_list_of_the_table():
    first = torvo.registered_learner_ids()
    assert first == IDS and first == sorted(first)
    assert all(type(i) is str for i in first)
    first.append("x")
    assert torvo.registered_learner_ids() == IDS


def test_signatures():
    assert torvo.registered_learner_ids.__text_signature__ == "()"
    assert torvo.learner_properties.__text_signature__ == "(id)"
    assert list(inspect.signature(torvo.learner_properties).parameters) == ["id"]


@pytest.mark.parametrize("learner_id", IDS)
def test_learner_properties_gives_a_new_dict_of_eight_flags(learner_id):
    props = torvo.learner_properties(learner_id)
    assert list(props) == FLAGS and all(type(v) is bool for v in props.values())
    assert torvo.learner_properties(id=learner_id) == props
    props["serializable"] = None
    assert torvo.learner_properties(learner_id)["serializable"] is not None


def test_learner_properties_of_the_table():
    assert torvo.learner_properties("knn")["supports_weights"] is False
    assert torvo.learner_properties("knn")["supports_regression"] is True
    assert torvo.learner_properties("quantile_gb")["supports_classification"] is False
    assert torvo.learner_properties("quantile_gb")["provides_feature_importance"] is False
    assert torvo.learner_properties("deep_forest")["serializable"] is False
    assert all(torvo.learner_properties("xgboost").values())


@pytest.mark.parametrize("text", UNKNOWN)
def test_unknown_identifiers_list_the_valid_ones(text):
    expected = f'unknown learner id "{text}"; valid ids: ' + ", ".join(IDS)
    with pytest.raises(ValueError) as info:
        torvo.learner_properties(text)
    assert str(info.value) == expected


@pytest.mark.parametrize("call", [lambda: torvo.learner_properties(), lambda: torvo.learner_properties(3),
                                  lambda: torvo.learner_properties(b"knn"), lambda: torvo.learner_properties(None)])
def test_missing_or_non_str_id_is_a_type_error_naming_it(call):
    with pytest.raises(TypeError, match="id"):
        call()


def test_every_learner_class_declares_its_registry_capabilities():
    present = [name for name in CLASS_IDS if hasattr(torvo, name)]
    assert present
    for name in present:
        cls = getattr(torvo, name)
        signature = inspect.signature(cls)
        if any(p.default is inspect.Parameter.empty for p in signature.parameters.values()):
            continue
        assert cls().properties == torvo.learner_properties(CLASS_IDS[name]), name
