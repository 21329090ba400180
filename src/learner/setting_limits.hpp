// Counts and sizes a learner's settings drive. A setting may ask for a count whose product
// overflows 64 bits, or for more storage than any machine can address; both are refused before
// anything trains, naming the setting, instead of wrapping to a small count or failing deep inside
// the allocator.
#pragma once

#include <cstdint>
#include <string_view>

#include "error.hpp"

namespace torvo {

// The most bytes a setting may ask for: 2^48, the virtual address space of today's 64-bit machines.
inline constexpr std::uint64_t kMostSettingBytes = std::uint64_t{1} << 48;

// InvalidParameter "{setting}={value} is too large: it asks for more than any machine can hold".
TorvoError setting_too_large(std::string_view setting, std::uint64_t value);

// a * b for a count that `setting`, set to `value`, drives; refused as too large on overflow.
Result<std::uint64_t> setting_product(std::string_view setting, std::uint64_t value, std::uint64_t a, std::uint64_t b);

// `count` items of `bytes_each` bytes that `setting` drives: refused as too large when they need more
// than kMostSettingBytes.
Status check_setting_storage(std::string_view setting, std::uint64_t value, std::uint64_t count,
                             std::uint64_t bytes_each);

}  // namespace torvo
