// Counts and sizes a learner's settings drive. A setting may ask for a count whose product
// overflows 64 bits, or for more storage than any machine can address or this one has; all are
// refused before anything trains, naming the setting, instead of wrapping to a small count or
// failing deep inside the allocator.
#pragma once

#include <cstdint>
#include <string_view>

#include "error.hpp"

namespace torvo {

// The most bytes a setting may ask for: 2^48, the virtual address space of today's 64-bit machines.
inline constexpr std::uint64_t kMostSettingBytes = std::uint64_t{1} << 48;

// InvalidParameter "{subject} is too large: it asks for more than any machine can hold".
TorvoError too_large(std::string_view subject);

// InvalidParameter "{setting}={value} is too large: it asks for more than any machine can hold".
TorvoError setting_too_large(std::string_view setting, std::uint64_t value);

// a * b for a count that `setting`, set to `value`, drives; refused as too large on overflow.
Result<std::uint64_t> setting_product(std::string_view setting, std::uint64_t value, std::uint64_t a, std::uint64_t b);

// The first half of check_storage: refused only beyond kMostSettingBytes (or on overflow).
Status check_address_space(std::string_view subject, std::uint64_t count, std::uint64_t bytes_each);

// `count` items of at least `bytes_each` bytes each, which `subject` ("n_estimators=5000000000")
// asks for: refused as "{subject} is too large: it asks for more than any machine can hold" beyond
// kMostSettingBytes, and as "{subject} is too large: it asks for at least {bytes} bytes, more than this
// machine's memory ({memory} bytes)" beyond the machine's memory and swap together.
Status check_storage(std::string_view subject, std::uint64_t count, std::uint64_t bytes_each);

// check_storage for the count that `setting`, set to `value`, drives.
Status check_setting_storage(std::string_view setting, std::uint64_t value, std::uint64_t count,
                             std::uint64_t bytes_each);

// check_address_space for the count that `setting` drives: where several settings multiply, each is
// checked against every machine before any against this one, so the setting no machine could hold is
// the one named.
Status check_setting_address_space(std::string_view setting, std::uint64_t value, std::uint64_t count,
                                   std::uint64_t bytes_each);

}  // namespace torvo
