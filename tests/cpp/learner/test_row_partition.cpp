#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "learner/hist/row_partition.hpp"
#include "platform/random_stream.hpp"

using namespace torvo;

namespace {

// The walk the partitions must reproduce: swap each left row with the first right one.
std::size_t serial_swap_walk(std::vector<std::size_t>& rows, const std::vector<std::uint8_t>& left) {
  std::size_t k = 0;
  for (std::size_t d = 0; d < rows.size(); ++d) {
    if (left[rows[d]]) {
      std::swap(rows[k], rows[d]);
      ++k;
    }
  }
  return k;
}

struct Case {
  std::string name;
  std::vector<std::uint8_t> left;  // per row id
};

// Row sets past the parallel threshold, with the shapes that make the walk's right order long to
// trace: a lone right row first, a lone left row last, runs, a random mix, all on one side, and a mix
// whose share of left rows changes every few hundred rows (from almost none to almost all).
std::vector<Case> cases() {
  // Several blocks of 32,768 rows and a ragged end.
  const std::size_t n = 3 * 32768 + 517;
  std::vector<Case> out;
  auto add = [&](std::string name, auto rule) {
    Case c{std::move(name), std::vector<std::uint8_t>(n)};
    for (std::size_t i = 0; i < n; ++i) c.left[i] = rule(i) ? 1 : 0;
    out.push_back(std::move(c));
  };
  RandomStream stream = RandomStream::seeded(7);
  std::vector<std::uint8_t> coin(n);
  for (auto& c : coin) c = stream.unit_double() < 0.3 ? 1 : 0;
  add("lone_right_first", [](std::size_t i) { return i != 0; });
  add("lone_left_last", [n](std::size_t i) { return i == n - 1; });
  add("runs", [](std::size_t i) { return (i / 1000) % 3 == 1; });
  add("random", [&](std::size_t i) { return coin[i] == 1; });
  add("all_left", [](std::size_t) { return true; });
  add("all_right", [](std::size_t) { return false; });
  const double shares[] = {0.02, 0.1, 0.3, 0.5, 0.7, 0.9, 0.98, 0.15};
  std::vector<std::uint8_t> shifting(n);
  for (std::size_t i = 0; i < n; ++i) shifting[i] = stream.unit_double() < shares[(i / 300) % 8] ? 1 : 0;
  add("shifting_share", [&](std::size_t i) { return shifting[i] == 1; });
  return out;
}

// A shuffled row list, as a node deep in a tree holds.
std::vector<std::size_t> shuffled_rows(std::size_t n) {
  std::vector<std::size_t> rows(n);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  RandomStream stream = RandomStream::seeded(11);
  stream.permute(rows);
  return rows;
}

}  // namespace

TEST(HistRowPartition, SwapWalkLeavesThePlainWalksOrderOnAnyThreadCount) {
  for (const Case& c : cases()) {
    const std::vector<std::size_t> start = shuffled_rows(c.left.size());
    std::vector<std::size_t> expected = start;
    const std::size_t expected_k = serial_swap_walk(expected, c.left);
    for (int threads : {1, 3, 8}) {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      std::vector<std::size_t> rows = start;
      const std::size_t k =
          swap_walk_partition(std::span<std::size_t>(rows), [&](std::size_t r) { return c.left[r] != 0; });
      EXPECT_EQ(k, expected_k) << c.name << " threads " << threads;
      EXPECT_EQ(rows, expected) << c.name << " threads " << threads;
    }
  }
}

TEST(HistRowPartition, StablePartitionKeepsBothSidesInOrder) {
  for (const Case& c : cases()) {
    const std::vector<std::size_t> start = shuffled_rows(c.left.size());
    std::vector<std::size_t> expected;
    for (const std::size_t r : start)
      if (c.left[r]) expected.push_back(r);
    const std::size_t expected_k = expected.size();
    for (const std::size_t r : start)
      if (!c.left[r]) expected.push_back(r);
    std::vector<std::size_t> rows = start;
    std::vector<std::size_t> scratch;
    const std::size_t k =
        stable_partition_rows(std::span<std::size_t>(rows), [&](std::size_t r) { return c.left[r] != 0; }, scratch);
    EXPECT_EQ(k, expected_k) << c.name;
    EXPECT_EQ(rows, expected) << c.name;
  }
}
