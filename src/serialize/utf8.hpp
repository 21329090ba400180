// UTF-8 validity, as the model file requires of its whole text and of every text it writes.
#pragma once

#include <string_view>

namespace torvo {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace torvo
