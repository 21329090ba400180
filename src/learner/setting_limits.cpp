/*
 * Refuses a setting's request for counts and bytes before training allocates anything.
 * setting_product guards one multiplication, and check_address_space compares a byte total against
 * kMostSettingBytes. check_storage runs that test first and then compares against
 * machine_memory_bytes. The setting_ variants only turn the subject into "name=value", so the
 * message names the setting.
 */
#include "learner/setting_limits.hpp"

#include <string>

#include "platform/machine_memory.hpp"

namespace torvo {

namespace {

// Gives the subject text, e.g. "n_trees" with 5000000000 gives "n_trees=5000000000".
std::string setting_text(std::string_view setting, std::uint64_t value) {
  return std::string(setting) + "=" + std::to_string(value);
}

}  // namespace

TorvoError too_large(std::string_view subject) {
  return TorvoError::invalid_parameter(std::string(subject) + " is too large: it asks for more than any machine can hold");
}

TorvoError setting_too_large(std::string_view setting, std::uint64_t value) {
  return too_large(setting_text(setting, value));
}

Result<std::uint64_t> setting_product(std::string_view setting, std::uint64_t value, std::uint64_t a,
                                      std::uint64_t b) {
  std::uint64_t out = 0;
  // __builtin_mul_overflow reports whether the full product fits in 64 bits, so a wrapped small
  // count is never returned.
  if (__builtin_mul_overflow(a, b, &out)) return setting_too_large(setting, value);
  return out;
}

Status check_address_space(std::string_view subject, std::uint64_t count, std::uint64_t bytes_each) {
  std::uint64_t bytes = 0;
  // Overflow is tested before the size. With bytes_each 8, any count above 2^45 gives more than
  // 2^48 bytes and is refused.
  if (__builtin_mul_overflow(count, bytes_each, &bytes) || bytes > kMostSettingBytes) return too_large(subject);
  return ok_status();
}

Status check_storage(std::string_view subject, std::uint64_t count, std::uint64_t bytes_each) {
  TORVO_TRY(check_address_space(subject, count, bytes_each));
  // This cannot overflow, because check_address_space has already held the product to at most
  // 2^48.
  const std::uint64_t bytes = count * bytes_each;
  const std::uint64_t memory = machine_memory_bytes();
  if (bytes > memory) {
    return TorvoError::invalid_parameter(std::string(subject) + " is too large: it asks for at least " +
                                         std::to_string(bytes) + " bytes, more than this machine's memory (" +
                                         std::to_string(memory) + " bytes)");
  }
  return ok_status();
}

Status check_setting_storage(std::string_view setting, std::uint64_t value, std::uint64_t count,
                             std::uint64_t bytes_each) {
  return check_storage(setting_text(setting, value), count, bytes_each);
}

Status check_setting_address_space(std::string_view setting, std::uint64_t value, std::uint64_t count,
                                   std::uint64_t bytes_each) {
  return check_address_space(setting_text(setting, value), count, bytes_each);
}

}  // namespace torvo
