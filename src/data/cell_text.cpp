#include "data/cell_text.hpp"

#include "data/digit_words.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

namespace torvo::data {

namespace {

// Length of the White_Space character that starts `text`, or 0.
std::size_t leading_space(std::string_view text) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0x80) return 0;
  if (c == 0xC2 && text.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (text.size() < 3) return 0;
  const unsigned c1 = b(1), c2 = b(2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                  // U+1680
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                  // U+3000
  if (c != 0xE2) return 0;
  if (c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;  // U+2000..200A, 2028, 2029, 202F
  if (c1 == 0x81 && c2 == 0x9F) return 3;                               // U+205F
  return 0;
}

// Length of the White_Space character that ends `text`, or 0.
std::size_t trailing_space(std::string_view text) {
  const unsigned char last = static_cast<unsigned char>(text.back());
  if (last < 0x80) return (last == ' ' || (last >= 0x09 && last <= 0x0D)) ? 1 : 0;
  // The candidates are two or three bytes long; test both starting points.
  if (text.size() >= 2 && leading_space(text.substr(text.size() - 2)) == 2) return 2;
  if (text.size() >= 3 && leading_space(text.substr(text.size() - 3)) == 3) return 3;
  return 0;
}

bool equals_ascii_ci(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// A finite decimal text beyond the double range: an infinity when its magnitude is large, a zero
// when it is tiny. `body` is the unsigned text already accepted by the number grammar.
double out_of_range_value(std::string_view body, bool negative) {
  long long exponent10 = 0;  // decimal exponent of the first significant digit, roughly
  bool seen_significant = false, after_point = false;
  std::size_t i = 0;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '.') {
      after_point = true;
    } else if (c >= '0' && c <= '9') {
      if (!seen_significant && c != '0') seen_significant = true;
      if (seen_significant && !after_point) ++exponent10;
      if (!seen_significant && after_point) --exponent10;
    } else {
      break;  // exponent letter
    }
  }
  if (i < body.size()) {
    ++i;
    bool exp_negative = false;
    if (body[i] == '+' || body[i] == '-') exp_negative = body[i++] == '-';
    long long e = 0;
    for (; i < body.size(); ++i) {
      if (e < 1'000'000'000LL) e = e * 10 + (body[i] - '0');
    }
    exponent10 += exp_negative ? -e : e;
  }
  const double magnitude = exponent10 > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

}  // namespace

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = leading_space(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const std::size_t n = trailing_space(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

bool is_missing(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty() || t == "?") return true;
  if (t.size() > 4) return false;
  return equals_ascii_ci(t, "na") || equals_ascii_ci(t, "nan") || equals_ascii_ci(t, "n/a") ||
         equals_ascii_ci(t, "null");
}

namespace {

using digit_words::digits_value;
using digit_words::kPow10Int;
using digit_words::leading_digits;

// Reads the run of digits at `p` (before `end`) into `value`, eight at a time, and counts them in
// `count`; stops early once there are more than 19 (the value no longer matters then). With
// Padded, eight bytes may be read at any position before `end`.
template <bool Padded>
inline const char* read_digits(const char* p, const char* end, std::uint64_t& value, std::ptrdiff_t& count) {
  while (p < end && count <= 19) {
    std::uint64_t word = 0;
    const std::size_t left = static_cast<std::size_t>(end - p);
    if (Padded || left >= 8) {
      std::memcpy(&word, p, 8);
    } else {
      std::memcpy(&word, p, left);  // the zero bytes after the text are not digits
    }
    unsigned n = leading_digits(word);
    if (n > left) n = static_cast<unsigned>(left);
    if (n == 0) break;
    value = value * kPow10Int[n] + digits_value(word, n);
    count += n;
    p += n;
    if (n < 8) break;
  }
  return p;
}

template <bool Padded>
std::optional<double> parse_number_as(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Without branches: the sign of data columns is as good as random.
  const bool negative = text[0] == '-';
  const std::size_t signed_prefix = static_cast<std::size_t>(negative || text[0] == '+');
  const std::string_view body = text.substr(signed_prefix);
  if (body.empty()) return std::nullopt;

  // Plain decimals: when the digits fit in 53 bits and there are at most 22 after the point, both
  // the digits and the power of ten are exact doubles, so one division gives the correctly rounded
  // value.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* const end = body.data() + body.size();
  std::uint64_t digits = 0;
  std::ptrdiff_t n_digits = 0;
  const char* p = read_digits<Padded>(body.data(), end, digits, n_digits);
  std::ptrdiff_t n_fraction = 0;
  if (p < end && *p == '.') {
    const std::ptrdiff_t before = n_digits;
    p = read_digits<Padded>(p + 1, end, digits, n_digits);
    n_fraction = n_digits - before;
  }
  // At most 19 digits cannot overflow 64 bits; below 2^53 the value is an exact double.
  if (p == end && n_digits > 0 && n_digits <= 19 && n_fraction <= 22 && digits <= (std::uint64_t{1} << 53)) {
    // Dividing by 10^0 = 1 is exact, so the integral case needs no branch either.
    const double value = static_cast<double>(digits) / kPow10[n_fraction];
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(value) | (std::uint64_t{negative} << 63));
  }

  // Everything else (exponents, long digit runs, the words) through the library parser, which
  // takes a leading minus itself and never a plus; a second sign is refused here. It also takes
  // "nan(...)" forms, which end in ')'.
  if (body[0] == '+' || body[0] == '-' || body.back() == ')') return std::nullopt;
  double value = 0.0;
  const auto [stop, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (stop != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return out_of_range_value(body, negative);
  if (ec != std::errc()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

std::optional<double> parse_number(std::string_view text) { return parse_number_as<false>(text); }

std::optional<double> parse_number_padded_general(std::string_view text) { return parse_number_as<true>(text); }

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace torvo::data
