// The hyperparameters of a learner class: their kinds, converted values and checks, and the members
// that read and write them (the constructor's binding, get_params, set_params).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace torvo::bind {

namespace py = pybind11;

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

// Member docstring texts (after the signature block).
extern const char* const kGetParamsDoc;
extern const char* const kSetParamsDoc;

struct LearnerClassSpec;
struct LearnerObject;

namespace detail {

// The constructor's arguments bound to the parameters (by position, then keyword) and converted in
// constructor order; TypeError for a surplus, unknown or repeated argument. The parameter checks
// run once every argument is converted, in constructor order.
Params bind_constructor(const LearnerClassSpec& spec, const py::args& args, const py::kwargs& kwargs);
py::dict get_params(const LearnerClassSpec& spec, const LearnerObject& obj);
void set_params(const LearnerClassSpec& spec, LearnerObject& obj, const py::kwargs& kwargs);

}  // namespace detail

}  // namespace torvo::bind
