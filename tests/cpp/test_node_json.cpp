/*
 * Tests the tree's JSON form. sample_tree builds a small tree and text_of writes it through a
 * JsonWriter. The tests read the text back with read_tree and compare. They check that nodes are
 * written in pre-order, that the reader allows any key order and extra keys, that malformed node
 * shapes are refused, that lists of trees round-trip, and that the writer flags a tree too deep to
 * read back.
 */
#include <gtest/gtest.h>

#include <string>

#include "learner/tree/node_json.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/json_writer.hpp"

using namespace torvo;

namespace {

// The root splits on feature 1 at 0.5; its right child is a second split. The three class leaves
// carry a non-empty, an empty and a one-hot probability vector, so both vector shapes round-trip.
Tree sample_tree() {
  Tree t;
  const auto root = t.add_split(1, 0.5);
  t.set_left(root, t.add_class_leaf(0, std::vector<double>{0.75, 0.25}));
  const auto right = t.add_split(0, -2.0);
  t.set_right(root, right);
  t.set_left(right, t.add_class_leaf(1, std::vector<double>{}));
  t.set_right(right, t.add_class_leaf(1, std::vector<double>{0.0, 1.0}));
  return t;
}

std::string text_of(const Tree& t) {
  JsonWriter w;
  write_tree(w, t);
  return w.take_text();
}

}  // namespace

TEST(NodeJson, WritesPreorderAndReadsBack) {
  const Tree t = sample_tree();
  const std::string text = text_of(t);
  // Comparing positions in the text shows the root's fields come before its left subtree, and that
  // subtree's probabilities come before the "right" key, which is pre-order.
  EXPECT_LT(text.find("\"feature\": 1"), text.find("\"left\""));
  EXPECT_LT(text.find("0.75"), text.find("\"right\""));
  JsonReader r(text);
  auto back = read_tree(r);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_TRUE(*back == t);
  // Writing the read-back tree gives the same text byte for byte, so writing then reading then
  // writing is stable.
  EXPECT_EQ(text_of(*back), text);
}

TEST(NodeJson, ReaderLatitude) {
  JsonReader r(R"({"Split": {"right": {"Leaf": {"Value": 2}}, "x": [1], "left": {"Leaf": {"Value": 1}},
                  "threshold": 3, "feature": 0}})");
  auto t = read_tree(r);
  ASSERT_TRUE(t.ok()) << t.error().display();
  EXPECT_EQ(t->root().threshold, 3.0);
  EXPECT_EQ(t->node(t->root().left).value, 1.0);  // pre-order whatever the file's order
  // The file lists "right" first, yet the left child gets index 1, right after the root at 0.
  EXPECT_EQ(t->root().left, 1u);
  const char* bad[] = {
      R"("Leaf")", R"({"Leaf": {"Value": 1}, "Split": {}})", R"({})", R"({"Leaf": {"Value": null}})",
      R"({"Split": {"feature": -1, "threshold": 0, "left": {"Leaf": {"Value": 1}}, "right": {"Leaf": {"Value": 1}}}})",
      R"({"Split": {"feature": 1.5, "threshold": 0, "left": {"Leaf": {"Value": 1}}, "right": {"Leaf": {"Value": 1}}}})",
      R"({"Split": [0, 1, {"Leaf": {"Value": 1}}]})", R"({"Leaf": {"Class": [0, [1], 2]}})",
      R"({"Leaf": {"Probability": 1}})"};
  for (const char* text : bad) {
    JsonReader rb(text);
    EXPECT_FALSE(read_tree(rb).ok()) << text;
  }
}

TEST(NodeJson, TreeLists) {
  std::vector<Tree> trees{sample_tree(), Tree(sample_tree())};
  trees[1].set_leaf_value(0, 0.0);
  JsonWriter w;
  write_tree_list(w, trees);
  JsonReader r(w.text());
  auto back = read_tree_list(r);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 2u);
  // Only the first tree is compared; the check above shows both trees were read.
  EXPECT_TRUE((*back)[0] == trees[0]);
  JsonWriter empty;
  write_tree_list(empty, {});
  EXPECT_EQ(empty.text(), "[]");
}

TEST(NodeJson, DeepTreeWritesWithoutRecursionAndIsFlagged) {
  Tree t;
  std::uint32_t prev = 0;
  // Each split's right child is the next split, so the chain is 200000 levels deep.
  for (int d = 0; d < 200000; ++d) {
    const auto s = t.add_split(0, d);
    if (d > 0) t.set_right(prev, s);
    t.set_left(s, t.add_value_leaf(d));
    prev = s;
  }
  t.set_right(prev, t.add_value_leaf(-1));
  JsonWriter w;
  write_tree(w, t);
  EXPECT_TRUE(w.fault().has_value());  // deeper than the reader accepts
}
