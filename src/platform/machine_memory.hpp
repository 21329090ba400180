// How much memory this machine can give a process. A count whose least storage is beyond it can
// never be held, so it is refused before anything is allocated.
#pragma once

#include <cstdint>

namespace torvo {

// Physical memory and swap together, in bytes, read once; 2^64 - 1 when the system does not say.
std::uint64_t machine_memory_bytes();

}  // namespace torvo
