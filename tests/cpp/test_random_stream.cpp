// Known answers of the generator, produced by an independent plain-Python model of it
// (tests/python/make_random_known_answers.py), plus the properties every consumer relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/random_stream.hpp"

using torvo::RandomStream;

namespace {

// One parsed line of the known-answer file: the first word is the kind, and every unsigned number
// after it goes into fields. fields[0] is always read as the seed, and the meaning of the rest
// depends on the kind.
struct KnownAnswer {
  std::string kind;
  std::vector<unsigned long long> fields;  // seed, arguments, values
};

// Reads the data file line by line. If the file cannot be opened, the loop never runs and an empty
// list comes back, which the size assertion of 45 in the test then reports.
std::vector<KnownAnswer> load_known_answers() {
  std::ifstream in(std::string(TORVO_TEST_DATA_DIR) + "/random_known_answers.txt");
  std::vector<KnownAnswer> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    KnownAnswer answer;
    words >> answer.kind;
    unsigned long long v;
    while (words >> v) answer.fields.push_back(v);
    out.push_back(answer);
  }
  return out;
}

}  // namespace

// Layouts after the seed: "u32" lists successive 32-bit words. "u64_after_63" lists 64-bit draws.
// "index" holds low, high, then index_in results. "unit" holds bit patterns of unit_double.
// "permute" holds a length n, then the shuffled list 0..n-1.
TEST(RandomStream, MatchesTheReferenceModel) {
  const auto answers = load_known_answers();
  ASSERT_EQ(answers.size(), 45u);
  for (const auto& a : answers) {
    // Labels every failure inside this iteration with its kind and seed, so one bad line can be
    // located among the 45.
    SCOPED_TRACE(a.kind + " seed " + std::to_string(a.fields[0]));
    auto s = RandomStream::seeded(a.fields[0]);
    if (a.kind == "u32") {
      for (std::size_t i = 1; i < a.fields.size(); ++i) EXPECT_EQ(s.next_u32(), a.fields[i]);
    } else if (a.kind == "u64_after_63") {
      // Draws 63 words first, which leaves the stream at word 63. That is the last word of one
      // four-block refill of four 16-word ChaCha blocks, so the 64-bit draws are checked across
      // that boundary.
      for (int i = 0; i < 63; ++i) (void)s.next_u32();
      for (std::size_t i = 1; i < a.fields.size(); ++i) EXPECT_EQ(s.next_u64(), a.fields[i]);
    } else if (a.kind == "index") {
      for (std::size_t i = 3; i < a.fields.size(); ++i) EXPECT_EQ(s.index_in(a.fields[1], a.fields[2]), a.fields[i]);
    } else if (a.kind == "unit") {
      for (std::size_t i = 1; i < a.fields.size(); ++i)
        EXPECT_EQ(std::bit_cast<unsigned long long>(s.unit_double()), a.fields[i]);
    } else if (a.kind == "permute") {
      // Starting from the identity 0..n-1 means the shuffled list records where each original
      // position went.
      std::vector<std::size_t> items(a.fields[1]);
      for (std::size_t i = 0; i < items.size(); ++i) items[i] = i;
      s.permute(items);
      for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i], a.fields[2 + i]);
    } else {
      ADD_FAILURE() << "unknown kind " << a.kind;
    }
  }
}

TEST(RandomStream, ShortListsDrawNothingWhenShuffled) {
  auto a = RandomStream::seeded(5);
  auto b = RandomStream::seeded(5);
  std::vector<int> one{7};
  a.permute(one);
  // b is untouched, so equal next words prove that permuting a one-element list consumed nothing
  // from a.
  EXPECT_EQ(a.next_u32(), b.next_u32());
}

TEST(RandomStream, DoubleInStaysInRangeAndClosedAllowsEqualBounds) {
  auto s = RandomStream::seeded(11);
  for (int i = 0; i < 10000; ++i) {
    const double v = s.double_in(-2.0, 3.0);
    EXPECT_GE(v, -2.0);
    EXPECT_LE(v, 3.0);
  }
  // The closed form accepts equal bounds and then yields exactly that bound.
  EXPECT_EQ(s.double_in_closed(4.0, 4.0), 4.0);
}

TEST(RandomStream, DistinctIndicesAreDistinctAndDeterministic) {
  auto a = RandomStream::seeded(3);
  auto b = RandomStream::seeded(3);
  const auto first = a.distinct_indices(20, 7);
  EXPECT_EQ(first, b.distinct_indices(20, 7));
  auto sorted = first;
  std::sort(sorted.begin(), sorted.end());
  // Once the list is sorted, finding no equal neighbours means all seven indices are distinct. The
  // next check shows the largest one is below 20.
  EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
  EXPECT_LT(sorted.back(), 20u);
  // k == 0 consumes nothing
  auto c = RandomStream::seeded(9);
  auto d = RandomStream::seeded(9);
  EXPECT_TRUE(c.distinct_indices(10, 0).empty());
  // c's next word equals d's first word, so asking for zero indices drew nothing.
  EXPECT_EQ(c.next_u32(), d.next_u32());
}

TEST(RandomStream, CoinIsRoughlyFair) {
  auto s = RandomStream::seeded(1);
  int heads = 0;
  for (int i = 0; i < 10000; ++i) heads += s.coin() ? 1 : 0;
  // For 10000 fair flips the mean is 5000 and the standard deviation is 50, so these bounds are
  // six deviations wide. The fixed seed also makes the count deterministic.
  EXPECT_GT(heads, 4700);
  EXPECT_LT(heads, 5300);
}
