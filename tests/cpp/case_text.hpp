// Short readable texts for the fields of parameterised-test cases, so that test names and failure
// messages show "depth=3 ties" instead of the case's raw bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace torvo::test {

inline std::string setting_text(const char* name, const std::optional<std::uint64_t>& value) {
  return std::string(name) + "=" + (value ? std::to_string(*value) : std::string("none"));
}

inline std::string setting_text(const char* name, std::uint64_t value) {
  return std::string(name) + "=" + std::to_string(value);
}

// The flag's name when it is set, nothing otherwise.
inline std::string flag_text(const char* name, bool value) { return value ? std::string(" ") + name : std::string(); }

}  // namespace torvo::test
