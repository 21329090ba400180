#include "platform/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace torvo {

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The scientific form without a precision carries the shortest digits that read back exactly. The
  // fixed form is no substitute: for a large whole number it is no longer than the exact digits, so it
  // prints those (1e23 as 99999999999999991611392).
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;  // 64 characters hold any double in scientific form
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  int exponent = 0;
  const std::string_view power = text.substr(e + 1);
  std::from_chars(power.data() + 1, power.data() + power.size(), exponent);
  if (power.front() == '-') exponent = -exponent;

  // Place the decimal point after `point` of the digits, padding with zeros on either side.
  const long point = exponent + 1;
  const long count = static_cast<long>(digits.size());
  std::string out = std::signbit(value) ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string quoted_debug(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\u{%x}", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string numbered_name(std::string_view prefix, std::size_t index) {
  // Appended rather than `prefix + std::to_string(index)`, on which GCC 12 reports a false -Wrestrict.
  std::string name(prefix);
  name += std::to_string(index);
  return name;
}

}  // namespace torvo
