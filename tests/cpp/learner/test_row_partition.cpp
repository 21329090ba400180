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
// trace: a lone right row first, a lone left row last, runs, a random mix, all on one side.
std::vector<Case> cases() {
  const std::size_t n = 3 * kParallelPartitionRows + 517;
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

TEST(HistRowPartition, StablePartitionKeepsBothSidesInOrderOnAnyThreadCount) {
  for (const Case& c : cases()) {
    const std::vector<std::size_t> start = shuffled_rows(c.left.size());
    std::vector<std::size_t> expected;
    for (const std::size_t r : start)
      if (c.left[r]) expected.push_back(r);
    const std::size_t expected_k = expected.size();
    for (const std::size_t r : start)
      if (!c.left[r]) expected.push_back(r);
    for (int threads : {1, 3, 8}) {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      std::vector<std::size_t> rows = start;
      PartitionScratch scratch;
      const std::size_t k = stable_partition_rows(std::span<std::size_t>(rows),
                                                  [&](std::size_t r) { return c.left[r] != 0; }, scratch);
      EXPECT_EQ(k, expected_k) << c.name << " threads " << threads;
      EXPECT_EQ(rows, expected) << c.name << " threads " << threads;
    }
  }
}

// The serial walk switches between a branching and a branch-free step from one run of 64 rows to the
// next: every switch, a run cut short by the end, a queue of right rows empty or long, must leave the
// rows as the plain walk does.
TEST(HistRowPartition, SerialWalkMatchesThePlainWalkAcrossItsRuns) {
  RandomStream stream = RandomStream::seeded(5);
  for (const std::size_t n : {0, 1, 2, 63, 64, 65, 127, 129, 300, 1000}) {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> patterns;
    auto add = [&](std::string name, auto rule) {
      std::vector<std::uint8_t> left(n);
      for (std::size_t i = 0; i < n; ++i) left[i] = rule(i) ? 1 : 0;
      patterns.emplace_back(std::move(name), std::move(left));
    };
    add("alternating", [](std::size_t i) { return i % 2 == 0; });
    add("mixed_then_right", [](std::size_t i) { return i < 64 && i % 3 != 0; });
    add("right_then_mixed", [](std::size_t i) { return i >= 64 && i % 3 != 0; });
    add("left_then_mixed", [](std::size_t i) { return i < 70 || i % 2 == 1; });
    for (const double share : {0.05, 0.2, 0.5, 0.9}) {
      std::vector<std::uint8_t> coin(n);
      for (auto& c : coin) c = stream.unit_double() < share ? 1 : 0;
      add("random_" + std::to_string(share), [&](std::size_t i) { return coin[i] == 1; });
    }
    for (const auto& [name, left] : patterns) {
      // Row ids in list order, so a row's side follows its place in the list.
      std::vector<std::size_t> expected(n);
      std::iota(expected.begin(), expected.end(), std::size_t{0});
      std::vector<std::size_t> rows = expected;
      const std::size_t expected_k = serial_swap_walk(expected, left);
      auto goes_left = [&](std::size_t r) { return left[r] != 0; };
      EXPECT_EQ(detail::swap_walk(rows.data(), n, goes_left), expected_k) << name << " n " << n;
      EXPECT_EQ(rows, expected) << name << " n " << n;
    }
  }
}
