// The model file's pretty-printing JSON writer: one member or element per line, two spaces of
// indentation per level, ": " after keys, "[]"/"{}" for empty containers, no final line break.
//
// A record writer calls the methods in document order; the writer keeps the first fault (a
// non-finite number where the reader would refuse null, nesting the reader would refuse, a text
// that is not UTF-8, a text longer than the writer's byte limit) so a record writer needs no error
// handling of its own. `save_json` refuses to write a file when `fault()` is set. Once the text
// passes the byte limit the writer drops it and ignores every later call, so a record too large to
// save costs no more memory than the limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvo {

// The deepest nesting of arrays and objects the reader accepts (the envelope is level 1).
inline constexpr std::size_t kJsonMaxDepth = 127;

// A double in the model file's number form: shortest round-trip digits, positional for decimal
// exponents -5..15 ("2.0", "0.00001", "1000000000000000.0"), scientific otherwise ("1e+16",
// "1e-6"); NaN and the infinities give "null".
std::string json_number_text(double value);

class JsonWriter {
 public:
  enum class Fault { None, Value, Nesting, Size };

  // `max_bytes`: the longest text the writer builds; a longer one is a `Fault::Size`.
  explicit JsonWriter(std::size_t max_bytes = std::numeric_limits<std::size_t>::max()) : max_bytes_(max_bytes) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member of the open object.
  void key(std::string_view name);

  // A number whose reader refuses null: a NaN or an infinity is a fault (the file could not be
  // read back). Use `write_f64_or_null` for a field whose reader states how it reads null.
  void write_f64(double value);
  void write_f64_or_null(double value);
  void write_u64(std::uint64_t value);
  void write_i64(std::int64_t value);
  void write_bool(bool value);
  void write_null();
  void write_string(std::string_view text);

  // Plain JSON arrays of numbers or texts.
  void write_f64_list(std::span<const double> values);
  void write_u64_list(std::span<const std::uint64_t> values);
  void write_string_list(std::span<const std::string> texts);

  // The first fault met while writing, if any; the text is then not a readable model file.
  const std::optional<std::string>& fault() const { return fault_; }
  Fault fault_kind() const { return fault_kind_; }
  // True once the text passed the byte limit: the text is gone and calls do nothing.
  bool halted() const { return halted_; }
  const std::string& text() const { return out_; }
  std::string take_text() { return std::move(out_); }

 private:
  struct Level {
    bool is_object = false;
    std::size_t count = 0;  // members or elements written so far
    std::string key;        // the current member's key, for fault messages
  };
  void before_value();
  void newline_indent(std::size_t depth);
  void open(char bracket, bool is_object);
  void close(char bracket);
  void set_fault(std::string text, Fault kind = Fault::Value);
  // Halts the writer when the text has grown past the limit.
  void check_size();
  std::string location() const;

  std::string out_;
  std::vector<Level> levels_;
  bool key_pending_ = false;
  std::optional<std::string> fault_;
  Fault fault_kind_ = Fault::None;
  std::size_t max_bytes_;
  bool halted_ = false;
};

}  // namespace torvo
