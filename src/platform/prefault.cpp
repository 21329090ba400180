/*
 * Asks the kernel to fill or empty the pages of large buffers, splitting the page range into
 * fixed-size pieces that run as separate pool tasks through parallel_run. prefault_in_parallel
 * touches only whole pages inside the buffer and does nothing where MADV_POPULATE_WRITE is not
 * defined. unmap_in_parallel drops a large mapping's pages piece by piece before its single
 * munmap.
 */
#include "platform/prefault.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/parallel.hpp"

namespace torvo {

namespace {

// Below this, one thread's faults cost less than waking the pool.
constexpr std::size_t kMinBytes = std::size_t{16} << 20;
constexpr std::size_t kPieceBytes = std::size_t{4} << 20;

}  // namespace

void prefault_in_parallel(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  if (bytes < kMinBytes) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // The mask arithmetic below needs a power-of-two page size; otherwise no hint is given.
  if (page == 0 || (page & (page - 1)) != 0) return;
  // Whole pages inside the buffer only: the pages at its ends may be shared with other allocations.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
  if (end <= begin) return;
  // Rounds up: 10 MiB of whole pages gives 3 pieces, the last one 2 MiB.
  const std::size_t pieces = (end - begin + kPieceBytes - 1) / kPieceBytes;
  parallel_run(pieces, [&](std::size_t i) {
    const std::uintptr_t first = begin + i * kPieceBytes;
    const std::uintptr_t last = std::min<std::uintptr_t>(end, first + kPieceBytes);
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
  }, Grain::Fine);
#else
  (void)data;
  (void)bytes;
#endif
}

void unmap_in_parallel(void* region, std::size_t length) {
  if (length >= kMinBytes) {
    const std::size_t pieces = (length + kPieceBytes - 1) / kPieceBytes;
    parallel_run(pieces, [&](std::size_t i) {
      const std::size_t first = i * kPieceBytes;
      (void)madvise(static_cast<char*>(region) + first, std::min(length, first + kPieceBytes) - first, MADV_DONTNEED);
    }, Grain::Fine);
  }
  (void)munmap(region, length);
}

}  // namespace torvo
