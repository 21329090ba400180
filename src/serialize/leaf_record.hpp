// The leaf shared by the tree records that keep a class with its probabilities or a value (the CART
// trees and forests, the oblique trees): {"Leaf": {"Class": [label, [probabilities]]}} or
// {"Leaf": {"Value": v}}. Only the names in the reader's messages differ between the records.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/json_writer.hpp"

namespace torvo {

struct LeafRecord {
  bool is_class = false;
  std::uint64_t label = 0;
  std::vector<double> probabilities;
  double value = 0.0;
};

// The whole leaf object of a class leaf.
void write_class_leaf(JsonWriter& w, std::uint64_t label, std::span<const double> probabilities);
// The whole leaf object of a value leaf.
void write_value_leaf(JsonWriter& w, double value);

// Reads what stands under "Leaf": the variant `enum_expected` names (e.g. "enum LeafValue") and, for
// a class, the pair `class_expected` names (e.g. "tuple variant LeafValue::Class").
Result<LeafRecord> read_leaf_record(JsonReader& r, std::string_view enum_expected, std::string_view class_expected);

}  // namespace torvo
