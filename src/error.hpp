// The core's one error type and the value-or-error result every fallible operation returns.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace torvo {

class TorvoError {
 public:
  // The order is fixed: the Python layer picks the exception class by position.
  enum class Kind : std::uint8_t {
    DimensionMismatch,
    EmptyDataset,
    UnknownTarget,
    NotTrained,
    InvalidParameter,
    FeatureNotFound,
    Io,
    Csv,
    Json,
    IncompatiblePrediction,
    NumericalError,
    Other,
  };

  static TorvoError dimension_mismatch(std::uint64_t expected, std::uint64_t got);
  static TorvoError empty_dataset();
  static TorvoError unknown_target(std::string text);
  static TorvoError not_trained();
  static TorvoError invalid_parameter(std::string text);
  // InvalidParameter for a fit refused because the model's trained numbers would not be finite. A
  // tuning trial so refused is scored NaN, as the model would have scored, and the search goes on.
  static TorvoError non_finite_parameters(std::string text);
  static TorvoError feature_not_found(std::string text);
  // An I/O error reported by the operating system (errno value).
  static TorvoError io_os(int os_code);
  // An I/O error made by the program itself.
  static TorvoError io_message(std::string text);
  static TorvoError csv(std::string text);
  static TorvoError json(std::string text);
  static TorvoError incompatible_prediction(std::string text);
  static TorvoError numerical(std::string text);
  static TorvoError other(std::string text);

  Kind kind() const { return kind_; }
  std::uint64_t expected() const { return expected_; }
  std::uint64_t got() const { return got_; }
  // The payload text (for Io: the I/O error's own text).
  const std::string& text() const { return text_; }
  int os_code() const { return os_code_; }
  bool is_non_finite_fit() const { return non_finite_fit_; }

  // What users see: the exception message in Python.
  std::string display() const;
  // Developer form, used only in the message of a call whose internal invariant failed.
  std::string debug() const;

  bool operator==(const TorvoError&) const = default;

 private:
  TorvoError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::uint64_t expected_ = 0;
  std::uint64_t got_ = 0;
  int os_code_ = -1;  // -1: not an operating-system error
  bool non_finite_fit_ = false;
};

// A broken internal invariant (a caller skipped a precondition). It aborts the call; the Python
// boundary reports it as RuntimeError instead of ending the process.
class InternalFailure : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A failed allocation whose size a setting drove, with a text naming it. Being a std::bad_alloc,
// it is caught wherever allocation failures are; the Python layer raises MemoryError with the text.
class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(const std::string& text) : text_(text) {}
  const char* what() const noexcept override { return text_.what(); }

 private:
  std::runtime_error text_;  // copied without throwing, as an exception must be
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(TorvoError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  // By value: `for (auto& v : make().value())` must not refer into a destroyed temporary.
  T value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const TorvoError& error() const& { return std::get<1>(state_); }
  TorvoError error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, TorvoError> state_;
};

struct Unit {
  bool operator==(const Unit&) const = default;
};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace torvo

// Propagate an error from an expression that yields a Result; bind its value otherwise.
#define TORVO_CONCAT_INNER(a, b) a##b
#define TORVO_CONCAT(a, b) TORVO_CONCAT_INNER(a, b)
#define TORVO_TRY_ASSIGN(lhs, expr) TORVO_TRY_ASSIGN_IMPL(TORVO_CONCAT(torvo_try_, __LINE__), lhs, expr)
#define TORVO_TRY_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                          \
  if (!tmp.ok()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()
#define TORVO_TRY(expr)                                                   \
  do {                                                                    \
    auto torvo_try_status = (expr);                                       \
    if (!torvo_try_status.ok()) return std::move(torvo_try_status).error(); \
  } while (0)
