// The meta-learner classes over registry learners, and the registry's module functions: the learner
// identifiers and their declared capabilities.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "common/convert.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/learner_members.hpp"
#include "common/meta_learner_class.hpp"
#include "common/registration.hpp"
#include "common/resolve_measure.hpp"
#include "meta/bagging.hpp"
#include "meta/calibration.hpp"
#include "meta/cost_sensitive.hpp"
#include "meta/des.hpp"
#include "meta/stacking.hpp"
#include "meta/target_transform.hpp"
#include "meta/threshold.hpp"
#include "registry/registry.hpp"

namespace torvo::bind {

namespace {

// Each identifier is copied into a Python str with its explicit length, so the identifiers need
// not be null-terminated. The list keeps the registry's order.
py::list registered_learner_ids() {
  const auto ids = registry_learner_ids();
  py::list out(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) out[i] = py::str(ids[i].data(), ids[i].size());
  return out;
}

// A learner is built only to read its declared properties. A failed build is reported as a
// ValueError that lists every valid identifier, and raise_py ends the function on that path.
py::dict learner_properties(py::object id_obj) {
  const std::string id = arg_str("id", id_obj);
  auto built = learner_from_id(id);
  if (built.ok()) return properties_to_dict(built.value()->properties());
  raise_py(PyExc_ValueError, "unknown learner id \"" + id + "\"; valid ids: " + joined_learner_ids());
}

void register_registered_learner_ids(py::module_& m) {
  // The docstring starts with a signature line and a "--" separator, which Python uses as the text
  // signature.
  m.def("registered_learner_ids", &registered_learner_ids,
        "registered_learner_ids()\n--\n\n"
        "The learner identifiers accepted as `base` or `meta` by Bagging, Stacking and DynamicEnsemble: the\n"
        "same set that the learner registry builds, in its fixed (alphabetical) order.");
}

void register_learner_properties(py::module_& m) {
  m.def("learner_properties", &learner_properties, py::arg("id"),
        "learner_properties(id)\n--\n\n"
        "The declared capability metadata of a registered learner, by identifier: a dict of boolean flags\n"
        "supports_classification, supports_regression, supports_weights, supports_proba, supports_nan,\n"
        "supports_categorical, provides_feature_importance and serializable.\n\n"
        "Raises ValueError for an unknown identifier.");
}

struct BaggingObject : LearnerObject {};

void register_bagging(py::module_& m) {
  LearnerClassSpec spec = meta_learner_spec("Bagging", "(base, n_estimators=10, seed=42)", true, true);
  // base has no default (monostate), and learner_id_check rejects an identifier the registry does
  // not know.
  spec.params = {{"base", ParamKind::Str, std::monostate{}, learner_id_check()},
                 {"n_estimators", ParamKind::U64, std::uint64_t{10}},
                 {"seed", ParamKind::U64, std::uint64_t{42}}};
  // Only the first parameter, base, must be given; n_estimators and seed fall back to their
  // defaults.
  spec.n_required = 1;
  spec.members |= kPredictProba | kFeatureImportances;
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<Bagging>();
    // The base learner is resolved from its identifier into a factory, and the owning class name
    // is passed along with the parameter name.
    learner->base = factory_for(p, "base", "Bagging");
    // The 64-bit count is cast to size_t for the core learner.
    learner->n_estimators = static_cast<std::size_t>(p.u64("n_estimators"));
    learner->seed = p.u64("seed");
    return learner;
  };
  define_learner_class<BaggingObject>(m, std::move(spec));
}

struct CostSensitiveClassifierObject : LearnerObject {};

void register_cost_sensitive_classifier(py::module_& m) {
  LearnerClassSpec spec = meta_learner_spec("CostSensitiveClassifier", "(base, cost_matrix)", true, false);
  spec.params = {{"base", ParamKind::Str, std::monostate{}, learner_id_check()},
                 {"cost_matrix", ParamKind::F64Rows, std::monostate{}}};
  // Both base and cost_matrix are required.
  spec.n_required = 2;
  spec.members |= kPredictProba | kFeatureImportances;
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<CostSensitiveClassifier>();
    learner->cost_matrix = p.f64_rows("cost_matrix");
    learner->base = factory_for(p, "base", "CostSensitiveClassifier");
    return learner;
  };
  define_learner_class<CostSensitiveClassifierObject>(m, std::move(spec));
}

struct TargetTransformRegressorObject : LearnerObject {};

// Only the names known to transform_kind_named are accepted; any other text raises a ValueError
// that lists log, log1p, sqrt and standardize.
TargetTransform::Kind resolve_transform(const std::string& text) {
  if (auto kind = transform_kind_named(text)) return *kind;
  raise_py(PyExc_ValueError, "unknown transform \"" + text + "\"; valid transforms: log, log1p, sqrt, standardize");
}

const char* const kTargetTransformRegressorDoc =
    "Regression wrapper: trains its base learner on a transformed target\n"
    "(log, log1p, sqrt or standardize) and applies the inverse transform at\n"
    "predict time, so predictions come back on the target's own scale.\n"
    "Regression only. The plain inverse of the log transform estimates the\n"
    "median, not the mean, of a right-skewed target when the errors on the\n"
    "log scale are symmetric.";

void register_target_transform_regressor(py::module_& m) {
  LearnerClassSpec spec = meta_learner_spec("TargetTransformRegressor", "(base, transform=...)", false, true);
  spec.class_doc = kTargetTransformRegressorDoc;
  // The transform check calls resolve_transform and discards the result, so a bad name fails
  // during the parameter check. make_learner resolves the same text again to get the kind.
  spec.params = {{"base", ParamKind::Str, std::monostate{}, learner_id_check()},
                 {"transform", ParamKind::Str, std::string("log"),
                  [](const ParamValue& v) { resolve_transform(std::get<std::string>(v)); }}};
  spec.n_required = 1;
  // Only feature importances are added, with no predict_proba, which matches the regression-only
  // doc.
  spec.members |= kFeatureImportances;
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<TargetTransformRegressor>();
    learner->kind = resolve_transform(p.str("transform"));
    learner->base = factory_for(p, "base", "TargetTransformRegressor");
    return learner;
  };
  define_learner_class<TargetTransformRegressorObject>(m, std::move(spec));
}

struct StackingObject : LearnerObject {};

void register_stacking(py::module_& m) {
  LearnerClassSpec spec =
      meta_learner_spec("Stacking", "(base_learners, meta=..., cv_folds=5, cv_seed=42)", true, true);
  // base_learners must list at least one valid identifier. meta defaults to "logistic_regression"
  // and goes through the same identifier check.
  spec.params = {
      {"base_learners", ParamKind::StrList, std::monostate{},
       learner_id_list_check("Stacking requires at least 1 base learner")},
      {"meta", ParamKind::Str, std::string("logistic_regression"), learner_id_check()},
      {"cv_folds", ParamKind::U64, std::uint64_t{5}},
      {"cv_seed", ParamKind::U64, std::uint64_t{42}}};
  // Only base_learners is required.
  spec.n_required = 1;
  spec.members |= kPredictProba;
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<Stacking>();
    // One factory is built per listed identifier, in the order given.
    learner->bases = factories_for(p, "base_learners", "Stacking");
    learner->meta = factory_for(p, "meta", "Stacking");
    learner->cv_folds = static_cast<std::size_t>(p.u64("cv_folds"));
    learner->cv_seed = p.u64("cv_seed");
    return learner;
  };
  define_learner_class<StackingObject>(m, std::move(spec));
}

struct DynamicEnsembleObject : LearnerObject {};

void register_dynamic_ensemble(py::module_& m) {
  LearnerClassSpec spec = meta_learner_spec(
      "DynamicEnsemble", "(base_learners, k_neighbors=7, dsel_fraction=0.3, seed=42)", true, false);
  // dsel_fraction has no range check here; the value is passed unchanged to the core learner.
  spec.params = {
      {"base_learners", ParamKind::StrList, std::monostate{},
       learner_id_list_check("DynamicEnsemble requires at least 1 base learner")},
      {"k_neighbors", ParamKind::U64, std::uint64_t{7}},
      {"dsel_fraction", ParamKind::F64, 0.3},
      {"seed", ParamKind::U64, std::uint64_t{42}}};
  spec.n_required = 1;
  spec.members |= kPredictProba;
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<DynamicEnsemble>();
    // As in Stacking, one factory is built per base identifier.
    learner->bases = factories_for(p, "base_learners", "DynamicEnsemble");
    learner->k_neighbors = static_cast<std::size_t>(p.u64("k_neighbors"));
    learner->dsel_fraction = p.f64("dsel_fraction");
    learner->seed = p.u64("seed");
    return learner;
  };
  define_learner_class<DynamicEnsembleObject>(m, std::move(spec));
}

struct CalibratedClassifierObject : LearnerObject {};

// The match is exact and case-sensitive, so "Platt" is rejected.
CalibrationMethod resolve_calibration_method(const std::string& text) {
  if (text == "platt") return CalibrationMethod::Platt;
  if (text == "isotonic") return CalibrationMethod::Isotonic;
  raise_py(PyExc_ValueError, "unknown calibration method \"" + text + "\"; valid methods: platt, isotonic");
}

const char* const kCalibratedClassifierDoc =
    "Probability-calibration wrapper: trains the base classifier, remaps its\n"
    "probabilities (Platt sigmoid or isotonic regression) on a held-out split,\n"
    "and refits the base on all the data. Classification only.\n"
    "Calibration preserves the ranking (Platt is monotone, so AUC is unchanged)\n"
    "while making the probability values themselves trustworthy.";

const char* const kCalibratedFitDoc =
    "`sample_weight` is rejected with a clear ValueError: the calibration split\n"
    "does not propagate weights, as in the other factory-based composites.";

void register_calibrated_classifier(py::module_& m) {
  LearnerClassSpec spec = meta_learner_spec("CalibratedClassifier", "(base, method=..., calib_fraction=0.3, seed=42)",
                                            true, false);
  spec.class_doc = kCalibratedClassifierDoc;
  spec.fit_doc = kCalibratedFitDoc;
  // method is checked the same way as transform: the validator raises on an unknown name and
  // discards the parsed value.
  spec.params = {{"base", ParamKind::Str, std::monostate{}, learner_id_check()},
                 {"method", ParamKind::Str, std::string("platt"),
                  [](const ParamValue& v) { resolve_calibration_method(std::get<std::string>(v)); }},
                 {"calib_fraction", ParamKind::F64, 0.3},
                 {"seed", ParamKind::U64, std::uint64_t{42}}};
  spec.n_required = 1;
  spec.members |= kPredictProba | kFeatureImportances;
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<CalibratedClassifier>();
    // The method is parsed again from the stored text when the learner is built.
    learner->method = resolve_calibration_method(p.str("method"));
    learner->base = factory_for(p, "base", "CalibratedClassifier");
    learner->calib_fraction = p.f64("calib_fraction");
    learner->seed = p.u64("seed");
    return learner;
  };
  define_learner_class<CalibratedClassifierObject>(m, std::move(spec));
}

struct ThresholdedClassifierObject : LearnerObject {};

// The tuning measures: the label measures whose larger value is better.
std::unique_ptr<Measure> resolve_threshold_metric(const std::string& text) {
  // Only these seven names pass. Any other name, even one resolve_measure could handle, raises a
  // ValueError before resolve_measure is called.
  static constexpr std::array<std::string_view, 7> kMetrics = {"f1",     "balanced_accuracy", "accuracy", "precision",
                                                               "recall", "mcc",               "kappa"};
  if (std::find(kMetrics.begin(), kMetrics.end(), text) == kMetrics.end())
    raise_py(PyExc_ValueError, "unknown threshold metric \"" + text +
                                   "\"; valid metrics: f1, balanced_accuracy, accuracy, precision, recall, mcc, kappa");
  return resolve_measure(text);
}

const char* const kThresholdedClassifierDoc =
    "Binary decision-threshold wrapper: replaces the implicit 0.5 rule with either\n"
    "a fixed `threshold` or one tuned on a holdout to maximise `metric` (F1,\n"
    "balanced accuracy, ...). Binary classification only. After `fit` the applied\n"
    "threshold is exposed as `best_threshold_`. The closed-form cost-optimal\n"
    "decision is `CostSensitiveClassifier`; this class tunes the threshold\n"
    "empirically from data.";

const char* const kThresholdedFitDoc =
    "`sample_weight` is rejected with a clear ValueError: the tuning split\n"
    "does not propagate weights.";

const char* const kBestThresholdDoc =
    "The decision threshold this fitted model applies (the fixed value, or\n"
    "the tuned winner). Raises if not fitted.";

// The class's own fit: y must be integer-typed before anything reads it, and the core runs the whole
// training with the interpreter lock released.
void fit_thresholded(ThresholdedClassifierObject& self, py::handle x, py::handle y, py::handle sample_weight) {
  // x is checked as a matrix and the weights are parsed before the exclusive hold is taken.
  py::array xa = require_matrix("x", x);
  std::optional<std::vector<double>> weights;
  if (!sample_weight.is_none()) weights = arg_f64_list("sample_weight", sample_weight);
  // The exclusive hold lasts for the rest of the function, across training. best_threshold_ takes
  // only a shared hold on the same borrow.
  ExclusiveBorrow hold(self.borrow);
  // Float labels are rejected here, before check_target_form or label extraction reads y.
  if (!is_integer(y))
    raise_py(PyExc_ValueError, "ThresholdedClassifier is binary-classification only; pass integer 0/1 labels");
  check_target_form(y);
  Matrix m = to_array2(xa);
  // The weight count must match the number of rows in x.
  if (weights) validate_sample_weight(*weights, m.rows());
  auto labels = target_arg([&] { return extract_class_labels(y); });
  auto task = unwrap(ClassificationTask::create("py", std::move(m), std::move(labels)));
  if (weights) task = with_weights(std::move(task), std::move(*weights));

  // The wrapper is rebuilt from the stored parameters on every fit instead of through
  // make_learner.
  const Params& p = self.params;
  ThresholdedClassifier wrapper;
  wrapper.base = factory_for(p, "base", "ThresholdedClassifier");
  // A given threshold is used as fixed and metric is then ignored. With threshold=None, the metric
  // is resolved and the threshold is tuned against it.
  if (auto threshold = p.optional_f64("threshold"))
    wrapper = with_threshold(std::move(wrapper), *threshold);
  else
    wrapper = with_metric(std::move(wrapper), resolve_threshold_metric(p.str("metric")));
  wrapper.calib_fraction = p.f64("calib_fraction");
  wrapper.seed = p.u64("seed");
  // Training runs without the GIL. wrapper and task are captured by reference and outlive the
  // call. self.model is assigned only after unwrap succeeds, so a failed fit leaves any earlier
  // model in place.
  self.model = unwrap(without_gil([&] { return wrapper.fit_classif(task); }));
  // Marks the stored model as a classifier after a successful fit.
  self.is_classif = true;
}

void register_thresholded_classifier(py::module_& m) {
  LearnerClassSpec spec = meta_learner_spec(
      "ThresholdedClassifier", "(base, threshold=None, metric=..., calib_fraction=0.3, seed=42)", true, false);
  spec.class_doc = kThresholdedClassifierDoc;
  // The generic fit member is removed so that the fit defined below, with its integer-label check,
  // replaces it.
  spec.members = (spec.members & ~kFit) | kPredictProba | kFeatureImportances;
  spec.params = {{"base", ParamKind::Str, std::monostate{}, learner_id_check()},
                 {"threshold", ParamKind::OptionalF64, std::monostate{}},
                 {"metric", ParamKind::Str, std::string("f1"),
                  [](const ParamValue& v) { resolve_threshold_metric(std::get<std::string>(v)); }},
                 {"calib_fraction", ParamKind::F64, 0.3},
                 {"seed", ParamKind::U64, std::uint64_t{42}}};
  spec.n_required = 1;
  // The returned class handle is kept so that fit and best_threshold_ can be added to it.
  auto cls = define_learner_class<ThresholdedClassifierObject>(m, std::move(spec));
  cls.def("fit", &fit_thresholded, py::arg("x"), py::arg("y"), py::arg("sample_weight") = py::none(),
          py::doc(detail::method_doc("fit($self, x, y, sample_weight=None)", kThresholdedFitDoc).c_str()));
  cls.def_property_readonly(
      "best_threshold_",
      [](ThresholdedClassifierObject& self) {
        SharedBorrow hold(self.borrow);
        // fitted_model raises when the model is not fitted. The cast assumes the stored model is
        // the one fit_thresholded produced.
        return static_cast<const TrainedThresholdedClassifier&>(fitted_model(self)).threshold;
      },
      kBestThresholdDoc);
}

}  // namespace

}  // namespace torvo::bind

// Each macro pairs an exposed name with the function that registers it on the module.
TORVO_REGISTER_MEMBER(Bagging, torvo::bind::register_bagging);
TORVO_REGISTER_MEMBER(CostSensitiveClassifier, torvo::bind::register_cost_sensitive_classifier);
TORVO_REGISTER_MEMBER(TargetTransformRegressor, torvo::bind::register_target_transform_regressor);
TORVO_REGISTER_MEMBER(Stacking, torvo::bind::register_stacking);
TORVO_REGISTER_MEMBER(DynamicEnsemble, torvo::bind::register_dynamic_ensemble);
TORVO_REGISTER_MEMBER(CalibratedClassifier, torvo::bind::register_calibrated_classifier);
TORVO_REGISTER_MEMBER(ThresholdedClassifier, torvo::bind::register_thresholded_classifier);
// The two module functions are registered the same way as the learner classes.
TORVO_REGISTER_MEMBER(registered_learner_ids, torvo::bind::register_registered_learner_ids);
TORVO_REGISTER_MEMBER(learner_properties, torvo::bind::register_learner_properties);
