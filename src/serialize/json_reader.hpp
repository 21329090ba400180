// The model file's strict JSON reader: a pull reader over the whole text in memory.
//
// Record readers consume one value per call, in document order. Every fault becomes a `Json`
// error whose text ends with " at line L column C" (1-based), the place where the reader stood.
// Nesting deeper than 127 arrays and objects is refused with "recursion limit exceeded".
//
// Typical record reader:
//
//   static constexpr JsonField kFields[] = {{"root"}, {"feature_names"}, {"is_classifier"}};
//   Node root; std::vector<std::string> names; bool is_classifier = false;
//   TORVO_TRY(r.read_struct("struct TrainedDecisionTree", kFields, [&](std::size_t field) -> Status {
//     switch (field) {
//       case 0: { TORVO_TRY_ASSIGN(root, read_node(r)); return ok_status(); }
//       case 1: { TORVO_TRY_ASSIGN(names, r.read_string_list()); return ok_status(); }
//       default: { TORVO_TRY_ASSIGN(is_classifier, r.read_bool()); return ok_status(); }
//     }
//   }));
//
// `read_struct` accepts the members in any order, skips unknown keys, refuses a repeated or a
// missing field, and also accepts the positional form (a JSON array of the field values in order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"

namespace torvo {

// A non-owning reference to a callable, for the reader's callbacks (no allocation).
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
  FunctionRef(F&& f)  // NOLINT: implicit on purpose, lambdas are passed directly
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

enum class JsonKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// One field of a record read by `read_struct`. An optional field may be absent from the object
// form; the caller's value then keeps its default.
struct JsonField {
  std::string_view name;
  bool optional = false;
};

// How `read_struct` reads a record's positional form (a JSON array of the field values in order).
struct PositionalForm {
  // Surplus values read "invalid length {n}, expected {fields} elements in sequence"; otherwise
  // they read like missing ones, "... expected <record> with {fields} elements".
  bool surplus_in_sequence = false;
  // Every value must be present, optional fields included; otherwise the array may end before
  // trailing optional fields.
  bool all_values = false;
};
inline constexpr PositionalForm kSurplusInSequence{.surplus_in_sequence = true};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": the expectation text of a choice of names.
std::string json_one_of(std::span<const std::string_view> names);

class JsonReader {
 public:
  explicit JsonReader(std::string_view text);

  // ---- errors
  // A `Json` error with the text and the reader's current position.
  TorvoError error(std::string_view description) const;
  TorvoError error_at(std::size_t offset, std::string_view description) const;
  // "invalid type: <the next value>, expected <expected>" (the value is not consumed).
  TorvoError invalid_type(std::string_view expected);
  // The variant number of `name` among `names`, or "unknown variant `{}`, expected {}".
  Result<std::size_t> variant_index(std::string_view name, std::span<const std::string_view> names) const;

  // ---- position
  std::size_t offset() const { return pos_; }
  // The reader's place and nesting before a value, to come back to after a failed attempt at it
  // (the caller then skips the value or reads it another way).
  struct Checkpoint {
    std::size_t pos = 0;
    std::size_t open = 0;
    char first = 0;
  };
  Checkpoint checkpoint() const { return {pos_, first_.size(), first_.empty() ? char{0} : first_.back()}; }
  void restore(const Checkpoint& c) {
    pos_ = c.pos;
    first_.resize(c.open);
    if (!first_.empty()) first_.back() = c.first;
    depth_ = c.open;
  }
  // Moves back to an earlier value start (the nesting depth must be the same there).
  void rewind(std::size_t offset) { pos_ = offset; }
  // True when only whitespace is left.
  bool at_end();

  // ---- scalars
  // The kind of the next value (whitespace skipped); "EOF while parsing a value" at the end.
  Result<JsonKind> peek();
  // A JSON number; integers are converted; null and every other type are refused.
  Result<double> read_f64();
  // A non-negative integer without fraction or exponent.
  Result<std::uint64_t> read_u64();
  // A non-negative integer up to 65535.
  Result<std::uint16_t> read_u16();
  Result<std::int64_t> read_i64();
  Result<bool> read_bool();
  Result<std::string> read_string();
  // Consumes a null and answers true; answers false (nothing consumed) for any other value.
  Result<bool> read_null_if_present();
  // Reads and discards one value of any kind, checking its syntax.
  Status skip_value();
  // The value under a unit variant's name in a one-key object: null or an empty object; anything
  // else is "invalid type: {}, expected unit".
  Status read_unit_value();

  // ---- containers, element by element
  Status begin_object(std::string_view expected);
  // The next member's key with its ':' consumed, or nothing at the end ('}' consumed). The view
  // stays valid until the next call on the reader.
  Result<std::optional<std::string_view>> next_key();
  Status begin_array(std::string_view expected);
  // True when another element follows (the reader stands at it); false at the end (']' consumed).
  Result<bool> next_element();

  // ---- shapes built on the above
  // A JSON array; `element` reads one element per call.
  Status read_list(FunctionRef<Status()> element);
  Result<std::vector<double>> read_f64_list();
  Result<std::vector<std::uint64_t>> read_u64_list();
  Result<std::vector<std::string>> read_string_list();
  // A record: an object (members in any order, unknown keys skipped, each field at most once,
  // non-optional fields required) or an array of the field values in order (at most 64 fields;
  // `positional` says whether trailing optional fields may be left out and how surplus values
  // read). `field(i)` reads the value of fields[i]. `expected` names the record, e.g.
  // "struct TrainedDecisionTree". A positional form that ends early names the first missing
  // required field's index: "invalid length {i}, expected {expected} with {fields} elements".
  Status read_struct(std::string_view expected, std::span<const JsonField> fields,
                     FunctionRef<Status(std::size_t)> field, PositionalForm positional = {});
  // A JSON array of exactly `n` values; `element(i)` reads value i. Other lengths fail with
  // "invalid length {}, expected {expected} with {n} elements", e.g. for
  // "tuple variant LeafValue::Class".
  Status read_tuple(std::string_view expected, std::size_t n, FunctionRef<Status(std::size_t)> element);
  // A JSON array of exactly `n` values that stands for a plain tuple: the expectation is "a tuple
  // of size {n}" for a value of another type and for any other length, except that surplus values
  // read "{n} elements in sequence" when `surplus_in_sequence` is set.
  Status read_tuple_of_size(std::size_t n, FunctionRef<Status(std::size_t)> element,
                            bool surplus_in_sequence = false);
  // An externally tagged variant: an object with exactly one key naming one of `names`;
  // `value(i)` reads the value of variant i. `expected` names the enum, e.g. "enum Node".
  Status read_variant(std::string_view expected, std::span<const std::string_view> names,
                      FunctionRef<Status(std::size_t)> value);

  // Model-file internal: the envelope has consumed '[' and the kind name of a record given in
  // positional form; the next `read_struct` reads the remaining elements as the record's fields.
  void resume_sequence_for_record() { resume_sequence_ = true; }
  bool sequence_resume_pending() const { return resume_sequence_; }

 private:
  struct NumberToken {
    std::size_t start = 0;
    std::size_t end = 0;
    bool is_integer = false;
    bool negative = false;
    // Too many digits to be sure the value fits a double without converting it.
    bool may_overflow = false;
  };

  void skip_whitespace();
  Status enter();
  Result<NumberToken> scan_number();
  Result<std::string_view> parse_string(std::string& scratch);
  Status parse_literal(std::string_view rest);
  Result<std::string> describe_next();
  // The array is open: at least `required` and at most `n` values, read in order. A wrong length
  // reads "invalid length {k}, expected {length_expected}", or "{n} elements in sequence" for
  // surplus values when `surplus_in_sequence` is set.
  Status read_elements(std::string_view length_expected, std::size_t n, FunctionRef<Status(std::size_t)> element,
                       std::size_t required, std::span<const JsonField> fields, bool surplus_in_sequence);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  // One flag per open container: no element or member read yet.
  std::vector<char> first_;
  std::string key_scratch_;
  std::string string_scratch_;
  bool resume_sequence_ = false;
};

}  // namespace torvo
