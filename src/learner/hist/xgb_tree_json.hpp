// The model-file form of the histogram boosters' trees: externally tagged nodes
// {"Leaf": {"weight"}}, {"Split": {"feature", "threshold", <nan key>, "left", "right"}} and
// {"CatSplit": {"feature", "left_cats", <nan key>, "left", "right"}}. The node type name (in the
// reader's texts) and the key of the missing-value flag differ between the boosters' records.
#pragma once

#include <cstddef>
#include <span>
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
inline constexpr TreeJsonForm kLGBTreeForm{"LGBNode", "nan_left"};

// Writes without recursion ("left" before "right"); the writer reports nesting the reader refuses.
void write_boost_tree(JsonWriter& w, const XGBTree& tree, const TreeJsonForm& form);
// Reads one node and its subtree (in any key order); the reader's nesting limit bounds the depth.
Result<XGBTree> read_boost_tree(JsonReader& r, const TreeJsonForm& form);

// The six leading fields both boosters' records share: "trees", "initial", "learning_rate", "mode",
// "feature_names", "feature_importances".
void write_boost_fields(JsonWriter& w, const TreeJsonForm& form, const HistBoostModel& model);
// Reads a record whose first six `fields` are those; a later field's index goes to `more`.
Status read_boost_fields(JsonReader& r, std::string_view expected, const TreeJsonForm& form,
                         const GBModeForm& mode_form, std::span<const JsonField> fields, HistBoostModel& model,
                         FunctionRef<Status(std::size_t)> more);

}  // namespace torvo
