#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "data/local_texts.hpp"

namespace torvo::data {
namespace {

// Codes follow first appearance through many table growths, whatever the texts share: the empty
// text, prefixes of each other, texts that differ in their last byte only, long texts.
TEST(LocalTexts, CodesInOrderOfFirstAppearance) {
  std::vector<std::string> pool = {"", "a", "ab", "abc", std::string(1, '\0'), std::string(40, 'x'),
                                   std::string(39, 'x') + "y", "\xC3\xA9"};
  for (int i = 0; i < 5000; ++i) pool.push_back("label" + std::to_string(i));
  std::mt19937 rng(7);
  LocalTexts table;
  std::map<std::string, std::size_t> expected;
  for (int k = 0; k < 40000; ++k) {
    const std::string& text = pool[rng() % pool.size()];
    const auto it = expected.try_emplace(text, expected.size()).first;
    ASSERT_EQ(table.code(text), it->second) << text;
  }
  ASSERT_EQ(table.texts().size(), expected.size());
  for (const auto& [text, code] : expected) EXPECT_EQ(table.texts()[code], text);
  // The texts stay where they are when the table is moved.
  const LocalTexts moved = std::move(table);
  for (const auto& [text, code] : expected) EXPECT_EQ(moved.texts()[code], text);
}

}  // namespace
}  // namespace torvo::data
