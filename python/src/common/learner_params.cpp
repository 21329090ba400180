/*
 * Turns Python values into typed hyperparameters and back, and keeps them per class in spec order.
 * bind_constructor starts a Params at the defaults, converts each supplied argument, then runs the
 * checks. get_params converts each stored value back under a shared borrow. set_params looks up,
 * converts, checks and stores each keyword under an exclusive borrow. Values are addressed by spec
 * index, so the value vector always matches the spec vector in length and order.
 */
#include "common/learner_params.hpp"

#include "common/borrow.hpp"
#include "common/convert.hpp"
#include "common/errors.hpp"
#include "common/learner_members.hpp"

namespace torvo::bind {

const char* const kGetParamsDoc = "Return constructor hyperparameters as a dict.";
const char* const kSetParamsDoc =
    "Update hyperparameters in place; unknown\nkeys raise `ValueError`. Does not affect an already-fitted model.";

// Optional kinds map None to std::monostate before converting; the other kinds hand None to their
// converter, which decides how to refuse it.
ParamValue convert_param(const ParamSpec& spec, py::handle value) {
  const bool none = value.is_none();
  switch (spec.kind) {
    case ParamKind::U64:
      return to_u64(value);
    case ParamKind::OptionalU64:
      if (none) return std::monostate{};
      return to_u64(value);
    case ParamKind::F64:
      return to_f64(value);
    case ParamKind::OptionalF64:
      if (none) return std::monostate{};
      return to_f64(value);
    case ParamKind::Bool:
      return to_bool(value);
    case ParamKind::Str:
      return to_str(value);
    case ParamKind::OptionalStr:
      if (none) return std::monostate{};
      return to_str(value);
    case ParamKind::F64List:
      return to_f64_list(value);
    case ParamKind::U64List:
      return to_u64_list(value);
    case ParamKind::StrList:
      return to_str_list(value);
    case ParamKind::OptionalI8List:
      if (none) return std::monostate{};
      return to_i8_list(value);
    case ParamKind::F64Rows:
      return to_f64_rows(value);
  }
  // Reached only with a kind value outside the enum, and yields None.
  return std::monostate{};
}

// Each alternative picks its Python type: a stored 7 as uint64 becomes int 7, and monostate
// becomes None.
py::object param_to_python(const ParamValue& value) {
  return std::visit(
      [](const auto& v) -> py::object {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return py::none();
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return py::int_(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return py::float_(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return py::bool_(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return py::str(v);
        } else if constexpr (std::is_same_v<T, std::vector<std::vector<double>>>) {
          // Each row goes back through ParamValue as a vector of doubles, giving a list of float
          // lists.
          py::list out;  // new lists on every call
          for (const auto& row : v) out.append(param_to_python(row));
          return out;
        } else {
          py::list out;
          // The remaining alternatives are flat vectors of integers, floats or strings; int8
          // entries come back as Python ints.
          for (const auto& item : v) out.append(py::cast(item));
          return out;
        }
      },
      value);
}

// Only the pointer is kept, so the spec vector must outlive this object; values start at the
// defaults, index for index.
Params::Params(const std::vector<ParamSpec>* specs) : specs_(specs) {
  values_.reserve(specs->size());
  for (const auto& s : *specs) values_.push_back(s.default_value);
}

// Linear search by name; an unknown name throws InternalFailure, not a Python exception.
const ParamValue& Params::get(std::string_view name) const {
  for (std::size_t i = 0; i < specs_->size(); ++i)
    if ((*specs_)[i].name == name) return values_[i];
  throw InternalFailure("unknown hyperparameter " + std::string(name));
}

std::optional<std::uint64_t> Params::optional_u64(std::string_view name) const {
  const auto& v = get(name);
  // None gives nullopt; a value of any other alternative makes std::get throw
  // std::bad_variant_access.
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<std::uint64_t>(v);
}

std::optional<double> Params::optional_f64(std::string_view name) const {
  const auto& v = get(name);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<double>(v);
}

std::optional<std::vector<std::int8_t>> Params::optional_i8_list(std::string_view name) const {
  const auto& v = get(name);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<std::vector<std::int8_t>>(v);
}

std::optional<std::string> Params::optional_str(std::string_view name) const {
  const auto& v = get(name);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<std::string>(v);
}

namespace detail {

Params bind_constructor(const LearnerClassSpec& spec, const py::args& args, const py::kwargs& kwargs) {
  const auto& ps = spec.params;
  std::vector<std::string> names;
  names.reserve(ps.size());
  for (const auto& p : ps) names.push_back(p.name);
  // One handle per parameter in spec order, empty where the call did not supply it: for (base,
  // n_estimators=10, seed=42) called with ("x", seed=1), index 1 stays empty and keeps 10.
  const std::vector<py::handle> given = bind_arguments(spec.name, names, spec.n_required, args, kwargs);
  Params params(&ps);
  for (std::size_t i = 0; i < ps.size(); ++i) {
    if (!given[i]) continue;
    // Conversion runs inside arg under the parameter's name, in spec order, so the first parameter
    // that fails to convert is the one reported.
    params.set(i, arg(ps[i].name.c_str(), [&] { return convert_param(ps[i], given[i]); }));
  }
  // Checks see the whole converted call: a later argument that does not convert is reported first.
  for (std::size_t i = 0; i < ps.size(); ++i)
    if (given[i] && ps[i].check) ps[i].check(params.values()[i], CheckStage::Construction);
  return params;
}

py::dict get_params(const LearnerClassSpec& spec, const LearnerObject& obj) {
  // Taking the shared hold changes the flag, hence the const_cast on a const object; it lasts
  // while the values are read.
  SharedBorrow hold(const_cast<BorrowFlag&>(obj.borrow));
  py::dict d;
  for (std::size_t i = 0; i < spec.params.size(); ++i)
    d[py::str(spec.params[i].name)] = param_to_python(obj.params.values()[i]);
  return d;
}

void set_params(const LearnerClassSpec& spec, LearnerObject& obj, const py::kwargs& kwargs) {
  ExclusiveBorrow hold(obj.borrow);
  for (auto item : kwargs) {
    const std::string key = py::str(item.first);
    std::size_t i = 0;
    while (i < spec.params.size() && spec.params[i].name != key) ++i;
    // Keys are applied in kwargs order, each stored before the next is read, so a failure on a
    // later key leaves the earlier ones already set.
    if (i == spec.params.size())
      raise_py(PyExc_ValueError, "invalid parameter '" + key + "' for this estimator");
    ParamValue v = arg(key.c_str(), [&] { return convert_param(spec.params[i], item.second); });
    // A value the check refuses never reaches the store below, so the old value stays.
    if (spec.params[i].check) spec.params[i].check(v, CheckStage::SetParams);
    obj.params.set(i, std::move(v));
  }
}

}  // namespace detail

}  // namespace torvo::bind
