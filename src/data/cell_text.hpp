// The cell grammar of loaded tables: trimming, missing-value spellings and the number form.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>

#include "data/digit_words.hpp"

namespace torvo::data {

// Removes leading and trailing Unicode White_Space (not only ASCII blanks). `text` must be UTF-8.
std::string_view trim(std::string_view text);

// Empty after trimming, "?", or na / nan / n/a / null in any ASCII case.
bool is_missing(std::string_view text);

// trim(), with a quick exit for cells that start and end with a visible ASCII byte (the usual case).
inline std::string_view trim_fast(std::string_view cell) {
  if (!cell.empty()) {
    const auto first = static_cast<unsigned char>(cell.front());
    const auto last = static_cast<unsigned char>(cell.back());
    if (first > ' ' && first < 0x80 && last > ' ' && last < 0x80) return cell;
  }
  return trim(cell);
}

// is_missing() of a text already trimmed, with quick exits by length.
inline bool is_missing_trimmed(std::string_view trimmed) {
  if (trimmed.empty() || trimmed == "?") return true;
  if (trimmed.size() > 4 || trimmed.size() < 2) return false;
  return is_missing(trimmed);
}

// The value of a trimmed number text: optional sign, then inf / infinity / nan in any case, or
// decimal digits with at most one point (at least one digit) and an optional exponent. A magnitude
// beyond the double range gives an infinity (or a signed zero below it). Nothing when not a number.
std::optional<double> parse_number(std::string_view trimmed);
// The same, for a text followed by at least 8 readable bytes (it reads whole words).
std::optional<double> parse_number_padded_general(std::string_view trimmed);

// A plain decimal of at most seven digits on either side of the point, as data files mostly hold:
// an optional sign, digits, an optional point and digits. The digits and the power of ten are
// exact doubles, so that one division gives the correctly rounded value.
struct PlainDecimal {
  std::uint64_t digits = 0;
  unsigned fraction = 0;  // digits after the point
  bool negative = false;
};

inline constexpr double kPlainDecimalScale[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};

// Reads the plain decimal that starts at `p` with two word loads; returns where it stops (the first
// byte that is not part of it), or nullptr when there is none or a digit run is too long. At least 8
// readable bytes must follow `end`, the end of the text that a point may belong to.
inline const char* read_plain_decimal(const char* p, const char* end, PlainDecimal& out) {
  using namespace digit_words;
  const bool negative = *p == '-';
  p += static_cast<std::size_t>(negative || *p == '+');
  const std::uint64_t whole_word = load(p);
  const unsigned whole = leading_digits(whole_word);
  if (whole == 8) return nullptr;
  p += whole;
  unsigned fraction = 0;
  std::uint64_t digits;
  if (p < end && *p == '.') {
    const std::uint64_t fraction_word = load(++p);
    fraction = leading_digits(fraction_word);
    if (fraction == 8) return nullptr;
    p += fraction;
    if (whole + fraction == 0) return nullptr;
    if (whole + fraction <= 8) {
      // Both runs in one word (the whole digits in its low bytes, the fraction's after them), so
      // that one conversion reads them all.
      const std::uint64_t joined = (whole_word & ((std::uint64_t{1} << (8 * whole)) - 1)) | (fraction_word << (8 * whole));
      digits = digits_value(joined, whole + fraction);
    } else {
      digits = digits_value(whole_word, whole) * kPow10Int[fraction] + digits_value(fraction_word, fraction);
    }
  } else {
    if (whole == 0) return nullptr;
    digits = digits_value(whole_word, whole);
  }
  out = {digits, fraction, negative};
  return p;
}

// The sign of a plain decimal applied to the magnitude `digits / 10^fraction`.
inline double with_sign(double magnitude, bool negative) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(magnitude) | (std::uint64_t{negative} << 63));
}

// A whole trimmed text read as a plain decimal into `out`; false (and `out` untouched) for any other
// text. The text must be followed by at least 8 readable bytes. Where it gives a value, parse_number
// gives the same.
inline bool parse_short_decimal(std::string_view trimmed, double& out) {
  if (trimmed.empty()) return false;
  const char* const end = trimmed.data() + trimmed.size();
  PlainDecimal decimal;
  // Digits read past the text's end (from the bytes after it) make the stop pass `end`.
  if (read_plain_decimal(trimmed.data(), end, decimal) != end) return false;
  out = with_sign(static_cast<double>(decimal.digits) / kPlainDecimalScale[decimal.fraction], decimal.negative);
  return true;
}

// parse_number for a text followed by at least 8 readable bytes.
inline std::optional<double> parse_number_padded(std::string_view trimmed) {
  double value;
  if (parse_short_decimal(trimmed, value)) return value;
  return parse_number_padded_general(trimmed);
}

// An optional plus sign followed by decimal digits whose value fits in 64 unsigned bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view trimmed);

}  // namespace torvo::data
