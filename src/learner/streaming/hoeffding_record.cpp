// The Hoeffding tree's model-file forms: the node form of a tree, the "HoeffdingTree" record of a
// trained tree and the learner record the adaptive random forest writes per member.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "learner/streaming/hoeffding_tree.hpp"
#include "serialize/binary_tree_writer.hpp"
#include "serialize/json_writer.hpp"

namespace torvo {

namespace {

// Variant index 0 is Leaf and 1 is Split, which is the branch read_node takes on the index.
constexpr std::string_view kNodeVariants[] = {"Leaf", "Split"};
constexpr JsonField kLeafFields[] = {{"counts"}, {"n_seen"}, {"depth"}, {"feature_stats"}};
constexpr JsonField kSplitFields[] = {{"feature"}, {"threshold"}, {"left"}, {"right"}};
constexpr JsonField kStatsFields[] = {{"class_stats"}, {"min_val"}, {"max_val"}};

// Writes {"Leaf": {...}}. feature_stats is a list of [feature, stats] pairs, and each slot takes
// stat_width ClassStats from the flat class_stats array.
void write_leaf(JsonWriter& w, const HNode& leaf) {
  w.begin_object();
  w.key("Leaf");
  w.begin_object();
  w.key("counts");
  w.write_u64_list(leaf.counts);
  w.key("n_seen");
  w.write_u64(leaf.n_seen);
  w.key("depth");
  w.write_u64(leaf.depth);
  w.key("feature_stats");
  w.begin_array();  // slots are kept in ascending feature order
  for (std::size_t k = 0; k < leaf.slots.size(); ++k) {
    w.begin_array();
    w.write_u64(leaf.slots[k].feature);
    w.begin_object();
    w.key("class_stats");
    w.begin_array();
    // Class c of slot k sits at k * stat_width + c. With stat_width 3, slot 2 class 1 is entry 7.
    for (std::size_t c = 0; c < leaf.stat_width; ++c) {
      const ClassStat& s = leaf.class_stats[k * leaf.stat_width + c];
      w.begin_array();
      w.write_f64(s.sum);
      w.write_f64(s.sum_sq);
      w.write_u64(s.count);
      w.end_array();
    }
    w.end_array();
    w.key("min_val");
    w.write_f64(leaf.slots[k].min_val);
    w.key("max_val");
    w.write_f64(leaf.slots[k].max_val);
    w.end_object();
    w.end_array();
  }
  w.end_array();
  w.end_object();
  w.end_object();
}

// One feature's pair as read, held apart until the leaf's flat layout is rebuilt.
struct ReadSlot {
  StatSlot slot;
  std::vector<ClassStat> stats;
};

// Collects every [feature, stats] pair, keeps the last pair for each feature, sorts the pairs by
// feature and flattens them into the leaf at index at. This replaces the leaf's slots, class_stats
// and stat_width. The leaf is only touched once the whole list has been read and checked.
Status read_feature_stats(JsonReader& r, HTree& tree, std::size_t at) {
  std::vector<ReadSlot> read;
  TORVO_TRY(r.read_list([&]() -> Status {
    ReadSlot entry;
    // Element 0 is the feature number and element 1 is the FeatureStats struct.
    TORVO_TRY(r.read_tuple_of_size(2, [&](std::size_t element) -> Status {
      if (element == 0) {
        TORVO_TRY_ASSIGN(entry.slot.feature, r.read_u64());
        return ok_status();
      }
      return r.read_struct("struct FeatureStats", kStatsFields, [&](std::size_t field) -> Status {
        switch (field) {
          case 0:
            entry.stats.clear();
            return r.read_list([&]() -> Status {
              ClassStat s;
              // Each ClassStat is read as a [sum, sum_sq, count] triple.
              TORVO_TRY(r.read_tuple_of_size(3, [&](std::size_t part) -> Status {
                if (part == 0) {
                  TORVO_TRY_ASSIGN(s.sum, r.read_f64());
                } else if (part == 1) {
                  TORVO_TRY_ASSIGN(s.sum_sq, r.read_f64());
                } else {
                  TORVO_TRY_ASSIGN(s.count, r.read_u64());
                }
                return ok_status();
              }));
              entry.stats.push_back(s);
              return ok_status();
            });
          case 1: {
            TORVO_TRY_ASSIGN(entry.slot.min_val, r.read_f64());
            return ok_status();
          }
          default: {
            TORVO_TRY_ASSIGN(entry.slot.max_val, r.read_f64());
            return ok_status();
          }
        }
      });
    }));
    // A feature named again replaces its earlier pair.
    auto same = std::find_if(read.begin(), read.end(), [&](const ReadSlot& e) { return e.slot.feature == entry.slot.feature; });
    if (same != read.end()) {
      *same = std::move(entry);
    } else {
      read.push_back(std::move(entry));
    }
    return ok_status();
  }));
  // The leaf keeps its statistics flat, one width for every feature.
  std::stable_sort(read.begin(), read.end(),
                   [](const ReadSlot& a, const ReadSlot& b) { return a.slot.feature < b.slot.feature; });
  // After sorting into ascending feature order, the width is the first slot's class count, and an
  // empty list gives width 0. A slot of any other length fails the read before the leaf changes.
  const std::size_t width = read.empty() ? 0 : read.front().stats.size();
  for (const ReadSlot& e : read)
    if (e.stats.size() != width) return r.error("class_stats of one leaf differ in length");
  HNode& leaf = tree.nodes[at];
  leaf.stat_width = width;
  leaf.slots.clear();
  leaf.class_stats.clear();
  for (const ReadSlot& e : read) {
    leaf.slots.push_back(e.slot);
    leaf.class_stats.insert(leaf.class_stats.end(), e.stats.begin(), e.stats.end());
  }
  return ok_status();
}

// Reads one node (and its subtree) into the arena; answers its index. The reader's nesting limit
// bounds the recursion.
Result<std::size_t> read_node(JsonReader& r, HTree& tree) {
  // This node's index is claimed before any child is read, so the root is index 0 and every parent
  // comes before its children.
  const std::size_t at = tree.nodes.size();
  tree.nodes.emplace_back();
  TORVO_TRY(r.read_variant("enum HNode", kNodeVariants, [&](std::size_t variant) -> Status {
    if (variant == 0) {
      return r.read_struct("struct variant HNode::Leaf", kLeafFields, [&](std::size_t field) -> Status {
        switch (field) {
          case 0: {
            TORVO_TRY_ASSIGN(auto counts, r.read_u64_list());
            tree.nodes[at].counts = std::move(counts);
            return ok_status();
          }
          case 1: {
            TORVO_TRY_ASSIGN(tree.nodes[at].n_seen, r.read_u64());
            return ok_status();
          }
          case 2: {
            TORVO_TRY_ASSIGN(tree.nodes[at].depth, r.read_u64());
            return ok_status();
          }
          default:
            return read_feature_stats(r, tree, at);
        }
      });
    }
    // A split's children go into the arena while it is read; its own fields are set by index.
    tree.nodes[at].left = tree.nodes[at].right = at;
    // Fields are reached through tree.nodes[at] each time because reading a child appends to the
    // vector, which may reallocate and leave a held reference dangling. left and right keep the
    // node's own index until those fields are read.
    return r.read_struct("struct variant HNode::Split", kSplitFields, [&](std::size_t field) -> Status {
      switch (field) {
        case 0: {
          TORVO_TRY_ASSIGN(tree.nodes[at].feature, r.read_u64());
          return ok_status();
        }
        case 1: {
          TORVO_TRY_ASSIGN(tree.nodes[at].threshold, r.read_f64());
          return ok_status();
        }
        case 2: {
          // The child's index is returned only after its whole subtree has been appended.
          TORVO_TRY_ASSIGN(std::size_t child, read_node(r, tree));
          tree.nodes[at].left = child;
          return ok_status();
        }
        default: {
          TORVO_TRY_ASSIGN(std::size_t child, read_node(r, tree));
          tree.nodes[at].right = child;
          return ok_status();
        }
      }
    });
  }));
  return at;
}

// "null" or the tree.
Status read_optional_tree(JsonReader& r, HTree& tree) {
  // The arena is cleared in both cases, so a null root leaves the tree with no nodes.
  tree.nodes.clear();
  TORVO_TRY_ASSIGN(bool absent, r.read_null_if_present());
  if (absent) return ok_status();
  return read_hnode_tree(r, tree);
}

}  // namespace

// A leaf writes its whole object and returns no children. A split opens the outer object and
// passes its feature, threshold and child indices to write_axis_split, and the children it returns
// go to write_binary_tree.
void write_hnode_tree(JsonWriter& w, const HTree& tree) {
  write_binary_tree(w, 0, 2, [&](std::size_t at) -> std::optional<SplitChildren> {
    const HNode& n = tree.nodes[at];
    if (n.is_leaf()) {
      write_leaf(w, n);
      return std::nullopt;
    }
    w.begin_object();
    return write_axis_split(w, n.feature, "threshold", n.threshold, n.left, n.right);
  });
}

Status read_hnode_tree(JsonReader& r, HTree& tree) {
  // Clearing first makes node indices start at 0 whatever the tree held before.
  tree.nodes.clear();
  TORVO_TRY(read_node(r, tree));
  return ok_status();
}

// Answers the first split whose feature is not below n_features, skipping leaves. With n_features
// 4, a split on feature 4 gives "split feature 4 is not below n_features 4".
std::optional<std::string> tree_fault(const HTree& tree, std::uint64_t n_features) {
  for (const HNode& n : tree.nodes) {
    if (n.is_leaf()) continue;
    if (n.feature >= n_features)
      return "split feature " + std::to_string(n.feature) + " is not below n_features " + std::to_string(n_features);
  }
  return std::nullopt;
}

void TrainedHoeffdingTree::write_fields(JsonWriter& w) const {
  w.key("root");
  write_hnode_tree(w, tree);
  w.key("n_features");
  w.write_u64(n_features);
  w.key("n_classes");
  w.write_u64(n_classes);
}

Status TrainedHoeffdingTree::check() const {
  // A trained tree must have a root, whereas a forest member's learner record may write its root
  // as null.
  if (!tree.has_root()) return record_fault(model_type(), "the tree has no root");
  if (auto fault = tree_fault(tree, n_features)) return record_fault(model_type(), *fault);
  // Every leaf must carry one count per class; a leaf with 2 counts under n_classes 3 is refused.
  for (const HNode& n : tree.nodes) {
    if (n.is_leaf() && n.counts.size() != n_classes)
      return record_fault(model_type(), "a leaf has " + std::to_string(n.counts.size()) +
                                            " counts but n_classes is " + std::to_string(n_classes));
  }
  return ok_status();
}

Result<std::unique_ptr<SerializableModel>> read_hoeffding_tree_record(JsonReader& r) {
  static constexpr JsonField kFields[] = {{"root"}, {"n_features"}, {"n_classes"}};
  auto m = std::make_unique<TrainedHoeffdingTree>();
  TORVO_TRY(r.read_struct("struct TrainedHoeffdingTree", kFields, [&](std::size_t field) -> Status {
    switch (field) {
      case 0:
        return read_hnode_tree(r, m->tree);
      case 1: {
        TORVO_TRY_ASSIGN(m->n_features, r.read_u64());
        return ok_status();
      }
      default: {
        TORVO_TRY_ASSIGN(m->n_classes, r.read_u64());
        return ok_status();
      }
    }
  }));
  return std::unique_ptr<SerializableModel>(std::move(m));
}

// Writes the learner's whole state, settings included, in the form read_hoeffding_learner reads.
// null stands for no max_depth, a tree without a root and no feature subset.
void write_hoeffding_learner(JsonWriter& w, const HoeffdingTree& learner) {
  w.begin_object();
  w.key("delta");
  w.write_f64(learner.delta);
  w.key("grace_period");
  w.write_u64(learner.grace_period);
  w.key("max_depth");
  if (learner.max_depth) {
    w.write_u64(*learner.max_depth);
  } else {
    w.write_null();
  }
  w.key("root");
  if (learner.tree.has_root()) {
    write_hnode_tree(w, learner.tree);
  } else {
    w.write_null();
  }
  w.key("n_classes");
  w.write_u64(learner.n_classes);
  w.key("n_features");
  w.write_u64(learner.n_features);
  w.key("feature_subset");
  if (learner.feature_subset) {
    w.write_u64_list(*learner.feature_subset);
  } else {
    w.write_null();
  }
  w.end_object();
}

Result<HoeffdingTree> read_hoeffding_learner(JsonReader& r) {
  // The fields flagged true are the three that write_hoeffding_learner may write as null.
  static constexpr JsonField kFields[] = {{"delta"},     {"grace_period"}, {"max_depth", true},
                                          {"root", true}, {"n_classes"},    {"n_features"},
                                          {"feature_subset", true}};
  HoeffdingTree l;
  TORVO_TRY(r.read_struct("struct HoeffdingTree", kFields, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: {
        TORVO_TRY_ASSIGN(l.delta, r.read_f64());
        return ok_status();
      }
      case 1: {
        TORVO_TRY_ASSIGN(l.grace_period, r.read_u64());
        return ok_status();
      }
      case 2: {
        // null clears max_depth; otherwise the number is read into it.
        TORVO_TRY_ASSIGN(bool absent, r.read_null_if_present());
        if (absent) {
          l.max_depth.reset();
        } else {
          TORVO_TRY_ASSIGN(l.max_depth, r.read_u64());
        }
        return ok_status();
      }
      case 3:
        // read_optional_tree clears l.tree first, so a null root leaves it with no nodes.
        return read_optional_tree(r, l.tree);
      case 4: {
        TORVO_TRY_ASSIGN(l.n_classes, r.read_u64());
        return ok_status();
      }
      case 5: {
        TORVO_TRY_ASSIGN(l.n_features, r.read_u64());
        return ok_status();
      }
      default: {
        TORVO_TRY_ASSIGN(bool absent, r.read_null_if_present());
        if (absent) {
          l.feature_subset.reset();
        } else {
          TORVO_TRY_ASSIGN(l.feature_subset, r.read_u64_list());
        }
        return ok_status();
      }
    }
  }, {.all_values = true}));
  return l;
}

}  // namespace torvo
