// The split record's rules: across features only a strictly larger gain replaces the incumbent (the
// earlier feature wins a tie), within a sweep the first best position wins, and a record that found
// nothing never wins.
#include <gtest/gtest.h>

#include "learner/tree/split_record.hpp"

namespace torvo {
namespace {

SplitCandidate found(double gain, std::size_t feature) {
  SplitCandidate c;
  c.gain = gain;
  c.feature = feature;
  c.found = true;
  return c;
}

TEST(SplitRecord, TieRules) {
  const SplitCandidate first = found(0.5, 0);
  EXPECT_FALSE(found(0.5, 1).beats(first));  // equal gain: the earlier feature stays
  EXPECT_TRUE(found(0.5000001, 1).beats(first));
  EXPECT_FALSE(SplitCandidate{}.beats(SplitCandidate{}));
  SplitCandidate nothing;
  nothing.gain = 9.0;  // not found: never wins, whatever its gain
  EXPECT_FALSE(nothing.beats(first));
  EXPECT_TRUE(first.beats(SplitCandidate{}));

  const double sv[] = {1.0, 2.0, 3.0, 4.0};
  SplitCandidate sweep;
  sweep.offer(0.0, 1, sv);  // zero gain is no split
  EXPECT_FALSE(sweep.found);
  sweep.offer(0.25, 1, sv);
  sweep.offer(0.25, 3, sv);  // equal: the first position stays
  EXPECT_TRUE(sweep.found);
  EXPECT_EQ(sweep.k, 1u);
  EXPECT_EQ(sweep.threshold, 1.5);
  sweep.offer(0.3, 2, sv);
  EXPECT_EQ(sweep.k, 2u);
  EXPECT_EQ(sweep.threshold, 2.5);
}

}  // namespace
}  // namespace torvo
