// Number text for messages: shortest round-trip digits, positional notation, no exponent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace torvo {

// 1.0 -> "1", 0.5 -> "0.5", 1e-7 -> "0.0000001", NaN -> "NaN", inf -> "inf".
std::string number_text(double value);

// A generated column name: the prefix followed by the index, ("x", 3) -> "x3".
std::string numbered_name(std::string_view prefix, std::size_t index);

// A text in double quotes with escapes, for developer-facing error forms.
std::string quoted_debug(std::string_view text);

}  // namespace torvo
