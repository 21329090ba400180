// The module entry: creates `_torvo` once per process and adds every class and function in the
// module's fixed order.
#include <pybind11/pybind11.h>

#include <string_view>

#include "common/errors.hpp"
#include "common/method_descriptors.hpp"
#include "common/plain_class.hpp"
#include "common/registration.hpp"

namespace py = pybind11;

namespace torvo::bind {

std::map<std::string, RegisterFn>& member_registry() {
  static std::map<std::string, RegisterFn> registry;
  return registry;
}

namespace {

// Every class and function. A name whose binding is not built yet is skipped.
constexpr std::string_view kMemberOrder[] = {
    "XGBoost", "CatBoost", "LightGBM", "RandomForest", "ExtraTrees", "DecisionTree",
    "LogisticRegression", "LinearRegression", "Ridge", "KNearestNeighbors", "GaussianNB", "GeoXGBoost",
    "KrigingHybrid", "AdaBoost", "EBM", "Lasso", "ElasticNet", "GradientBoosting", "HoeffdingTree",
    "AdaptiveRandomForest", "MondrianForest", "DeepForest", "ExtremeLearningMachine", "LinearSVM",
    "ObliqueTree", "ObliqueForest", "QuantileForest", "QuantileGB", "Bagging", "Stacking",
    "DynamicEnsemble", "CostSensitiveClassifier", "TargetTransformRegressor", "CalibratedClassifier",
    "ThresholdedClassifier", "AutoTuner",
    "registered_learner_ids", "learner_properties",
    "TLearner", "SLearner", "XLearner", "RLearner", "DrLearner", "KMeans", "DBSCAN", "IsolationForest",
    "CsvLoader", "SplitConformal", "StandardScaler", "Smote", "SpatialSmote", "CrossValidation",
    "SpatialBlockCV", "SpatialBufferCV", "StratifiedCV", "GroupCV", "TimeSeriesCV",
    "accuracy_score", "rmse_score", "r2_score", "mae_score", "f1_score", "precision_score", "recall_score",
    "auc_roc_score", "balanced_accuracy_score", "cohens_kappa_score", "mcc_score", "brier_score",
    "mape_score", "logloss_score",
    "wilcoxon_signed_rank", "bootstrap_ci", "sign_test",
    "filter_variance", "filter_correlation", "filter_anova_f", "filter_information_gain",
    "filter_mutual_information", "filter_mrmr", "filter_jmi", "filter_jmim", "filter_cmim", "filter_relief",
    "BayesianOptimizer",
    "rfe",
};

bool g_initialised = false;

}  // namespace

}  // namespace torvo::bind

// Single-phase initialisation with m_size 0, so that a re-import after removal from sys.modules
// calls this function again (instead of copying a cached module) and can be refused.
extern "C" PYBIND11_EXPORT PyObject* PyInit__torvo();
extern "C" PYBIND11_EXPORT PyObject* PyInit__torvo() {
  using namespace torvo::bind;
  PYBIND11_CHECK_PYTHON_VERSION
  if (g_initialised) {
    PyErr_SetString(PyExc_ImportError,
                    "torvo._torvo may only be initialised once per interpreter process");
    return nullptr;
  }
  static PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_torvo", "", 0, nullptr, nullptr, nullptr, nullptr,
                                   nullptr};
  try {
    pybind11::detail::ensure_internals();
    install_exception_translators();
    PyObject* raw = PyModule_Create(&definition);
    if (raw == nullptr) return nullptr;
    auto module = py::reinterpret_steal<py::module_>(raw);
    py::options options;
    options.disable_function_signatures();
    options.disable_enum_members_docstring();
    const auto& registry = member_registry();
    for (std::string_view name : kMemberOrder) {
      auto it = registry.find(std::string(name));
      if (it == registry.end()) continue;
      it->second(module);
      py::object member = module.attr(std::string(name).c_str());
      // Plain classes are born with their descriptors; a class made by pybind11 gets them now.
      if (PyType_Check(member.ptr()) && !plain::is_plain_type(member)) install_method_descriptors(member);
      // A function documents itself as the package's own, not as a method of pybind11's record.
      if (PyCFunction_Check(member.ptr()))
        module.attr(std::string(name).c_str()) = plain_module_function("torvo", std::string(name), member);
    }
    g_initialised = true;
    return module.release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return nullptr;
}
