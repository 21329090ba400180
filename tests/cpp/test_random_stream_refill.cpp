// The refill computes four ChaCha blocks side by side; the words must stay those of computing the
// blocks one at a time (pinned from that form), across block and refill boundaries.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "platform/random_stream.hpp"

namespace torvo {
namespace {

TEST(RandomStreamRefill, WordsMatchBlockByBlockKeystream) {
  const std::map<std::uint64_t, std::map<int, std::uint32_t>> expected = {
      {0, {{0, 0xCD2C6F7F}, {1, 0xBB2A3FB2}, {2, 0x8E27697B}, {62, 0x6FDC7E07}, {63, 0xFA202BE2},
           {64, 0x4C0BCC72}, {65, 0xEADD98EE}, {254, 0x6545398B}, {255, 0x947ACCDC}, {256, 0x9D1B14C3},
           {257, 0x7357CA93}}},
      {42, {{0, 0x222724A2}, {1, 0x86CC7763}, {2, 0x3FAD517D}, {62, 0x32102EEC}, {63, 0xE373BD00},
            {64, 0xEE66B7A9}, {65, 0xEC0619B0}, {254, 0x178CABB1}, {255, 0x7AB19EDD}, {256, 0x78E61497},
            {257, 0x17ED784D}}},
  };
  for (const auto& [seed, words] : expected) {
    RandomStream stream = RandomStream::seeded(seed);
    for (int i = 0; i < 258; ++i) {
      const std::uint32_t word = stream.next_u32();
      const auto it = words.find(i);
      if (it != words.end()) {
        EXPECT_EQ(word, it->second) << "seed " << seed << ", word " << i;
      }
    }
  }
}

}  // namespace
}  // namespace torvo
