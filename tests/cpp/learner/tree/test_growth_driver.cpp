// The growth driver expands nodes in pre-order (a node, its left subtree, then its right subtree)
// and links every child to its parent's side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "learner/tree/growth_driver.hpp"

namespace torvo {
namespace {

struct Pending {
  std::string path;  // "" root, then L / R per step
  std::uint32_t parent;
  bool is_right;
};

TEST(GrowthDriver, ExpandsInPreOrderAndLinksChildren) {
  // The root and its left child split; the right child is a leaf (an unbalanced tree).
  std::vector<std::string> visited;
  const Tree tree = grow_depth_first(Pending{"", kNoParent, false},
                                     [&](Tree& t, const Pending& p, std::vector<Pending>& stack) -> std::uint32_t {
                                       visited.push_back(p.path);
                                       if (p.path.size() == 2 || p.path == "R") return t.add_value_leaf(visited.size());
                                       const std::uint32_t id = t.add_split(p.path.size(), 0.0);
                                       stack.push_back({p.path + "R", id, true});
                                       stack.push_back({p.path + "L", id, false});
                                       return id;
                                     });
  EXPECT_EQ(visited, (std::vector<std::string>{"", "L", "LL", "LR", "R"}));
  ASSERT_EQ(tree.size(), 5u);
  EXPECT_EQ(tree.node(0).left, 1u);
  EXPECT_EQ(tree.node(0).right, 4u);
  EXPECT_EQ(tree.node(1).left, 2u);
  EXPECT_EQ(tree.node(1).right, 3u);
  EXPECT_TRUE(tree.node(4).is_leaf());
  EXPECT_EQ(tree.node(3).value, 4.0);
}

}  // namespace
}  // namespace torvo
