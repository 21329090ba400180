// The model-file form of the histogram boosters' trees: externally tagged nodes
// {"Leaf": {"weight"}}, {"Split": {"feature", "threshold", <nan key>, "left", "right"}} and
// {"CatSplit": {"feature", "left_cats", <nan key>, "left", "right"}}. The node type name (in the
// reader's texts) and the key of the missing-value flag differ between the boosters' records.
#pragma once

#include <string_view>

#include "error.hpp"
#include "learner/hist/xgb_model.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/json_writer.hpp"

namespace torvo {

struct TreeJsonForm {
  std::string_view node_type;  // "XGBNode"
  std::string_view nan_key;    // "nan_goes_left"
};

inline constexpr TreeJsonForm kXGBTreeForm{"XGBNode", "nan_goes_left"};

// Writes without recursion ("left" before "right"); the writer reports nesting the reader refuses.
void write_boost_tree(JsonWriter& w, const XGBTree& tree, const TreeJsonForm& form);
// Reads one node and its subtree (in any key order); the reader's nesting limit bounds the depth.
Result<XGBTree> read_boost_tree(JsonReader& r, const TreeJsonForm& form);

}  // namespace torvo
