/*
 * Builds the model file's JSON text one call at a time. Each write method first calls
 * before_value, which places commas and indentation inside arrays and checks that an object member
 * has its key, then appends its text and calls check_size. The levels_ stack holds each open
 * container's kind, count and current key, and location turns that stack into a path for fault
 * messages. set_fault keeps only the first fault and writing goes on, except past the byte limit,
 * where the text is dropped and halted_ makes every later call return at once.
 */
#include "serialize/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "error.hpp"
#include "platform/number_text.hpp"
#include "serialize/utf8.hpp"

namespace torvo {

namespace {

// Appends a finite double in the model file's number form.
void append_finite_number(std::string& out, double value) {
  // Zero of either sign is written directly, as "0.0" or "-0.0".
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Scientific notation without a precision gives the shortest round-trip digits: "-1.2345e+02".
  char sci[64];
  // Without a precision this gives the shortest digits that read back to the same double, one
  // digit before the point and an exponent that always carries a sign.
  auto [sci_end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  (void)ec;  // 64 characters hold any double in scientific notation
  const char* p = sci;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // The mantissa digits without the point; a shortest round-trip double has at most 17 of them.
  char digits[24];
  int n = 0;
  for (; p < sci_end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  // Skips the 'e', then below the exponent's sign, which was noted first.
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;  // the exponent's sign
  int exponent = 0;
  for (; p < sci_end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;

  // Positional form. For example, 1.2345e+02 gives digits "12345", n 5 and exponent 2; that takes
  // the last branch and writes "123.45".
  if (exponent >= -5 && exponent <= 15) {
    // All digits lie left of the point, so the value is a whole number padded with zeros: 1e+03
    // gives "1" + "000" + ".0", that is "1000.0".
    if (n <= exponent + 1) {
      out.append(digits, n);
      out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
      out += ".0";
    } else if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, n);
    } else {
      out.append(digits, exponent + 1);
      out += '.';
      out.append(digits + exponent + 1, n - exponent - 1);
    }
    return;
  }
  // Scientific form with the exponent's leading zeros dropped: 1.2e+16 stays "1.2e+16" and 1e-06
  // becomes "1e-6".
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, n - 1);
  }
  out += 'e';
  out += negative_exponent ? '-' : '+';
  char exp_text[8];
  auto [exp_end, exp_ec] = std::to_chars(exp_text, exp_text + sizeof exp_text, std::abs(exponent));
  (void)exp_ec;
  out.append(exp_text, exp_end);
}

// Copies runs of plain bytes with one append each and escapes only '"', '\\' and bytes below 0x20.
// Bytes from 0x80 up pass through unchanged; callers check UTF-8 themselves.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  // The run after the last escaped byte, or the whole text when nothing needed escaping.
  out.append(text.data() + run_start, text.size() - run_start);
  out += '"';
}

}  // namespace

std::string json_number_text(double value) {
  if (!std::isfinite(value)) return "null";
  std::string out;
  append_finite_number(out, value);
  return out;
}

void JsonWriter::newline_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

// At the top level only one value may be written. In an object, key() has already written the
// comma and indentation, so the value only clears key_pending_. In an array, every element after
// the first is preceded by a comma, and each element starts a new line one level deeper.
void JsonWriter::before_value() {
  if (levels_.empty()) {
    if (!out_.empty()) throw InternalFailure("JsonWriter: a second top-level value");
    return;
  }
  Level& level = levels_.back();
  if (level.is_object) {
    if (!key_pending_) throw InternalFailure("JsonWriter: an object member without a key");
    key_pending_ = false;
    return;
  }
  if (level.count > 0) out_ += ',';
  newline_indent(levels_.size());
  ++level.count;
}

void JsonWriter::key(std::string_view name) {
  if (halted_) return;
  // A key needs an open object with no key still waiting for its value.
  if (levels_.empty() || !levels_.back().is_object || key_pending_) {
    throw InternalFailure("JsonWriter: a key outside an object or twice in a row");
  }
  Level& level = levels_.back();
  if (level.count > 0) out_ += ',';
  newline_indent(levels_.size());
  // The fault is recorded but the key is still written, so the brackets stay balanced.
  if (!is_valid_utf8(name)) set_fault("a key is not valid UTF-8");
  append_quoted(out_, name);
  out_ += ": ";
  ++level.count;
  // Kept only so location() can name this member.
  level.key.assign(name);
  key_pending_ = true;
  check_size();
}

void JsonWriter::open(char bracket, bool is_object) {
  if (halted_) return;
  before_value();
  out_ += bracket;
  // Pushed after before_value, so the comma and indentation were placed at the parent's depth.
  levels_.push_back(Level{is_object, 0, {}});
  // With the limit at 127, opening a 128th nested container is a Nesting fault; writing still goes
  // on.
  if (levels_.size() > kJsonMaxDepth) {
    set_fault("the model nests arrays and objects deeper than " + std::to_string(kJsonMaxDepth) +
                  " levels, so its file could not be read back",
              Fault::Nesting);
  }
  check_size();
}

void JsonWriter::close(char bracket) {
  if (halted_) return;
  if (levels_.empty() || levels_.back().is_object != (bracket == '}') || key_pending_) {
    throw InternalFailure("JsonWriter: unbalanced close");
  }
  // An empty container closes on its own line as "[]" or "{}"; otherwise the bracket goes on a new
  // line at the parent's indentation.
  if (levels_.back().count > 0) newline_indent(levels_.size() - 1);
  out_ += bracket;
  levels_.pop_back();
  check_size();
}

void JsonWriter::begin_object() { open('{', true); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('[', false); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::write_f64(double value) {
  if (halted_) return;
  before_value();
  // The fault is recorded, but null is still written so the document keeps its shape.
  if (!std::isfinite(value)) {
    set_fault("cannot write " + number_text(value) + " at " + location() +
              ": it would be written as null, which the model file cannot read back there");
    out_ += "null";
    check_size();
    return;
  }
  append_finite_number(out_, value);
  check_size();
}

void JsonWriter::write_f64_or_null(double value) {
  if (halted_) return;
  before_value();
  if (!std::isfinite(value)) {
    out_ += "null";
    check_size();
    return;
  }
  append_finite_number(out_, value);
  check_size();
}

void JsonWriter::write_u64(std::uint64_t value) {
  if (halted_) return;
  before_value();
  // Enough for the 20 digits of the largest uint64 value.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out_.append(buffer, end);
  check_size();
}

void JsonWriter::write_i64(std::int64_t value) {
  if (halted_) return;
  before_value();
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out_.append(buffer, end);
  check_size();
}

void JsonWriter::write_bool(bool value) {
  if (halted_) return;
  before_value();
  out_ += value ? "true" : "false";
  check_size();
}

void JsonWriter::write_null() {
  if (halted_) return;
  before_value();
  out_ += "null";
  check_size();
}

void JsonWriter::write_string(std::string_view text) {
  if (halted_) return;
  before_value();
  if (!is_valid_utf8(text)) set_fault("the text at " + location() + " is not valid UTF-8");
  append_quoted(out_, text);
  check_size();
}

void JsonWriter::write_f64_list(std::span<const double> values) {
  begin_array();
  for (double v : values) write_f64(v);
  end_array();
}

void JsonWriter::write_u64_list(std::span<const std::uint64_t> values) {
  begin_array();
  for (std::uint64_t v : values) write_u64(v);
  end_array();
}

void JsonWriter::write_string_list(std::span<const std::string> texts) {
  begin_array();
  for (const std::string& t : texts) write_string(t);
  end_array();
}

void JsonWriter::set_fault(std::string text, Fault kind) {
  // A later fault never replaces the first. check_size still halts the writer even when an earlier
  // fault keeps its text and kind.
  if (fault_) return;
  fault_ = std::move(text);
  fault_kind_ = kind;
}

void JsonWriter::check_size() {
  if (out_.size() <= max_bytes_) return;
  set_fault("the model's file would be larger than " + std::to_string(max_bytes_) +
                " bytes, the largest model file that can be loaded",
            Fault::Size);
  halted_ = true;
  // Swapping with an empty string releases the text's memory, which a clear() might keep.
  std::string().swap(out_);
}

// The path of the value being written, e.g. "model.trees[3].Split.threshold".
std::string JsonWriter::location() const {
  // Object levels add ".key" and array levels add "[count-1]", since count already includes the
  // current element. For example, keys "model" then "trees" with an array holding 4 elements give
  // "model.trees[3]".
  std::string path;
  for (const Level& level : levels_) {
    if (level.is_object) {
      if (!path.empty()) path += '.';
      path += level.key;
    } else {
      path += '[' + std::to_string(level.count == 0 ? 0 : level.count - 1) + ']';
    }
  }
  return path.empty() ? "the top level" : path;
}

}  // namespace torvo
