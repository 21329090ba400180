// The causal classes: each names its base learners by registry identifier and has one working
// member, estimate(x, treatment, outcome), which returns {"cate": array, "ate": float}. The classes
// share one parameter frame (construction, get_params, set_params) and one estimate frame; each
// adds the core meta-learner it runs.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "causal/meta_learners/dr_learner.hpp"
#include "causal/meta_learners/meta_learner_result.hpp"
#include "causal/meta_learners/r_learner.hpp"
#include "causal/meta_learners/s_learner.hpp"
#include "causal/meta_learners/t_learner.hpp"
#include "causal/meta_learners/x_learner.hpp"
#include "common/borrow.hpp"
#include "common/convert.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/learner_ids.hpp"
#include "common/learner_members.hpp"
#include "common/registration.hpp"
#include "registry/learner_factory.hpp"

namespace torvo::bind {

namespace {

// Adds no fields: parameters live in the shared params and the borrow guards them.
struct CausalObject : LearnerObject {};

using CoreEstimate =
    std::function<Result<MetaLearnerResult>(const Matrix&, std::span<const std::uint64_t>, std::span<const double>)>;
// Builds the core meta-learner from a copy of the current parameters.
using MakeCore = CoreEstimate (*)(const Params&);

// A required string with an empty default; its validator passes the stored text to
// validate_learner_id.
ParamSpec identifier(const char* name) {
  return {name, ParamKind::Str, std::string(),
          [](const ParamValue& v) { validate_learner_id(std::get<std::string>(v)); }};
}
ParamSpec count(const char* name, std::uint64_t value) { return {name, ParamKind::U64, value}; }
ParamSpec number(const char* name, double value) { return {name, ParamKind::F64, value}; }

// n_required counts the leading parameters that must be given; the rest take their listed
// defaults.
LearnerClassSpec causal_spec(const char* name, std::vector<ParamSpec> params, std::size_t n_required,
                             const char* signature) {
  LearnerClassSpec spec;
  spec.name = name;
  spec.params = std::move(params);
  spec.n_required = n_required;
  spec.class_signature = signature;
  spec.members = 0;
  return spec;
}

// The parameter tables of the five classes, in constructor order.
LearnerClassSpec s_learner_spec() { return causal_spec("SLearner", {identifier("base")}, 1, "(base)"); }
LearnerClassSpec t_learner_spec() {
  return causal_spec("TLearner", {identifier("control"), identifier("treated")}, 2, "(control, treated)");
}
// Five learner identifiers are required; only propensity_clip is optional.
LearnerClassSpec x_learner_spec() {
  return causal_spec("XLearner",
                     {identifier("control"), identifier("treated"), identifier("tau_control"),
                      identifier("tau_treated"), identifier("propensity"), number("propensity_clip", 1e-3)},
                     5, "(control, treated, tau_control, tau_treated, propensity, propensity_clip=1e-3)");
}
// Three identifiers are required; the fold count, seed and clip are optional.
LearnerClassSpec r_learner_spec() {
  return causal_spec("RLearner",
                     {identifier("outcome"), identifier("propensity"), identifier("effect"), count("cv_folds", 5),
                      count("cv_seed", 42), number("residual_clip", 0.05)},
                     3, "(outcome, propensity, effect, cv_folds=5, cv_seed=42, residual_clip=0.05)");
}
// Four identifiers are required, the other three optional.
LearnerClassSpec dr_learner_spec() {
  return causal_spec("DrLearner",
                     {identifier("control"), identifier("treated"), identifier("propensity"), identifier("effect"),
                      count("cv_folds", 5), count("cv_seed", 42), number("propensity_clip", 1e-3)},
                     4, "(control, treated, propensity, effect, cv_folds=5, cv_seed=42, propensity_clip=1e-3)");
}

// The identifier was validated when it was stored.
LearnerFactory role_factory(const std::string& id, const char* owner) {
  // The second argument is the context text passed to factory_from_id, naming the owning class.
  return factory_from_id(id, std::string("validated in ") + owner + "::new");
}

// Takes the result by value so the cate vector can be moved into the array.
py::dict meta_learner_result_to_dict(MetaLearnerResult result) {
  py::dict out;
  out["cate"] = to_numpy(std::move(result.cate));
  out["ate"] = py::float_(result.ate);
  return out;
}

// The frame every estimate shares; the argument checks run in this order, with the lock held.
py::dict estimate(MakeCore make_core, CausalObject& self, py::handle x, py::handle treatment, py::handle outcome) {
  // All three arguments are converted before the borrow is taken, so a conversion error raises
  // before any lock on the object.
  py::array xa = require_matrix("x", x);
  const std::vector<std::int64_t> arms = arg_i64_list("treatment", treatment);
  const std::vector<double> y = arg_f64_list("outcome", outcome);
  // Held until the call returns, also while the lock is released: set_params cannot run meanwhile.
  SharedBorrow hold(self.borrow);
  // The outcome is checked for non-finite values before the matrix and treatment labels are built.
  check_finite_target(y);
  const Matrix matrix = to_array2(xa);
  const std::vector<std::uint64_t> t = extract_treatment_labels(arms);
  // Built from the current params at each call, so a set_params change takes effect on the next
  // estimate.
  const CoreEstimate core = make_core(self.params);
  // The core runs without the interpreter lock; it reads only the C++ copies matrix, t and y.
  Result<MetaLearnerResult> result = without_gil([&] { return core(matrix, t, y); });
  // A core error is raised as a Python exception here, so the dict is built only from a good
  // result.
  if (!result.ok()) torvo_err(result.error());
  return meta_learner_result_to_dict(std::move(result).value());
}

CoreEstimate make_s_learner(const Params& p) {
  // The learner is copied into the lambda, so the returned function owns it; the auto parameters
  // take the spans std::function passes.
  return [core = SLearner{role_factory(p.str("base"), "SLearner")}](const Matrix& x, auto t, auto y) {
    return core.estimate(x, t, y);
  };
}
CoreEstimate make_t_learner(const Params& p) {
  return [core = TLearner{role_factory(p.str("control"), "TLearner"),
                          role_factory(p.str("treated"), "TLearner")}](const Matrix& x, auto t, auto y) {
    return core.estimate(x, t, y);
  };
}
CoreEstimate make_x_learner(const Params& p) {
  // Arguments follow the order of x_learner_spec, with the clip last.
  XLearner core{role_factory(p.str("control"), "XLearner"),     role_factory(p.str("treated"), "XLearner"),
                role_factory(p.str("tau_control"), "XLearner"), role_factory(p.str("tau_treated"), "XLearner"),
                role_factory(p.str("propensity"), "XLearner"),  p.f64("propensity_clip")};
  return [core = std::move(core)](const Matrix& x, auto t, auto y) { return core.estimate(x, t, y); };
}
CoreEstimate make_r_learner(const Params& p) {
  RLearner core{role_factory(p.str("outcome"), "RLearner"), role_factory(p.str("propensity"), "RLearner"),
                role_factory(p.str("effect"), "RLearner"), p.u64("cv_folds"), p.u64("cv_seed"),
                p.f64("residual_clip")};
  return [core = std::move(core)](const Matrix& x, auto t, auto y) { return core.estimate(x, t, y); };
}
CoreEstimate make_dr_learner(const Params& p) {
  DrLearner core{role_factory(p.str("control"), "DrLearner"),    role_factory(p.str("treated"), "DrLearner"),
                 role_factory(p.str("propensity"), "DrLearner"), role_factory(p.str("effect"), "DrLearner"),
                 p.u64("cv_folds"),                              p.u64("cv_seed"),
                 p.f64("propensity_clip")};
  return [core = std::move(core)](const Matrix& x, auto t, auto y) { return core.estimate(x, t, y); };
}

// Only TLearner passes an estimate doc; the other classes use the empty default.
constexpr const char* kTLearnerEstimateDoc =
    "Estimate per-unit CATE. Returns a dict with `cate` (1D array) and\n"
    "`ate` (float). `treatment` must be binary (0/1) with at least one\n"
    "unit in each arm.";

// A plain class with the members estimate, get_params and set_params, in this order.
void define_causal_class(py::module_& m, LearnerClassSpec declaration, MakeCore make_core,
                         const char* estimate_doc = "") {
  // The lambdas below capture a pointer to the spec kept here, not a copy of declaration.
  const LearnerClassSpec& spec = detail::keep(std::move(declaration));
  const LearnerClassSpec* s = &spec;
  auto cls = define_plain_class<CausalObject>(m, spec.name, detail::class_doc(spec),
                                              [s](const py::args& args, const py::kwargs& kwargs) {
                                                auto obj = std::make_unique<CausalObject>();
                                                // Binds the call's arguments against the spec,
                                                // applying defaults and the identifier validators.
                                                obj->params = detail::bind_constructor(*s, args, kwargs);
                                                return obj;
                                              });
  cls.def(
      "estimate",
      [make_core](CausalObject& self, py::handle x, py::handle treatment, py::handle outcome) {
        return estimate(make_core, self, x, treatment, outcome);
      },
      py::arg("x"), py::arg("treatment"), py::arg("outcome"),
      py::doc(detail::method_doc("estimate($self, x, treatment, outcome)", estimate_doc).c_str()));
  cls.def(
      "get_params", [s](CausalObject& self) { return detail::get_params(*s, self); },
      py::doc(detail::method_doc("get_params($self)", "").c_str()));
  cls.def(
      "set_params", [s](CausalObject& self, const py::kwargs& kwargs) { detail::set_params(*s, self, kwargs); },
      py::doc(detail::method_doc("set_params($self, **kwargs)", "").c_str()));
}

}  // namespace

// Each of the five classes is registered with its own table and core builder, TLearner alone with
// an estimate doc.
TORVO_REGISTER_MEMBER(TLearner, [](py::module_& m) {
  define_causal_class(m, t_learner_spec(), make_t_learner, kTLearnerEstimateDoc);
});
TORVO_REGISTER_MEMBER(SLearner, [](py::module_& m) { define_causal_class(m, s_learner_spec(), make_s_learner); });
TORVO_REGISTER_MEMBER(XLearner, [](py::module_& m) { define_causal_class(m, x_learner_spec(), make_x_learner); });
TORVO_REGISTER_MEMBER(RLearner, [](py::module_& m) { define_causal_class(m, r_learner_spec(), make_r_learner); });
TORVO_REGISTER_MEMBER(DrLearner, [](py::module_& m) { define_causal_class(m, dr_learner_spec(), make_dr_learner); });

}  // namespace torvo::bind
