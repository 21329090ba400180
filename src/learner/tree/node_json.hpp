// The model-file form of CART trees: a node is {"Split": {"feature", "threshold", "left", "right"}}
// or {"Leaf": {"Class": [class index, [probabilities]]}} or {"Leaf": {"Value": number}}, written in
// pre-order; a list of trees is a JSON array of nodes.
#pragma once

#include <span>
#include <vector>

#include "error.hpp"
#include "learner/tree/node.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/json_writer.hpp"

namespace torvo {

// Writes without recursion, so any depth is safe (the writer reports nesting the reader would refuse).
void write_tree(JsonWriter& w, const Tree& tree);
void write_tree_list(JsonWriter& w, std::span<const Tree> trees);

// Reads one node and its subtree; the reader's nesting limit bounds the depth. The result is in
// pre-order whatever order the file gave the children in.
Result<Tree> read_tree(JsonReader& r);
Result<std::vector<Tree>> read_tree_list(JsonReader& r);

}  // namespace torvo
