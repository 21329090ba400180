// The member family every Python learner class is built from, and the shared routines behind it
// (fit_learner_cat, predict_values, predict_proba_values, save_model, load_model_checked,
// properties_to_dict).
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
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/borrow.hpp"
#include "common/plain_class.hpp"
#include "explain/explanation_members.hpp"
#include "learner/eval_set.hpp"
#include "learner/learner.hpp"

namespace torvo::bind {

namespace py = pybind11;

// ---- hyperparameters ---------------------------------------------------------------------------

enum class ParamKind {
  U64,          // 0 .. 2^64 - 1 (a float or None refused)
  OptionalU64,  // as U64, or None
  F64,          // anything Python converts to a float
  OptionalF64,
  Bool,         // True/False or a NumPy bool
  Str,
  OptionalStr,
  F64List,      // a sequence of numbers (not a str)
  U64List,
  StrList,
  OptionalI8List,  // None, or a sequence of integers in -128..127 (OverflowError outside)
  F64Rows,         // a sequence of sequences of numbers (a str refused at either level); rows may differ in length
};

// None is std::monostate.
using ParamValue = std::variant<std::monostate, std::uint64_t, double, bool, std::string, std::vector<double>,
                                std::vector<std::uint64_t>, std::vector<std::string>, std::vector<std::int8_t>,
                                std::vector<std::vector<double>>>;

// Where a parameter check runs: some classes refuse a value with a different exception in each.
enum class CheckStage { Construction, SetParams };

// Extra check after conversion (option strings, learner identifiers): raises a Python exception.
// Written as `void(const ParamValue&)` or, when the stage matters, `void(const ParamValue&, CheckStage)`.
class ParamCheck {
 public:
  ParamCheck() = default;
  ParamCheck(std::nullptr_t) {}
  template <class F, std::enable_if_t<std::is_invocable_v<const F&, const ParamValue&, CheckStage>, int> = 0>
  ParamCheck(F check) : check_(std::move(check)) {}
  template <class F, std::enable_if_t<std::is_invocable_v<const F&, const ParamValue&> &&
                                          !std::is_invocable_v<const F&, const ParamValue&, CheckStage>,
                                      int> = 0>
  ParamCheck(F check) : check_([check = std::move(check)](const ParamValue& v, CheckStage) { check(v); }) {}

  explicit operator bool() const { return static_cast<bool>(check_); }
  void operator()(const ParamValue& value, CheckStage stage) const { check_(value, stage); }

 private:
  std::function<void(const ParamValue&, CheckStage)> check_;
};

struct ParamSpec {
  std::string name;
  ParamKind kind;
  ParamValue default_value;
  // Runs in the constructor, after every argument is converted, and in set_params.
  ParamCheck check = nullptr;
};

// The converted value of one parameter; raises the conversion's own exception (no argument frame).
ParamValue convert_param(const ParamSpec& spec, py::handle value);
py::object param_to_python(const ParamValue& value);

class Params {
 public:
  Params() = default;
  explicit Params(const std::vector<ParamSpec>* specs);

  const ParamValue& get(std::string_view name) const;
  void set(std::size_t index, ParamValue value) { values_[index] = std::move(value); }
  const std::vector<ParamValue>& values() const { return values_; }

  std::uint64_t u64(std::string_view name) const { return std::get<std::uint64_t>(get(name)); }
  std::optional<std::uint64_t> optional_u64(std::string_view name) const;
  double f64(std::string_view name) const { return std::get<double>(get(name)); }
  std::optional<double> optional_f64(std::string_view name) const;
  bool flag(std::string_view name) const { return std::get<bool>(get(name)); }
  const std::string& str(std::string_view name) const { return std::get<std::string>(get(name)); }
  std::optional<std::string> optional_str(std::string_view name) const;
  const std::vector<double>& f64_list(std::string_view name) const {
    return std::get<std::vector<double>>(get(name));
  }
  const std::vector<std::uint64_t>& u64_list(std::string_view name) const {
    return std::get<std::vector<std::uint64_t>>(get(name));
  }
  const std::vector<std::string>& str_list(std::string_view name) const {
    return std::get<std::vector<std::string>>(get(name));
  }
  std::optional<std::vector<std::int8_t>> optional_i8_list(std::string_view name) const;
  const std::vector<std::vector<double>>& f64_rows(std::string_view name) const {
    return std::get<std::vector<std::vector<double>>>(get(name));
  }

 private:
  const std::vector<ParamSpec>* specs_ = nullptr;
  std::vector<ParamValue> values_;
};

// ---- the object ------------------------------------------------------------------------------

// State of every learner object: hyperparameters, the trained model (empty until fit or load), the
// classification flag and the borrow flag. Each class derives an empty type of its own.
struct LearnerObject : ObjectState {
  Params params;
  std::unique_ptr<TrainedModel> model;
  bool is_classif = false;
  BorrowFlag borrow;
};

// ---- shared routines -------------------------------------------------------------------------

struct FitOutcome {
  TrainedModelPtr model;
  bool is_classif = false;
};

// Validates weights, decides the task kind from y, builds the task "py" from `x` (taken over), and
// trains with the interpreter lock released. Raises the Python exception of any failure.
FitOutcome fit_learner_cat(const Learner& learner, Matrix x, py::handle y,
                           const std::optional<std::vector<std::size_t>>& categorical_features,
                           std::optional<std::vector<double>> sample_weight);
struct LearnerClassSpec;
// Raises fit's ValueError for the first code fit would refuse in the columns `spec` says the model
// reads as categories (nothing without `spec`; a matrix of another width is left to the model). The
// codes then index the model's tables, so a matrix that borrows the caller's cells gets its own copy
// first: a value written into the caller's array meanwhile cannot slip past the check.
void check_categorical_rows(const LearnerClassSpec* spec, const TrainedModel& model, Matrix& x);
// With `spec`, the rows are checked by check_categorical_rows first.
py::array_t<double> predict_values(const TrainedModel& model, const py::array& x,
                                   const LearnerClassSpec* spec = nullptr);
py::array_t<double> predict_proba_values(const TrainedModel& model, const py::array& x,
                                         const LearnerClassSpec* spec = nullptr);
// Writes the model file; `model` may be null (not fitted).
void save_model(const TrainedModel* model, const std::string& path);
// Reads the model file and checks its record kind against `kind`.
TrainedModelPtr load_model_checked(const std::string& path, std::string_view kind);
py::dict properties_to_dict(const LearnerCapabilities& caps);

// `x` checked to be a two-dimensional float64 array (TypeError "argument '{name}': ..." otherwise).
py::array require_matrix(const char* name, py::handle x);
// RuntimeError "Model not fitted. Call fit() first." when empty.
const TrainedModel& fitted_model(const LearnerObject& obj);
py::object importances_to_python(const TrainedModel& model);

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
extern const char* const kFitDoc;
extern const char* const kGetParamsDoc;
extern const char* const kSetParamsDoc;
extern const char* const kSaveDoc;
extern const char* const kLoadDoc;           // classes whose load builds the object from literal defaults
extern const char* const kLoadDocClassCall;  // classes whose load calls the class
extern const char* const kBoostingFitDoc;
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

// The constructor's arguments bound to the parameters (by position, then keyword) and converted in
// constructor order; TypeError for a surplus, unknown or repeated argument. The parameter checks
// run once every argument is converted, in constructor order.
Params bind_constructor(const LearnerClassSpec& spec, const py::args& args, const py::kwargs& kwargs);
std::string class_doc(const LearnerClassSpec& spec);
std::string method_doc(const char* signature, const char* text);
py::dict get_params(const LearnerClassSpec& spec, const LearnerObject& obj);
void set_params(const LearnerClassSpec& spec, LearnerObject& obj, const py::kwargs& kwargs);
void fit(const LearnerClassSpec& spec, LearnerObject& obj, py::handle x, py::handle y, py::handle sample_weight);
void boosting_fit(const LearnerClassSpec& spec, LearnerObject& obj, py::handle x, py::handle y,
                  py::handle cat_features, py::handle eval_set, py::handle early_stopping_rounds,
                  py::handle sample_weight);
// With `spec`, the codes in the class's categorical columns are checked first.
py::array_t<double> predict(LearnerObject& obj, py::handle x, const LearnerClassSpec* spec = nullptr);
py::array_t<double> predict_proba(LearnerObject& obj, py::handle x, const LearnerClassSpec* spec = nullptr);
py::object feature_importances(LearnerObject& obj);
void save(LearnerObject& obj, py::handle path, bool hold_first = false);
// Reads and checks the file; the caller makes the new object.
std::pair<TrainedModelPtr, bool> load(const LearnerClassSpec& spec, py::handle path, py::handle is_classif);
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
