#include "platform/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace torvo {

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Fixed notation without a precision gives the shortest digits that read back exactly.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  (void)ec;  // 400 characters hold any finite double in fixed notation
  return std::string(buffer, end);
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
