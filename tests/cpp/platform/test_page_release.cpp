// The page helpers touch only whole pages inside the buffer they are given: the pages at its ends may
// hold other allocations.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/page_release.hpp"

namespace torvo {
namespace {

constexpr std::size_t kBytes = std::size_t{40} << 20;

TEST(PageRelease, ReleaseEmptiesOnlyTheWholePagesInside) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // A mapping of its own, with the buffer starting and ending inside a page.
  const std::size_t length = kBytes + 2 * page;
  auto* region = static_cast<unsigned char*>(mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(region, MAP_FAILED);
  std::memset(region, 0xAB, length);
  unsigned char* const data = region + 100;
  const std::size_t bytes = kBytes + page - 200;

  release_pages_in_parallel(data, bytes);
  const std::size_t first_inside = page, last_inside = (100 + bytes) / page * page;  // [first, last) emptied
  for (const std::size_t at : {std::size_t{0}, std::size_t{99}, std::size_t{100}, page - 1, last_inside,
                               100 + bytes - 1, length - 1}) {
    EXPECT_EQ(region[at], 0xAB) << "kept byte " << at;
  }
  for (const std::size_t at : {first_inside, length / 2, last_inside - 1}) EXPECT_EQ(region[at], 0) << "emptied byte " << at;
  ASSERT_EQ(munmap(region, length), 0);
}

TEST(PageRelease, UnmapTakesTheWholeMappingDown) {
  // The pool's workers start, and take memory of their own, on first use: let that happen before the
  // range is freed, or a worker's new memory may land in the hole and the check below fail.
  std::vector<unsigned char> warm(kBytes, 1);
  release_pages_in_parallel(warm.data(), warm.size());
  void* region = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  std::memset(region, 1, kBytes);
  unmap_in_parallel(region, kBytes);
  // The range is free again: a fixed mapping that must not replace anything lands there.
#ifdef MAP_FIXED_NOREPLACE
  void* again = mmap(region, kBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  EXPECT_EQ(again, region);
  if (again != MAP_FAILED) munmap(again, kBytes);
#endif
}

}  // namespace
}  // namespace torvo
