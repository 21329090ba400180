#include "platform/page_release.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/parallel.hpp"

namespace torvo {

namespace {

// Below this, one thread's work costs less than waking the pool.
constexpr std::size_t kMinBytes = std::size_t{16} << 20;
constexpr std::size_t kPieceBytes = std::size_t{4} << 20;

}  // namespace

// The pages at the buffer's ends may be shared with other allocations and are left alone.
void release_pages_in_parallel(void* data, std::size_t bytes) {
  if (bytes < kMinBytes) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  if (page == 0 || (page & (page - 1)) != 0) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
  if (end <= begin) return;
  const std::size_t pieces = (end - begin + kPieceBytes - 1) / kPieceBytes;
  parallel_run(pieces, [&](std::size_t i) {
    const std::uintptr_t first = begin + i * kPieceBytes;
    const std::uintptr_t last = std::min<std::uintptr_t>(end, first + kPieceBytes);
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }, Grain::Fine);
}

void unmap_in_parallel(void* region, std::size_t length) {
  release_pages_in_parallel(region, length);
  (void)munmap(region, length);
}

}  // namespace torvo
