// Borrowed buffer sets: a set out on loan is never lent twice, a set made when all are out is
// readied like the opened ones, and a set given back is lent again; under a parallel run every
// task holds a set no other running task holds.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

#include "platform/parallel.hpp"
#include "platform/scratch_sets.hpp"

namespace torvo {
namespace {

struct Buffer {
  int readied = 0;
  std::atomic<int> holders{0};
};

TEST(ScratchSets, LendsEachSetOnceAndGrowsWhenAllAreOut) {
  ScratchSets<Buffer> sets;
  sets.open(2, [](Buffer& b) { ++b.readied; });
  std::set<std::size_t> out;
  std::vector<ScratchSets<Buffer>::Loan> loans;
  for (int i = 0; i < 3; ++i) {
    loans.push_back(sets.borrow());
    EXPECT_TRUE(out.insert(loans.back().index).second) << "set " << loans.back().index << " lent twice";
    EXPECT_EQ(loans.back().set->readied, 1);
  }
  EXPECT_EQ(sets.open_count(), 3u);
  sets.give_back(loans[1].index);
  EXPECT_EQ(sets.borrow().index, loans[1].index);
  // Opening again readies every open set once more and frees them all.
  sets.open(3, [](Buffer& b) { ++b.readied; });
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(sets[k].readied, 2) << "set " << k;
  std::set<std::size_t> again;
  for (int i = 0; i < 3; ++i) again.insert(sets.borrow().index);
  EXPECT_EQ(again, (std::set<std::size_t>{0, 1, 2}));
}

TEST(ScratchSets, NoTwoRunningTasksShareASet) {
  ScratchSets<Buffer> sets;
  sets.open(pool_concurrency(), [](Buffer&) {});
  std::atomic<int> clashes{0};
  parallel_run(2000, [&](std::size_t) {
    const auto loan = sets.borrow();
    if (loan.set->holders.fetch_add(1) != 0) ++clashes;
    volatile double spin = 0.0;
    for (int i = 0; i < 200; ++i) spin = spin + i;
    loan.set->holders.fetch_sub(1);
    sets.give_back(loan.index);
  }, Grain::Fine);
  EXPECT_EQ(clashes.load(), 0);
}

}  // namespace
}  // namespace torvo
