/*
 * Reports RAM plus swap in bytes, worked out once from sysinfo and cached in a function-local
 * static.
 */
#include "platform/machine_memory.hpp"

#include <sys/sysinfo.h>

#include <limits>

namespace torvo {

std::uint64_t machine_memory_bytes() {
  static const std::uint64_t bytes = [] {
    struct sysinfo info;
    if (::sysinfo(&info) != 0) return std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t units = static_cast<std::uint64_t>(info.totalram) + static_cast<std::uint64_t>(info.totalswap);
    std::uint64_t total = 0;
    // Both a failed sysinfo call and an overflowing product give the largest value, so no count is
    // refused on that account.
    if (__builtin_mul_overflow(units, static_cast<std::uint64_t>(info.mem_unit), &total))
      return std::numeric_limits<std::uint64_t>::max();
    return total;
  }();
  return bytes;
}

}  // namespace torvo
