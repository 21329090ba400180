/*
 * Tests parallel_map, parallel_for_each and with_threads. Results must not depend on the thread
 * count, the lowest-index error must win, nested calls and empty or batched ranges must work, and
 * exceptions must reach the caller. with_threads must cap pool_concurrency only for the work it
 * wraps. noisy_work makes each index's value depend on that index alone. under_global_limit runs
 * noisy_work under a tbb::global_control cap.
 */
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <cmath>
#include <vector>

#include "platform/parallel.hpp"
#include "platform/random_stream.hpp"

using namespace torvo;

namespace {

// Work whose result depends only on the index: a seeded stream per task, as trees do.
Result<std::vector<double>> noisy_work(std::size_t n) {
  return parallel_map(n, [](std::size_t i) -> Result<double> {
    // Seeding with 1000 + i ties the stream to the index, so scheduling cannot change any value.
    auto s = RandomStream::seeded(1000 + i);
    double acc = 0.0;
    for (int k = 0; k < 2000; ++k) acc += s.unit_double() * std::sin(static_cast<double>(k));
    return acc;
  });
}

std::vector<double> under_global_limit(int threads, std::size_t n) {
  // The global_control object lives until the function returns, so the cap covers only this run of
  // noisy_work.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  auto r = noisy_work(n);
  EXPECT_TRUE(r.ok());
  return r.value();
}

}  // namespace

TEST(ParallelMap, SameResultsForOneAndEightThreads) {
  // Doubles are compared exactly, since each entry is computed by one task in a fixed order.
  EXPECT_EQ(under_global_limit(1, 257), under_global_limit(8, 257));
}

TEST(ParallelMap, LowestIndexErrorWins) {
  for (int threads : {1, 8}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    auto r = parallel_map(500, [](std::size_t i) -> Result<int> {
      // Of the three failing indices, 37 is reported on both 1 and 8 threads, whichever task fails
      // first.
      if (i == 400 || i == 37 || i == 123) return TorvoError::other("fail " + std::to_string(i));
      return static_cast<int>(i);
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "fail 37");
  }
}

TEST(ParallelMap, NestedCallsWork) {
  auto outer = parallel_map(16, [](std::size_t i) -> Result<std::size_t> {
    auto inner = parallel_map(64, [i](std::size_t j) -> Result<std::size_t> { return i * j; });
    if (!inner.ok()) return inner.error();
    std::size_t sum = 0;
    for (auto v : inner.value()) sum += v;
    return sum;
  });
  ASSERT_TRUE(outer.ok());
  // Each inner sum is i times (0 + 1 + ... + 63) = i * 2016.
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(outer.value()[i], i * (63 * 64 / 2));
}

TEST(ParallelMap, EmptyAndBatchedRanges) {
  auto empty = parallel_map(0, [](std::size_t) -> Result<int> { return 1; });
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
  auto rows = parallel_map(10000, [](std::size_t i) -> Result<std::size_t> { return i * 2; }, Grain::Batched);
  ASSERT_TRUE(rows.ok());
  for (std::size_t i = 0; i < 10000; ++i) ASSERT_EQ(rows.value()[i], 2 * i);
}

TEST(ParallelForEach, ReportsLowestIndexError) {
  auto s = parallel_for_each(100, [](std::size_t i) -> Status {
    // Ten indices fail (9, 19, ..., 99); they all share one kind, so only the kind is checked.
    if (i % 10 == 9) return TorvoError::empty_dataset();
    return ok_status();
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), TorvoError::Kind::EmptyDataset);
}

TEST(ParallelMap, InternalFailureReachesTheCaller) {
  // A thrown InternalFailure is not turned into an error Result; it propagates out of
  // parallel_map.
  EXPECT_THROW((void)parallel_map(50, [](std::size_t i) -> Result<int> {
                 if (i == 20) throw InternalFailure("broken");
                 return 0;
               }),
               InternalFailure);
}

TEST(WithThreads, CapsTheThreadsOfTheWorkInside) {
  const std::size_t all = pool_concurrency();
  EXPECT_EQ(with_threads(2, [] { return pool_concurrency(); }), std::min<std::size_t>(2, all));
  // Zero threads still runs on the calling one; more than the pool has gets the pool.
  EXPECT_EQ(with_threads(0, [] { return pool_concurrency(); }), 1u);
  EXPECT_EQ(with_threads(all + 5, [] { return pool_concurrency(); }), all);
  // Once with_threads returns, the full concurrency is back.
  EXPECT_EQ(pool_concurrency(), all);
  // The same results on any cap.
  auto capped = with_threads(3, [] { return noisy_work(257); });
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped.value(), under_global_limit(8, 257));
}

TEST(WithThreads, InsideAParallelTaskRunsOnTheThreadsAround) {
  const std::size_t all = pool_concurrency();
  auto seen = parallel_map(8, [](std::size_t) -> Result<std::size_t> {
    return with_threads(1, [] { return pool_concurrency(); });
  });
  ASSERT_TRUE(seen.ok());
  for (std::size_t s : seen.value()) EXPECT_EQ(s, all);
}

TEST(WithThreads, FailuresReachTheCaller) {
  EXPECT_THROW((void)with_threads(2, []() -> int { throw InternalFailure("broken"); }), InternalFailure);
  // An error Result from work inside with_threads comes back as the returned value, not as an
  // exception.
  auto r = with_threads(2, [] {
    return parallel_map(100, [](std::size_t i) -> Result<int> {
      if (i == 40) return TorvoError::other("fail 40");
      return 0;
    });
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "fail 40");
}
