#include "learner/setting_limits.hpp"

#include <string>

namespace torvo {

TorvoError setting_too_large(std::string_view setting, std::uint64_t value) {
  return TorvoError::invalid_parameter(std::string(setting) + "=" + std::to_string(value) +
                                       " is too large: it asks for more than any machine can hold");
}

Result<std::uint64_t> setting_product(std::string_view setting, std::uint64_t value, std::uint64_t a,
                                      std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return setting_too_large(setting, value);
  return out;
}

Status check_setting_storage(std::string_view setting, std::uint64_t value, std::uint64_t count,
                             std::uint64_t bytes_each) {
  TORVO_TRY_ASSIGN(const std::uint64_t bytes, setting_product(setting, value, count, bytes_each));
  if (bytes > kMostSettingBytes) return setting_too_large(setting, value);
  return ok_status();
}

}  // namespace torvo
