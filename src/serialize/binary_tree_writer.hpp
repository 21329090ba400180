// Writes a binary tree of nested split objects in pre-order with an explicit stack, so that any
// depth is safe: the shared walk of every tree record whose splits hold "left" and "right".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "serialize/json_writer.hpp"

namespace torvo {

struct SplitChildren {
  std::size_t left;
  std::size_t right;
};

// The part of an axis-aligned split that comes before its left subtree, for a write_node to return:
// "Split": {"feature": ..., "<cut_key>": cut, "left":
inline SplitChildren write_axis_split(JsonWriter& w, std::uint64_t feature, std::string_view cut_key, double cut,
                                      std::size_t left, std::size_t right) {
  w.key("Split");
  w.begin_object();
  w.key("feature");
  w.write_u64(feature);
  w.key(cut_key);
  w.write_f64(cut);
  w.key("left");
  return {left, right};
}

// `write_node(node)` writes a leaf whole and returns nothing, or writes a split up to and including
// its "left" key and returns its children. The walk then writes the left subtree, the key "right",
// the right subtree, and closes the split with `split_closes` calls of `end_object`.
// Once the writer has a fault (nesting or size) the file will not be written: the remaining nodes
// are written as null, which keeps the output balanced and stops the descent, so a very deep tree
// costs no more than its node count.
template <class WriteNode>
void write_binary_tree(JsonWriter& w, std::size_t root, int split_closes, WriteNode&& write_node) {
  enum class Step : std::uint8_t { Node, RightKey, Close };
  struct Action {
    Step step;
    std::size_t node;
  };
  std::vector<Action> stack{{Step::Node, root}};
  while (!stack.empty()) {
    const Action a = stack.back();
    stack.pop_back();
    switch (a.step) {
      case Step::Close:
        for (int i = 0; i < split_closes; ++i) w.end_object();
        break;
      case Step::RightKey:
        w.key("right");
        stack.push_back({Step::Node, a.node});
        break;
      case Step::Node:
        if (w.fault()) {
          w.write_null();
          break;
        }
        if (const std::optional<SplitChildren> split = write_node(a.node)) {
          stack.push_back({Step::Close, a.node});
          stack.push_back({Step::RightKey, split->right});
          stack.push_back({Step::Node, split->left});
        }
        break;
    }
  }
}

}  // namespace torvo
