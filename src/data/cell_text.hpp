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

// A plain decimal of at most seven digits on either side of the point, as data files mostly hold
// (an optional sign, digits, an optional point and digits), read with two word loads into `out`;
// false (and `out` untouched) for any other text. The text must be followed by at least 8
// readable bytes. Where it gives a value, parse_number gives the same: the digits and the power of
// ten are exact, one division rounds.
inline bool parse_short_decimal(std::string_view trimmed, double& out) {
  using namespace digit_words;
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
  if (trimmed.empty()) return false;
  const char* p = trimmed.data();
  const char* const end = p + trimmed.size();
  const bool negative = *p == '-';
  p += static_cast<std::size_t>(negative || *p == '+');
  const std::uint64_t whole_word = load(p);
  const unsigned whole = leading_digits(whole_word);
  if (whole == 8) return false;
  std::uint64_t digits = whole ? digits_value(whole_word, whole) : 0;
  p += whole;
  unsigned fraction = 0;
  if (p < end && *p == '.') {
    const std::uint64_t fraction_word = load(++p);
    fraction = leading_digits(fraction_word);
    if (fraction == 8) return false;
    if (fraction) digits = digits * kPow10Int[fraction] + digits_value(fraction_word, fraction);
    p += fraction;
  }
  // Digits read past the text's end (from the bytes after it) make p pass `end`.
  if (p != end || whole + fraction == 0) return false;
  const double value = static_cast<double>(digits) / kPow10[fraction];
  out = std::bit_cast<double>(std::bit_cast<std::uint64_t>(value) | (std::uint64_t{negative} << 63));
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
