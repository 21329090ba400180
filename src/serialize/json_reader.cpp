/*
 * Pulls JSON values one at a time from a text held as a view. Callers peek at the next value's
 * kind, then read it with a typed reader, or they walk a container by entering it and calling
 * next_key or next_element until these report its end. Every step moves the one cursor pos_.
 * first_ keeps, for each open container, whether its first entry is still to come, and depth_ caps
 * the nesting. Each value after a key or element must be read or skipped before the next call.
 * Failures become JSON errors carrying a line and column, worded "invalid type" or "invalid value"
 * with the describers' texts.
 */
#include "serialize/json_reader.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/number_text.hpp"
#include "serialize/json_writer.hpp"

namespace torvo {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-hex character, which the four-digit escape reader turns into an invalid
// escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point as UTF-8 in one to four bytes; for example, 0xE9 gives 0xC3 0xA9. The
// string reader passes only code points up to 0x10FFFF that lie outside the surrogate range.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Digits of a number token to a double; out-of-range magnitudes follow strtod (underflow to a
// denormal or zero is fine, overflow is refused by the caller).
bool token_to_double(std::string_view token, double& out) {
  // from_chars must consume the whole token; a partial parse counts as a failure.
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
  if (ec == std::errc()) return end == token.data() + token.size();
  if (ec != std::errc::result_out_of_range) return false;
  // On out of range, strtod gives the underflowed value or an infinity, and isfinite then refuses
  // the overflow. It needs a terminated copy because the view is not terminated.
  std::string copy(token);
  out = std::strtod(copy.c_str(), nullptr);
  return std::isfinite(out);
}

}  // namespace

// Joins variant names for "expected" texts: `A`; `A` or `B`; one of `A`, `B`, `C`.
std::string json_one_of(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

// first_ grows and shrinks with depth_, which enter caps at kJsonMaxDepth, so this reservation
// covers the deepest nesting.
JsonReader::JsonReader(std::string_view text) : text_(text) { first_.reserve(kJsonMaxDepth + 1); }

// ---------------------------------------------------------------------------------------------
// errors

TorvoError JsonReader::error_at(std::size_t offset, std::string_view description) const {
  if (offset > text_.size()) offset = text_.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  const std::size_t column = offset - line_start + 1;
  return TorvoError::json(std::string(description) + " at line " + std::to_string(line) + " column " +
                          std::to_string(column));
}

TorvoError JsonReader::error(std::string_view description) const { return error_at(pos_, description); }

TorvoError JsonReader::invalid_type(std::string_view expected) {
  // The position is taken before describing, so the message points at the start of the offending
  // value. A value that cannot be described at all, such as a bad string or number, reports that
  // failure instead.
  const std::size_t at = pos_;
  auto described = describe_next();
  if (!described.ok()) return std::move(described).error();
  return error_at(at, "invalid type: " + described.value() + ", expected " + std::string(expected));
}

Result<std::size_t> JsonReader::variant_index(std::string_view name,
                                              std::span<const std::string_view> names) const {
  // This is a linear search that returns the name's place in names. An unknown name is reported at
  // the current position, after the name was read.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return error("unknown variant `" + std::string(name) + "`, expected " + json_one_of(names));
}

// The reader's description of the next value, as "invalid type" messages name it.
Result<std::string> JsonReader::describe_next() {
  TORVO_TRY_ASSIGN(JsonKind kind, peek());
  const std::size_t at = pos_;
  std::string out;
  switch (kind) {
    case JsonKind::Null: out = "null"; break;
    case JsonKind::Bool: out = text_[pos_] == 't' ? "boolean `true`" : "boolean `false`"; break;
    case JsonKind::Array: out = "sequence"; break;
    case JsonKind::Object: out = "map"; break;
    case JsonKind::String: {
      TORVO_TRY_ASSIGN(std::string_view s, parse_string(string_scratch_));
      out = "string " + quoted_debug(s);
      break;
    }
    case JsonKind::Number: {
      // A token is called an integer only if it fits u64, or if it is negative, fits i64 and is
      // nonzero. -0, fractions, exponents and integers beyond those ranges are described as
      // floating point. A token that overflows a double fails.
      TORVO_TRY_ASSIGN(NumberToken t, scan_number());
      std::string_view token = text_.substr(t.start, t.end - t.start);
      std::uint64_t u = 0;
      if (t.is_integer && !t.negative &&
          std::from_chars(token.data(), token.data() + token.size(), u).ec == std::errc()) {
        out = "integer `" + std::string(token) + "`";
        break;
      }
      std::int64_t i = 0;
      if (t.is_integer && t.negative &&
          std::from_chars(token.data(), token.data() + token.size(), i).ec == std::errc() && i != 0) {
        out = "integer `" + std::string(token) + "`";
        break;
      }
      double d = 0;
      if (!token_to_double(token, d)) return error_at(t.start, "number out of range");
      out = "floating point `" + json_number_text(d) + "`";
      break;
    }
  }
  // Describing consumes a string or number; rewinding lets the caller still read or skip the
  // value.
  pos_ = at;
  return out;
}

// ---------------------------------------------------------------------------------------------
// lexing

void JsonReader::skip_whitespace() {
  const char* p = text_.data() + pos_;
  const char* const end = text_.data() + text_.size();
  while (p < end) {
    const char c = *p;
    if (c == ' ') {
      // Indentation comes in long runs of spaces: eight at a time.
      constexpr std::uint64_t kEightSpaces = 0x2020202020202020ULL;
      // Comparing a whole word to eight spaces works in any byte order because every byte is the
      // same. memcpy avoids an unaligned load.
      while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if (word != kEightSpaces) break;
        p += 8;
      }
      while (p < end && *p == ' ') ++p;
      continue;
    }
    // Only the four JSON whitespace characters are skipped; any other character ends the run.
    if (c != '\n' && c != '\t' && c != '\r') break;
    ++p;
  }
  pos_ = static_cast<std::size_t>(p - text_.data());
}

// Moves pos_ past trailing whitespace as a side effect.
bool JsonReader::at_end() {
  skip_whitespace();
  return pos_ >= text_.size();
}

// Classifies the value by its first character without consuming it; the reader that follows checks
// the rest. So "nul" peeks as Null and then fails in parse_literal, while a stray character such
// as + or . fails here.
Result<JsonKind> JsonReader::peek() {
  skip_whitespace();
  if (pos_ >= text_.size()) return error("EOF while parsing a value");
  switch (text_[pos_]) {
    case 'n': return JsonKind::Null;
    case 't':
    case 'f': return JsonKind::Bool;
    case '"': return JsonKind::String;
    case '[': return JsonKind::Array;
    case '{': return JsonKind::Object;
    case '-': return JsonKind::Number;
    default:
      if (is_digit(text_[pos_])) return JsonKind::Number;
      return error("expected value");
  }
}

// The error points at the first character that differs, or at the end of the text.
Status JsonReader::parse_literal(std::string_view rest) {
  // The first character is already known to match.
  ++pos_;
  for (char expected : rest) {
    if (pos_ >= text_.size()) return error("EOF while parsing a value");
    if (text_[pos_] != expected) return error("expected ident");
    ++pos_;
  }
  return ok_status();
}

// Needs pos_ at a '-' or a digit, as peek guarantees. Scans the JSON number grammar and records
// the token's span and shape without converting it. "01" is refused, and "1." or "1e" at the end
// of the text reports EOF. A fraction or an exponent makes the token non-integer, so "1e2" is not
// an integer.
Result<JsonReader::NumberToken> JsonReader::scan_number() {
  NumberToken t;
  t.start = pos_;
  if (text_[pos_] == '-') {
    t.negative = true;
    ++pos_;
  }
  if (pos_ >= text_.size()) return error("EOF while parsing a value");
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) return error("invalid number");
  } else if (is_digit(text_[pos_])) {
    const std::size_t digits_start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    // may_overflow marks tokens that skip_value still converts: those with more than 300 integer
    // digits here, or with an exponent of three or more digits below.
    t.may_overflow = pos_ - digits_start > 300;
  } else {
    return error("invalid number");
  }
  t.is_integer = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    t.is_integer = false;
    ++pos_;
    if (pos_ >= text_.size()) return error("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return error("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    t.is_integer = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return error("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return error("invalid number");
    const std::size_t digits_start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    if (pos_ - digits_start >= 3) t.may_overflow = true;
  }
  t.end = pos_;
  return t;
}

// Reads a string whose opening quote is at the reader's position. Without escapes the result is a
// view of the text itself; with escapes it is decoded into `scratch`.
Result<std::string_view> JsonReader::parse_string(std::string& scratch) {
  ++pos_;  // opening quote
  const std::size_t start = pos_;
  while (pos_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return text_.substr(start, pos_ - 1 - start);
    }
    // A backslash switches to the slow path, which copies the prefix read so far into scratch and
    // decodes from there.
    if (c == '\\') break;
    // Raw bytes below 0x20 are refused; they must appear as escapes.
    if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
    ++pos_;
  }
  if (pos_ >= text_.size()) return error("EOF while parsing a string");

  // A view into key_scratch_ or string_scratch_ lasts until the next parse into the same buffer.
  // So a key from next_key stays valid while a string value is read.
  scratch.assign(text_.data() + start, pos_ - start);
  while (pos_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return std::string_view(scratch);
    }
    if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      scratch += static_cast<char>(c);
      ++pos_;
      continue;
    }
    ++pos_;
    // A backslash as the last byte leaves the loop for the EOF error at the end.
    if (pos_ >= text_.size()) break;
    const char e = text_[pos_++];
    switch (e) {
      case '"': scratch += '"'; break;
      case '\\': scratch += '\\'; break;
      case '/': scratch += '/'; break;
      case 'b': scratch += '\b'; break;
      case 'f': scratch += '\f'; break;
      case 'n': scratch += '\n'; break;
      case 'r': scratch += '\r'; break;
      case 't': scratch += '\t'; break;
      case 'u': {
        auto read_hex4 = [&](std::uint32_t& code) -> Status {
          // With fewer than four characters left, the error is reported at the end of the text.
          if (text_.size() - pos_ < 4) {
            pos_ = text_.size();
            return error("EOF while parsing a string");
          }
          code = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = hex_value(text_[pos_]);
            // A non-hex digit is reported at that digit.
            if (h < 0) return error("invalid escape");
            code = code * 16 + static_cast<std::uint32_t>(h);
            ++pos_;
          }
          return ok_status();
        };
        std::uint32_t code = 0;
        TORVO_TRY(read_hex4(code));
        // A low surrogate with no high one before it is refused.
        if (code >= 0xDC00 && code <= 0xDFFF) return error("lone leading surrogate in hex escape");
        // A high surrogate needs a backslash-u escape holding a low surrogate right after it, and
        // the pair combines into one code point. For example, D83D then DE00 gives 0x10000 + (0x3D
        // << 10) + 0x200 = 0x1F600.
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return error("unexpected end of hex escape");
          }
          pos_ += 2;
          std::uint32_t low = 0;
          TORVO_TRY(read_hex4(low));
          if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(scratch, code);
        break;
      }
      // The error points at the unknown escape letter, which has just been consumed.
      default: return error_at(pos_ - 1, "invalid escape");
    }
  }
  return error("EOF while parsing a string");
}

// ---------------------------------------------------------------------------------------------
// scalars

Result<double> JsonReader::read_f64() {
  // Accepts any number token, integers included; only a magnitude beyond a double fails, reported
  // at the token's start.
  TORVO_TRY_ASSIGN(JsonKind kind, peek());
  if (kind != JsonKind::Number) return invalid_type("f64");
  TORVO_TRY_ASSIGN(NumberToken t, scan_number());
  double value = 0;
  if (!token_to_double(text_.substr(t.start, t.end - t.start), value)) {
    return error_at(t.start, "number out of range");
  }
  return value;
}

Result<std::uint64_t> JsonReader::read_u64() {
  TORVO_TRY_ASSIGN(JsonKind kind, peek());
  if (kind != JsonKind::Number) return invalid_type("u64");
  const std::size_t at = pos_;
  TORVO_TRY_ASSIGN(NumberToken t, scan_number());
  std::string_view token = text_.substr(t.start, t.end - t.start);
  if (t.is_integer && !t.negative) {
    std::uint64_t value = 0;
    if (std::from_chars(token.data(), token.data() + token.size(), value).ec == std::errc()) return value;
  }
  // A negative nonzero integer that fits i64 is an invalid value.
  if (t.is_integer && t.negative) {
    std::int64_t value = 0;
    if (std::from_chars(token.data(), token.data() + token.size(), value).ec == std::errc() && value != 0) {
      return error_at(at, "invalid value: integer `" + std::string(token) + "`, expected u64");
    }
  }
  // Everything else, such as 1.5, -0 or an integer too large for u64, is reported as an invalid
  // type. The rewind is needed because describe_next reads from pos_.
  pos_ = at;
  return invalid_type("u64");
}

Result<std::uint16_t> JsonReader::read_u16() {
  TORVO_TRY_ASSIGN(JsonKind kind, peek());
  if (kind != JsonKind::Number) return invalid_type("u16");
  const std::size_t at = pos_;
  TORVO_TRY_ASSIGN(NumberToken t, scan_number());
  std::string_view token = text_.substr(t.start, t.end - t.start);
  // An integer above 65535, or a negative one other than -0, is an invalid value; for example,
  // 70000 gives "invalid value: integer `70000`, expected u16". Non-integers and -0 are invalid
  // types.
  if (t.is_integer) {
    std::uint64_t value = 0;
    if (!t.negative && std::from_chars(token.data(), token.data() + token.size(), value).ec == std::errc() &&
        value <= 65535) {
      return static_cast<std::uint16_t>(value);
    }
    if (token != "-0") return error_at(at, "invalid value: integer `" + std::string(token) + "`, expected u16");
  }
  pos_ = at;
  return invalid_type("u16");
}

Result<std::int64_t> JsonReader::read_i64() {
  TORVO_TRY_ASSIGN(JsonKind kind, peek());
  if (kind != JsonKind::Number) return invalid_type("i64");
  const std::size_t at = pos_;
  TORVO_TRY_ASSIGN(NumberToken t, scan_number());
  std::string_view token = text_.substr(t.start, t.end - t.start);
  if (t.is_integer) {
    std::int64_t value = 0;
    if (std::from_chars(token.data(), token.data() + token.size(), value).ec == std::errc()) return value;
    // from_chars reads -0 as 0. A non-negative integer too large for i64 is an invalid value,
    // while a too-negative one falls through to invalid type.
    if (!t.negative) return error_at(at, "invalid value: integer `" + std::string(token) + "`, expected i64");
  }
  pos_ = at;
  return invalid_type("i64");
}

Result<bool> JsonReader::read_bool() {
  TORVO_TRY_ASSIGN(JsonKind kind, peek());
  if (kind != JsonKind::Bool) return invalid_type("a boolean");
  if (text_[pos_] == 't') {
    TORVO_TRY(parse_literal("rue"));
    return true;
  }
  TORVO_TRY(parse_literal("alse"));
  return false;
}

// Returns an owned copy because the parsed view may point into string_scratch_, which the next
// string read overwrites.
Result<std::string> JsonReader::read_string() {
  TORVO_TRY_ASSIGN(JsonKind kind, peek());
  if (kind != JsonKind::String) return invalid_type("a string");
  TORVO_TRY_ASSIGN(std::string_view s, parse_string(string_scratch_));
  return std::string(s);
}

// On anything but null it consumes only whitespace and returns false, leaving the value for the
// caller.
Result<bool> JsonReader::read_null_if_present() {
  TORVO_TRY_ASSIGN(JsonKind kind, peek());
  if (kind != JsonKind::Null) return false;
  TORVO_TRY(parse_literal("ull"));
  return true;
}

// Validates while skipping: literals are matched, strings are decoded, and numbers are converted
// only when scan_number flagged them. Containers recurse through begin_array and begin_object, so
// the depth limit bounds the recursion.
Status JsonReader::skip_value() {
  TORVO_TRY_ASSIGN(JsonKind kind, peek());
  switch (kind) {
    case JsonKind::Null: return parse_literal("ull");
    case JsonKind::Bool: return text_[pos_] == 't' ? parse_literal("rue") : parse_literal("alse");
    case JsonKind::Number: {
      TORVO_TRY_ASSIGN(NumberToken t, scan_number());
      double value = 0;
      if (t.may_overflow && !token_to_double(text_.substr(t.start, t.end - t.start), value)) {
        return error_at(t.start, "number out of range");
      }
      return ok_status();
    }
    case JsonKind::String: {
      TORVO_TRY(parse_string(string_scratch_));
      return ok_status();
    }
    case JsonKind::Array: {
      TORVO_TRY(begin_array("a sequence"));
      while (true) {
        TORVO_TRY_ASSIGN(bool more, next_element());
        if (!more) return ok_status();
        TORVO_TRY(skip_value());
      }
    }
    case JsonKind::Object: {
      TORVO_TRY(begin_object("a map"));
      while (true) {
        TORVO_TRY_ASSIGN(auto key, next_key());
        if (!key) return ok_status();
        TORVO_TRY(skip_value());
      }
    }
  }
  return ok_status();
}

// ---------------------------------------------------------------------------------------------
// containers

Status JsonReader::enter() {
  // Needs pos_ at the opening bracket, which it consumes. The depth check comes first, so a
  // refused container leaves pos_ at its bracket. The pushed 1 marks that no entry has been read
  // yet.
  if (depth_ + 1 > kJsonMaxDepth) return error("recursion limit exceeded");
  ++depth_;
  ++pos_;
  first_.push_back(1);
  return ok_status();
}

Status JsonReader::begin_object(std::string_view expected) {
  TORVO_TRY_ASSIGN(JsonKind kind, peek());
  if (kind != JsonKind::Object) return invalid_type(expected);
  return enter();
}

Status JsonReader::begin_array(std::string_view expected) {
  TORVO_TRY_ASSIGN(JsonKind kind, peek());
  if (kind != JsonKind::Array) return invalid_type(expected);
  return enter();
}

Result<std::optional<std::string_view>> JsonReader::next_key() {
  // Calling this with no open container is a program error; it is thrown rather than reported as a
  // JSON error.
  if (first_.empty()) throw InternalFailure("JsonReader::next_key outside an object");
  skip_whitespace();
  if (pos_ >= text_.size()) return error("EOF while parsing an object");
  char c = text_[pos_];
  // The closing brace ends this level, dropping its first_ flag and its depth, and an empty
  // optional marks the end; for {} this happens on the first call.
  if (c == '}') {
    ++pos_;
    first_.pop_back();
    --depth_;
    return std::optional<std::string_view>();
  }
  // The first key needs no comma, but every later key does. A brace right after the comma, as in
  // {"a":1,}, is a trailing comma.
  if (first_.back()) {
    first_.back() = 0;
  } else {
    if (c != ',') return error("expected `,` or `}`");
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) return error("EOF while parsing an object");
    c = text_[pos_];
    if (c == '}') return error("trailing comma");
  }
  if (c != '"') return error("key must be a string");
  TORVO_TRY_ASSIGN(std::string_view key, parse_string(key_scratch_));
  skip_whitespace();
  if (pos_ >= text_.size()) return error("EOF while parsing an object");
  if (text_[pos_] != ':') return error("expected `:`");
  ++pos_;
  // The returned view lies in key_scratch_ or in the text. pos_ is left after the colon, so the
  // caller must read or skip the value before asking for the next key.
  return std::optional<std::string_view>(key);
}

Result<bool> JsonReader::next_element() {
  if (first_.empty()) throw InternalFailure("JsonReader::next_element outside an array");
  skip_whitespace();
  if (pos_ >= text_.size()) return error("EOF while parsing a list");
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    first_.pop_back();
    --depth_;
    return false;
  }
  // Follows the same comma rules as next_key. Returning true leaves pos_ at the element, which the
  // caller must consume.
  if (first_.back()) {
    first_.back() = 0;
    return true;
  }
  if (c != ',') return error("expected `,` or `]`");
  ++pos_;
  skip_whitespace();
  if (pos_ >= text_.size()) return error("EOF while parsing a list");
  if (text_[pos_] == ']') return error("trailing comma");
  return true;
}

// element is called once per element and must consume exactly one value.
Status JsonReader::read_list(FunctionRef<Status()> element) {
  TORVO_TRY(begin_array("a sequence"));
  while (true) {
    TORVO_TRY_ASSIGN(bool more, next_element());
    if (!more) return ok_status();
    TORVO_TRY(element());
  }
}

Result<std::vector<double>> JsonReader::read_f64_list() {
  std::vector<double> out;
  TORVO_TRY(read_list([&]() -> Status {
    TORVO_TRY_ASSIGN(double v, read_f64());
    out.push_back(v);
    return ok_status();
  }));
  return out;
}

Result<std::vector<std::uint64_t>> JsonReader::read_u64_list() {
  std::vector<std::uint64_t> out;
  TORVO_TRY(read_list([&]() -> Status {
    TORVO_TRY_ASSIGN(std::uint64_t v, read_u64());
    out.push_back(v);
    return ok_status();
  }));
  return out;
}

Result<std::vector<std::string>> JsonReader::read_string_list() {
  std::vector<std::string> out;
  TORVO_TRY(read_list([&]() -> Status {
    TORVO_TRY_ASSIGN(std::string v, read_string());
    out.push_back(std::move(v));
    return ok_status();
  }));
  return out;
}

// A unit value is null or an empty map. A map with a key is refused at its opening brace, and any
// other type, such as [], is an invalid type.
Status JsonReader::read_unit_value() {
  TORVO_TRY_ASSIGN(bool was_null, read_null_if_present());
  if (was_null) return ok_status();
  TORVO_TRY_ASSIGN(JsonKind kind, peek());
  if (kind != JsonKind::Object) return invalid_type("unit");
  const std::size_t at = pos_;
  TORVO_TRY(enter());
  TORVO_TRY_ASSIGN(auto key, next_key());
  if (key) return error_at(at, "invalid type: map, expected unit");
  return ok_status();
}

Status JsonReader::read_struct(std::string_view expected, std::span<const JsonField> fields,
                               FunctionRef<Status(std::size_t)> field, PositionalForm positional) {
  // The positional form may end before trailing optional fields unless every value is asked for.
  std::size_t required = fields.size();
  // For example, fields {a, b?, c?} give required 1 unless all_values is set, so [5] is complete.
  if (!positional.all_values)
    while (required > 0 && fields[required - 1].optional) --required;
  auto positional_form = [&] {
    const std::string length_expected = std::string(expected) + " with " + std::to_string(fields.size()) +
                                        (fields.size() == 1 ? " element" : " elements");
    // With every value asked for, an early end names the count given.
    const std::span<const JsonField> skippable = positional.all_values ? std::span<const JsonField>{} : fields;
    return read_elements(length_expected, fields.size(), field, required, skippable, positional.surplus_in_sequence);
  };
  // With resume_sequence_ set, the array is taken as already entered, so the positional form
  // starts without consuming a bracket. The flag is cleared so it applies once.
  if (resume_sequence_) {
    resume_sequence_ = false;
    return positional_form();
  }
  TORVO_TRY_ASSIGN(JsonKind kind, peek());
  if (kind == JsonKind::Array) {
    TORVO_TRY(enter());
    return positional_form();
  }
  if (kind != JsonKind::Object) return invalid_type(expected);
  // Seen fields are tracked as bits of one 64-bit word, which is why there is a limit of 64.
  if (fields.size() > 64) throw InternalFailure("JsonReader::read_struct: more than 64 fields");
  TORVO_TRY(enter());
  std::uint64_t seen = 0;  // one bit per field
  while (true) {
    TORVO_TRY_ASSIGN(auto key, next_key());
    if (!key) break;
    std::size_t index = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == *key) {
        index = i;
        break;
      }
    }
    // Unknown keys are skipped, but their values must still be well-formed.
    if (index == fields.size()) {
      TORVO_TRY(skip_value());
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) return error("duplicate field `" + std::string(fields[index].name) + "`");
    seen |= bit;
    TORVO_TRY(field(index));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!(seen & (std::uint64_t{1} << i)) && !fields[i].optional) {
      // A missing field is reported at pos_ - 1, the closing brace that next_key just consumed.
      return error_at(pos_ - 1, "missing field `" + std::string(fields[i].name) + "`");
    }
  }
  return ok_status();
}

Status JsonReader::read_tuple(std::string_view expected, std::size_t n, FunctionRef<Status(std::size_t)> element) {
  TORVO_TRY(begin_array(expected));
  const std::string length_expected =
      std::string(expected) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  return read_elements(length_expected, n, element, n, {}, false);
}

Status JsonReader::read_tuple_of_size(std::size_t n, FunctionRef<Status(std::size_t)> element,
                                      bool surplus_in_sequence) {
  const std::string expected = "a tuple of size " + std::to_string(n);
  TORVO_TRY(begin_array(expected));
  return read_elements(expected, n, element, n, {}, surplus_in_sequence);
}

// An early end names the first of `fields` at or after it that is not optional.
Status JsonReader::read_elements(std::string_view length_expected, std::size_t n,
                                 FunctionRef<Status(std::size_t)> field, std::size_t required,
                                 std::span<const JsonField> fields, bool surplus_in_sequence) {
  // Each of the first n elements goes to field. An early end at index i is accepted once i reaches
  // required; otherwise it reports the index of the next field that is not optional. For example,
  // fields {a, b?, c} with [1] report length 2 at the closing bracket.
  auto length_error = [&](std::size_t got) {
    return "invalid length " + std::to_string(got) + ", expected " + std::string(length_expected);
  };
  for (std::size_t i = 0; i < n; ++i) {
    TORVO_TRY_ASSIGN(bool more, next_element());
    if (!more) {
      if (i >= required) return ok_status();
      std::size_t missing = i;
      while (missing < fields.size() && fields[missing].optional) ++missing;
      return error_at(pos_ - 1, length_error(missing));
    }
    TORVO_TRY(field(i));
  }
  // Surplus errors point at the end of the last expected element, before its comma. Surplus
  // elements are skipped and counted first.
  const std::size_t extra_at = pos_;
  std::size_t count = n;
  while (true) {
    TORVO_TRY_ASSIGN(bool more, next_element());
    if (!more) break;
    ++count;
    TORVO_TRY(skip_value());
  }
  if (count == n) return ok_status();
  // For example, n = 1 with [3, 4] gives "invalid length 2, expected 1 element in sequence" when
  // surplus_in_sequence is set, and otherwise ends with the length_expected text.
  if (surplus_in_sequence)
    return error_at(extra_at, "invalid length " + std::to_string(count) + ", expected " + std::to_string(n) +
                                  (n == 1 ? " element in sequence" : " elements in sequence"));
  return error_at(extra_at, length_error(count));
}

// Accepts only the one-key map form. A bare string is still checked against names, so an unknown
// name reports an unknown variant while a known one is refused as a unit variant. value gets the
// variant's index and must consume its value. Any surplus keys are skipped, counted and then
// refused at the end of the first value.
Status JsonReader::read_variant(std::string_view expected, std::span<const std::string_view> names,
                                FunctionRef<Status(std::size_t)> value) {
  TORVO_TRY_ASSIGN(JsonKind kind, peek());
  if (kind == JsonKind::String) {
    TORVO_TRY_ASSIGN(std::string name, read_string());
    TORVO_TRY(variant_index(name, names));
    return error("invalid type: unit variant, expected newtype variant");
  }
  if (kind != JsonKind::Object) return invalid_type(expected);
  TORVO_TRY(enter());
  TORVO_TRY_ASSIGN(auto key, next_key());
  // An empty map is refused at its closing brace.
  if (!key) return error_at(pos_ - 1, "invalid value: map, expected map with a single key");
  TORVO_TRY_ASSIGN(std::size_t index, variant_index(*key, names));
  TORVO_TRY(value(index));
  const std::size_t after = pos_;
  std::size_t count = 1;
  while (true) {
    TORVO_TRY_ASSIGN(auto more, next_key());
    if (!more) break;
    ++count;
    TORVO_TRY(skip_value());
  }
  if (count != 1) return error_at(after, "invalid value: map, expected map with a single key");
  return ok_status();
}

}  // namespace torvo
