// The Hoeffding tree's learner record (the form a forest writes per member) and learn_one with a
// feature subset.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "learner/streaming/hoeffding_tree.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/json_writer.hpp"

using namespace torvo;

namespace {

// Writes one learner record, flags any writer fault as a test failure, and returns the text either
// way.
std::string text_of(const HoeffdingTree& l) {
  JsonWriter w;
  write_hoeffding_learner(w, l);
  EXPECT_FALSE(w.fault().has_value());
  return w.take_text();
}

Result<HoeffdingTree> read_text(const std::string& text) {
  JsonReader r(text);
  return read_hoeffding_learner(r);
}

// Every column predicts the label exactly: rows are v, 7v and -v with label v. The subset lists
// column 2 before column 0.
HoeffdingTree trained_member() {
  HoeffdingTree l;
  l.grace_period = 5;
  l.max_depth = 3;
  l.feature_subset = std::vector<std::uint64_t>{2, 0};
  for (int i = 0; i < 40; ++i) {
    const double v = static_cast<double>(i % 2);
    const std::vector<double> row{v, 7.0 * v, -v};
    l.learn_one(row, static_cast<std::uint64_t>(i % 2), 2);
  }
  return l;
}

}  // namespace

TEST(HoeffdingLearnerRecord, FeatureSubsetTracksOnlyListedFeatures) {
  const HoeffdingTree l = trained_member();
  ASSERT_TRUE(l.tree.has_root());
  EXPECT_EQ(l.n_features, 3u);
  EXPECT_EQ(l.n_classes, 2u);
  // Inner nodes never split on column 1, which is outside the subset. A leaf that tracks features
  // holds exactly two slots, ordered 0 then 2 whatever the order of the subset.
  for (const HNode& n : l.tree.nodes) {
    if (!n.is_leaf()) {
      EXPECT_NE(n.feature, 1u);
      continue;
    }
    if (n.slots.empty()) continue;
    ASSERT_EQ(n.slots.size(), 2u);
    EXPECT_EQ(n.slots[0].feature, 0u);
    EXPECT_EQ(n.slots[1].feature, 2u);
  }
  HoeffdingTree untracked;
  untracked.grace_period = 1;
  // A present but empty subset tracks no feature, so after 30 rows the root is still the only node
  // and has no slots.
  untracked.feature_subset = std::vector<std::uint64_t>{};
  for (int i = 0; i < 30; ++i) untracked.learn_one(std::vector<double>{static_cast<double>(i % 2)}, i % 2, 2);
  EXPECT_EQ(untracked.tree.nodes.size(), 1u);
  EXPECT_TRUE(untracked.tree.nodes[0].slots.empty());
}

TEST(HoeffdingLearnerRecord, KeysInOrderAndRoundTrip) {
  const HoeffdingTree l = trained_member();
  const std::string text = text_of(l);
  std::size_t at = 0;
  // Each key is searched from the position of the previous match, so a key written out of this
  // order is not found and the test fails.
  for (const char* key : {"\"delta\"", "\"grace_period\"", "\"max_depth\"", "\"root\"", "\"n_classes\"",
                          "\"n_features\"", "\"feature_subset\""}) {
    const std::size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  auto back = read_text(text);
  ASSERT_TRUE(back.ok()) << back.error().display();
  // Writing the record read back gives the same text, byte for byte.
  EXPECT_EQ(text_of(back.value()), text);
  EXPECT_EQ(back.value().feature_subset, l.feature_subset);
  EXPECT_EQ(back.value().max_depth, l.max_depth);
  EXPECT_EQ(back.value().tree.nodes.size(), l.tree.nodes.size());
}

TEST(HoeffdingLearnerRecord, AbsentOptionalsAndRequiredDelta) {
  HoeffdingTree fresh;
  fresh.max_depth.reset();
  const std::string text = text_of(fresh);
  // A fresh tree has no root and no subset, and both are written as null.
  EXPECT_NE(text.find("\"root\": null"), std::string::npos);
  EXPECT_NE(text.find("\"feature_subset\": null"), std::string::npos);
  // max_depth, root and feature_subset may be left out; each then reads as absent.
  auto minimal = read_text(R"({"delta": 1, "grace_period": 3, "n_classes": 2, "n_features": 4})");
  ASSERT_TRUE(minimal.ok()) << minimal.error().display();
  EXPECT_EQ(minimal.value().delta, 1.0);
  EXPECT_FALSE(minimal.value().max_depth.has_value());
  EXPECT_FALSE(minimal.value().tree.has_root());
  EXPECT_FALSE(minimal.value().feature_subset.has_value());
  // The array form gives the fields in key order: delta 1e-7, grace period 3, no max_depth, no
  // root, 2 classes, 4 features and subset [1].
  auto positional = read_text(R"([1e-7, 3, null, null, 2, 4, [1]])");
  ASSERT_TRUE(positional.ok()) << positional.error().display();
  EXPECT_EQ(positional.value().feature_subset, std::vector<std::uint64_t>{1});
  auto no_delta = read_text(R"({"grace_period": 3, "n_classes": 2, "n_features": 4})");
  ASSERT_FALSE(no_delta.ok());
  EXPECT_NE(no_delta.error().display().find("missing field `delta`"), std::string::npos);
  // delta is required and must be a number: null is a type error, not an absent field.
  auto null_delta = read_text(R"({"delta": null, "grace_period": 3, "n_classes": 2, "n_features": 4})");
  ASSERT_FALSE(null_delta.ok());
  EXPECT_NE(null_delta.error().display().find("invalid type: null"), std::string::npos);
}

TEST(HoeffdingLearnerRecord, NonFiniteDeltaIsAWriterFault) {
  HoeffdingTree l;
  // A NaN delta cannot be written as a JSON number, so the writer records a fault.
  l.delta = std::nan("");
  JsonWriter w;
  write_hoeffding_learner(w, l);
  EXPECT_TRUE(w.fault().has_value());
}
