// The declaration of a Python learner class and the assembly of its members. The members come in
// families, each in its own file: hyperparameters (common/learner_params), fitting and prediction
// (common/learner_fitting), the model file (common/model_file_members) and the explanations
// (explain/explanation_members).
//
// A learner class is a declaration: a `LearnerClassSpec` naming its constructor parameters (name,
// kind, default), its class text signature and docstring, which shared members it has, its
// capability flags, the record kind `load` accepts, and a function that builds the core learner from
// the current hyperparameters (running the class's own checks first). `define_learner_class` turns
// it into a plain Python type (common/plain_class.hpp); the returned class object can take further,
// class-specific members through `def`, `def_static` and `def_property_readonly`.
//
//   struct DecisionTreeObject : LearnerObject {};
//   auto cls = define_learner_class<DecisionTreeObject>(m, LearnerClassSpec{...});
//   cls.def("extra", [](DecisionTreeObject& self, py::handle x) { ... }, py::arg("x"), "extra($self, x)\n--\n\n");
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/borrow.hpp"
#include "common/learner_fitting.hpp"
#include "common/learner_object.hpp"
#include "common/learner_params.hpp"
#include "common/model_file_members.hpp"
#include "common/plain_class.hpp"
#include "explain/explanation_members.hpp"
#include "learner/eval_set.hpp"
#include "learner/learner.hpp"

namespace torvo::bind {

namespace py = pybind11;

// The answer of the `properties` member (and of torvo.learner_properties).
py::dict properties_to_dict(const LearnerCapabilities& caps);

// ---- class declaration -----------------------------------------------------------------------

enum Member : unsigned {
  kFit = 1u << 0,
  kPredict = 1u << 1,
  kPredictProba = 1u << 2,
  kFeatureImportances = 1u << 3,
  kGetParams = 1u << 4,
  kSetParams = 1u << 5,
  kSave = 1u << 6,
  kLoad = 1u << 7,
  kProperties = 1u << 8,
  kSupportsTaskAttributes = 1u << 9,  // supports_classification, supports_regression
  kShapValues = 1u << 10,
  kPermutationImportance = 1u << 11,
  kConformalPredict = 1u << 12,
  kExplanationMembers = kShapValues | kPermutationImportance | kConformalPredict,
  // The boosters' fit: fit(x, y, cat_features=None, eval_set=None, early_stopping_rounds=None,
  // sample_weight=None), in place of kFit.
  kBoostingFit = 1u << 13,
  // The regression-only shap_values(x, y, n_background=50, feature_names=None), without target_class:
  // the model is explained as a regressor whatever the object's flag says.
  kShapValuesRegression = 1u << 14,
  kSupportsSampleWeight = 1u << 15,
  kSupportsAttributes = kSupportsTaskAttributes | kSupportsSampleWeight,
  kCoreMembers = kFit | kPredict | kGetParams | kSetParams | kSave | kLoad | kProperties | kSupportsAttributes |
                 kExplanationMembers,
};

// Member docstring texts (after the signature block).
extern const char* const kPropertiesDocShort;
extern const char* const kPropertiesDocLong;
extern const char* const kSupportsClassificationDoc;
extern const char* const kSupportsRegressionDoc;
extern const char* const kSupportsSampleWeightDoc;

struct LearnerClassSpec {
  std::string name;                  // the Python class name
  std::vector<ParamSpec> params;     // constructor order
  // The first n_required parameters have no default: the class call must give them (their
  // default_value is never used).
  std::size_t n_required = 0;
  std::string class_signature;       // e.g. "(max_depth=10)"
  std::string class_doc;             // empty: the class docstring is None
  unsigned members = kCoreMembers;
  std::string record_kind;           // the kind `load` accepts (usually the class name)
  // Non-empty: the kind `load` accepts when `is_classif` is true (record_kind is then the
  // regression kind), for classes whose two task kinds save different records.
  std::string classif_record_kind;
  LearnerCapabilities capabilities;  // answers of properties and the supports_ attributes
  const char* properties_doc = kPropertiesDocShort;
  const char* load_doc = kLoadDoc;
  const char* fit_doc = kFitDoc;                   // kFit only
  const char* boosting_fit_doc = kBoostingFitDoc;  // kBoostingFit only
  // Empty: the member carries only its text signature.
  const char* get_params_doc = kGetParamsDoc;
  const char* set_params_doc = kSetParamsDoc;
  // save takes the object shared before it converts `path` (a running fit is reported first).
  bool save_holds_before_converting = false;
  // Runs the class's own hyperparameter checks (raising a Python exception) and builds the core
  // learner from the current hyperparameters. Called by fit with the object held exclusively.
  std::function<std::unique_ptr<Learner>(const Params&)> make_learner;
  // kBoostingFit only: puts fit's eval set and early-stopping rounds (0: off) into the learner that
  // make_learner built.
  std::function<void(Learner&, std::optional<EvalSet>, std::uint64_t)> apply_fit_options;
  // kBoostingFit only: the columns a fitted model reads as categories. predict and predict_proba
  // refuse there the codes fit refuses, with fit's text and the row.
  std::function<std::vector<std::size_t>(const TrainedModel&)> categorical_columns;
};

namespace detail {

std::string class_doc(const LearnerClassSpec& spec);
std::string method_doc(const char* signature, const char* text);
// Keeps the class's declaration for the life of the process (the members refer to it).
const LearnerClassSpec& keep(LearnerClassSpec spec);

}  // namespace detail

template <class Obj>
ClassBuilder<Obj> define_learner_class(py::module_& m, LearnerClassSpec declaration) {
  static_assert(std::is_base_of_v<LearnerObject, Obj>);
  const LearnerClassSpec& spec = detail::keep(std::move(declaration));
  const LearnerClassSpec* s = &spec;
  ClassBuilder<Obj> cls = define_plain_class<Obj>(
      m, spec.name, detail::class_doc(spec), [s](const py::args& args, const py::kwargs& kwargs) {
        auto obj = std::make_unique<Obj>();
        obj->params = detail::bind_constructor(*s, args, kwargs);
        return obj;
      });
  const unsigned mem = spec.members;
  if (mem & kFit)
    cls.def(
        "fit", [s](Obj& self, py::handle x, py::handle y, py::handle w) { detail::fit(*s, self, x, y, w); },
        py::arg("x"), py::arg("y"), py::arg("sample_weight") = py::none(),
        py::doc(detail::method_doc("fit($self, x, y, sample_weight=None)", spec.fit_doc).c_str()));
  if (mem & kBoostingFit)
    cls.def(
        "fit",
        [s](Obj& self, py::handle x, py::handle y, py::handle cat_features, py::handle eval_set,
            py::handle early_stopping_rounds, py::handle w) {
          detail::boosting_fit(*s, self, x, y, cat_features, eval_set, early_stopping_rounds, w);
        },
        py::arg("x"), py::arg("y"), py::arg("cat_features") = py::none(), py::arg("eval_set") = py::none(),
        py::arg("early_stopping_rounds") = py::none(), py::arg("sample_weight") = py::none(),
        py::doc(detail::method_doc("fit($self, x, y, cat_features=None, eval_set=None, early_stopping_rounds=None, "
                                   "sample_weight=None)",
                                   spec.boosting_fit_doc)
                    .c_str()));
  if (mem & kPredict)
    cls.def(
        "predict", [s](Obj& self, py::handle x) { return detail::predict(self, x, s); }, py::arg("x"),
        py::doc(detail::method_doc("predict($self, x)", "").c_str()));
  if (mem & kPredictProba)
    cls.def(
        "predict_proba", [s](Obj& self, py::handle x) { return detail::predict_proba(self, x, s); },
        py::arg("x"),
        py::doc(detail::method_doc("predict_proba($self, x)", "").c_str()));
  if (mem & kFeatureImportances)
    cls.def_property_readonly(
        "feature_importances_", [](Obj& self) { return detail::feature_importances(self); }, "");
  if (mem & kGetParams)
    cls.def(
        "get_params", [s](Obj& self) { return detail::get_params(*s, self); },
        py::doc(detail::method_doc("get_params($self)", spec.get_params_doc).c_str()));
  if (mem & kSetParams)
    cls.def(
        "set_params", [s](Obj& self, const py::kwargs& kwargs) { detail::set_params(*s, self, kwargs); },
        py::doc(detail::method_doc("set_params($self, **kwargs)", spec.set_params_doc).c_str()));
  if (mem & kSave)
    cls.def(
        "save", [s](Obj& self, py::handle path) { detail::save(self, path, s->save_holds_before_converting); },
        py::arg("path"),
        py::doc(detail::method_doc("save($self, path)", kSaveDoc).c_str()));
  if (mem & kLoad)
    cls.def_static(
        "load",
        [s, type = cls.ptr()](py::handle path, py::handle is_classif) {
          auto [model, flag] = detail::load(*s, path, is_classif);
          py::object made = py::handle(type)();
          Obj& obj = plain::state_as<Obj>(made);
          obj.model = std::move(model);
          obj.is_classif = flag;
          return made;
        },
        py::arg("path"), py::arg("is_classif") = py::bool_(false),
        py::doc(detail::method_doc("load(path, is_classif=False)", spec.load_doc).c_str()));
  if (mem & kProperties)
    cls.def_property_readonly(
        "properties",
        [s](Obj& self) {
          SharedBorrow hold(self.borrow);
          return properties_to_dict(s->capabilities);
        },
        spec.properties_doc);
  if (mem & kSupportsTaskAttributes) {
    cls.def_property_readonly(
        "supports_classification",
        [s](Obj& self) {
          SharedBorrow hold(self.borrow);
          return s->capabilities.supports_classification;
        },
        kSupportsClassificationDoc);
    cls.def_property_readonly(
        "supports_regression",
        [s](Obj& self) {
          SharedBorrow hold(self.borrow);
          return s->capabilities.supports_regression;
        },
        kSupportsRegressionDoc);
  }
  if (mem & kSupportsSampleWeight)
    cls.def_property_readonly(
        "supports_sample_weight",
        [s](Obj& self) {
          SharedBorrow hold(self.borrow);
          return s->capabilities.supports_weights;
        },
        kSupportsSampleWeightDoc);
  if (mem & kShapValues)
    cls.def(
        "shap_values",
        [s](Obj& self, py::handle x, py::handle y, py::handle n_background, py::handle feature_names,
           py::handle target_class) {
          return detail::shap_values(self, x, y, n_background, feature_names, target_class, s);
        },
        py::arg("x"), py::arg("y"), py::arg("n_background") = 50, py::arg("feature_names") = py::none(),
        py::arg("target_class") = 1,
        py::doc(detail::method_doc("shap_values($self, x, y, n_background=50, feature_names=None, target_class=1)",
                                   kShapValuesDoc)
                    .c_str()));
  if (mem & kShapValuesRegression)
    cls.def(
        "shap_values",
        [s](Obj& self, py::handle x, py::handle y, py::handle n_background, py::handle feature_names) {
          return detail::shap_values_regression(self, x, y, n_background, feature_names, s);
        },
        py::arg("x"), py::arg("y"), py::arg("n_background") = 50, py::arg("feature_names") = py::none(),
        py::doc(detail::method_doc("shap_values($self, x, y, n_background=50, feature_names=None)", kShapValuesDoc)
                    .c_str()));
  if (mem & kPermutationImportance)
    cls.def(
        "permutation_importance",
        [s](Obj& self, py::handle x, py::handle y, py::handle metric, py::handle n_repeats, py::handle seed,
           py::handle feature_names) {
          return detail::permutation_importance(self, x, y, metric, n_repeats, seed, feature_names, s);
        },
        py::arg("x"), py::arg("y"), py::arg("metric") = "rmse", py::arg("n_repeats") = 5, py::arg("seed") = 42,
        py::arg("feature_names") = py::none(),
        py::doc(detail::method_doc(
                    "permutation_importance($self, x, y, metric=\"rmse\", n_repeats=5, seed=42, feature_names=None)",
                    kPermutationImportanceDoc)
                    .c_str()));
  if (mem & kConformalPredict)
    cls.def(
        "conformal_predict",
        [s](Obj& self, py::handle x_cal, py::handle y_cal, py::handle x_test, py::handle alpha) {
          return detail::conformal_predict(self, x_cal, y_cal, x_test, alpha, s);
        },
        py::arg("x_cal"), py::arg("y_cal"), py::arg("x_test"), py::arg("alpha") = 0.1,
        py::doc(detail::method_doc("conformal_predict($self, x_cal, y_cal, x_test, alpha=0.1)", kConformalPredictDoc)
                    .c_str()));
  return cls;
}

}  // namespace torvo::bind
