// Variant names shared by several record readers. Pass them to `JsonReader::read_variant` or
// `JsonReader::variant_index`; an unknown name gives the unknown-variant error listing them.
#pragma once

#include <string_view>

namespace torvo {

// Tree nodes: a terminal node or an internal split (CART and other tree records).
inline constexpr std::string_view kNodeVariantNames[] = {"Leaf", "Split"};
// Leaf payloads: a class index with its probabilities, or a value.
inline constexpr std::string_view kLeafValueVariantNames[] = {"Class", "Value"};
// The task mode of the boosting records (GBMode and its histogram and CatBoost siblings).
inline constexpr std::string_view kBoostingModeVariantNames[] = {"Regression", "BinaryClassif", "MultiClassif"};

}  // namespace torvo
