// The Mondrian forest's model-file forms: the node object and the "MondrianForest" record.
#include <optional>
#include <string>
#include <string_view>

#include "learner/mondrian/mondrian.hpp"
#include "serialize/binary_tree_writer.hpp"
#include "serialize/json_writer.hpp"
#include "task/task.hpp"

namespace torvo {

namespace {

// Writes and reads Mondrian trees in the JSON model file, alone or as the "MondrianForest" record.
// A node is an object with its box corners, its split time and a "kind" variant: a Leaf holding
// class counts or Welford statistics, or a Split holding a feature, a value and two child nodes.
// Writing walks the arena through write_binary_tree, while reading recurses through read_node,
// appending each node before its subtree so the root gets index 0. The first corner read fixes the
// tree's box width; a corner of another length only sets a flag that check() turns into a refusal.
constexpr std::string_view kKindVariants[] = {"Leaf", "Split"};
constexpr std::string_view kStatsVariants[] = {"Classification", "Regression"};
// The index each read_struct callback receives is a position in these arrays, so the switch cases
// below follow this order and reordering an entry changes which branch reads it.
constexpr JsonField kNodeFields[] = {{"min_d"}, {"max_d"}, {"tau"}, {"kind"}};
constexpr JsonField kLeafFields[] = {{"stats"}};
constexpr JsonField kSplitFields[] = {{"feature"}, {"value"}, {"left"}, {"right"}};
constexpr JsonField kCountsFields[] = {{"counts"}};
constexpr JsonField kWelfordFields[] = {{"n"}, {"mean"}, {"m2"}};

// Writes the corners and split time, then leaves two objects open, the node and its "kind"; the
// leaf path in write_mondrian_tree or write_binary_tree's closing count of 3 closes them.
void open_node(JsonWriter& w, const MondrianArena& tree, std::size_t at) {
  const MondrianNode& n = tree.nodes[at];
  w.begin_object();
  w.key("min_d");
  w.write_f64_list(tree.min_d(at));
  w.key("max_d");
  w.write_f64_list(tree.max_d(at));
  w.key("tau");
  w.write_f64_or_null(n.tau);  // an infinite split time reads back from null
  w.key("kind");
  w.begin_object();
}

// Called inside the open "kind" object; its three closing calls end the stats variant, "stats" and
// "Leaf", so the caller still has to close "kind" and the node.
void write_leaf_kind(JsonWriter& w, const MondrianNode& n) {
  w.key("Leaf");
  w.begin_object();
  w.key("stats");
  w.begin_object();
  // The regression flag alone picks the variant, so a leaf writes either its Welford triple or its
  // counts, never both.
  if (n.regression) {
    w.key("Regression");
    w.begin_object();
    w.key("n");
    w.write_u64(n.n);
    w.key("mean");
    w.write_f64(n.mean);
    w.key("m2");
    w.write_f64(n.m2);
  } else {
    w.key("Classification");
    w.begin_object();
    w.key("counts");
    w.write_u64_list(n.counts);
  }
  w.end_object();
  w.end_object();
  w.end_object();
}

Status read_stats(JsonReader& r, MondrianArena& tree, std::size_t at) {
  return r.read_variant("enum NodeStats", kStatsVariants, [&](std::size_t variant) -> Status {
    // Variant 1 is "Regression" in kStatsVariants; the flag is set before any field is read.
    tree.nodes[at].regression = variant == 1;
    if (variant == 0) {
      return r.read_struct("struct variant NodeStats::Classification", kCountsFields, [&](std::size_t) -> Status {
        TORVO_TRY_ASSIGN(auto counts, r.read_u64_list());
        tree.nodes[at].counts = std::move(counts);
        return ok_status();
      });
    }
    return r.read_struct("struct variant NodeStats::Regression", kWelfordFields, [&](std::size_t field) -> Status {
      MondrianNode& node = tree.nodes[at];
      // Fields go by position in kWelfordFields: 0 is n, 1 is mean, anything else m2.
      if (field == 0) {
        TORVO_TRY_ASSIGN(node.n, r.read_u64());
      } else if (field == 1) {
        TORVO_TRY_ASSIGN(node.mean, r.read_f64());
      } else {
        TORVO_TRY_ASSIGN(node.m2, r.read_f64());
      }
      return ok_status();
    });
  });
}

// Puts one corner of node `at` into the arena. The tree's first corner read sets the box width;
// a corner of another length marks the tree as uneven, which check() refuses.
void store_corner(MondrianArena& tree, bool& width_known, std::size_t at, bool upper, const std::vector<double>& values) {
  // Nodes added before the width was known got no box room (add() grows the block by 2·dim, which
  // was 0), so the block is sized here for every node added so far, e.g. 2 nodes with 3-value
  // corners give 12 doubles.
  if (!width_known) {
    width_known = true;
    tree.dim = values.size();
    tree.boxes.assign(2 * tree.dim * tree.nodes.size(), 0.0);
  }
  // A corner of the wrong length is not stored; the node's box keeps its zeros and the flag makes
  // check() refuse the record.
  if (values.size() != tree.dim) {
    tree.uneven_boxes = true;
    return;
  }
  std::copy(values.begin(), values.end(), upper ? tree.max_d(at) : tree.min_d(at));
}

// Reads one node and its subtree into the arena; the reader's nesting limit bounds the recursion.
Result<std::size_t> read_node(JsonReader& r, MondrianArena& tree, bool& width_known) {
  // The node is added before its fields are read, so a parent's index is below its children's;
  // later child reads can reallocate the vectors, which is why every access below goes through
  // tree.nodes[at] rather than a held reference.
  const std::size_t at = tree.add(MondrianNode{});
  TORVO_TRY(r.read_struct("struct MondrianNode", kNodeFields, [&](std::size_t field) -> Status {
    switch (field) {
      case 0:
      case 1: {
        TORVO_TRY_ASSIGN(auto values, r.read_f64_list());
        store_corner(tree, width_known, at, field == 1, values);
        return ok_status();
      }
      case 2: {
        // A null split time is the form write_f64_or_null gives an infinite one.
        TORVO_TRY_ASSIGN(bool is_null, r.read_null_if_present());
        if (is_null) {
          tree.nodes[at].tau = std::numeric_limits<double>::infinity();
        } else {
          TORVO_TRY_ASSIGN(tree.nodes[at].tau, r.read_f64());
        }
        return ok_status();
      }
      default:
        return r.read_variant("enum MondrianNodeKind", kKindVariants, [&](std::size_t variant) -> Status {
          if (variant == 0) {
            // Both children at kNoNode make is_leaf() true.
            tree.nodes[at].left = tree.nodes[at].right = kNoNode;
            return r.read_struct("struct variant MondrianNodeKind::Leaf", kLeafFields,
                                 [&](std::size_t) -> Status { return read_stats(r, tree, at); });
          }
          tree.nodes[at].left = tree.nodes[at].right = at;  // set below by index
          return r.read_struct("struct variant MondrianNodeKind::Split", kSplitFields,
                               [&](std::size_t f) -> Status {
                                 switch (f) {
                                   case 0: {
                                     TORVO_TRY_ASSIGN(tree.nodes[at].feature, r.read_u64());
                                     return ok_status();
                                   }
                                   case 1: {
                                     TORVO_TRY_ASSIGN(tree.nodes[at].value, r.read_f64());
                                     return ok_status();
                                   }
                                   case 2: {
                                     // The child's whole subtree is read before its index comes
                                     // back to be stored.
                                     TORVO_TRY_ASSIGN(std::size_t child, read_node(r, tree, width_known));
                                     tree.nodes[at].left = child;
                                     return ok_status();
                                   }
                                   default: {
                                     TORVO_TRY_ASSIGN(std::size_t child, read_node(r, tree, width_known));
                                     tree.nodes[at].right = child;
                                     return ok_status();
                                   }
                                 }
                               });
        });
    }
  }));
  // The index the parent stores as its child, or read_mondrian_tree as the root.
  return at;
}

}  // namespace

void write_mondrian_tree(JsonWriter& w, const MondrianArena& tree) {
  // A split closes three objects: its fields, its kind and the node.
  write_binary_tree(w, tree.root, 3, [&](std::size_t at) -> std::optional<SplitChildren> {
    const MondrianNode& n = tree.nodes[at];
    // A leaf closes its kind and node objects here and returns no children; a split leaves the
    // closing to write_binary_tree after both children.
    open_node(w, tree, at);
    if (n.is_leaf()) {
      write_leaf_kind(w, n);
      w.end_object();
      w.end_object();
      return std::nullopt;
    }
    return write_axis_split(w, n.feature, "value", n.value, n.left, n.right);
  });
}

Status read_mondrian_tree(JsonReader& r, MondrianArena& tree) {
  // Emptying the arena first makes the root the first node added, index 0, and drops any earlier
  // width or uneven flag.
  tree = MondrianArena{};
  bool width_known = false;
  TORVO_TRY_ASSIGN(tree.root, read_node(r, tree, width_known));
  return ok_status();
}

void TrainedMondrianForest::write_fields(JsonWriter& w) const {
  w.key("trees");
  w.begin_array();
  for (const auto& [tree, flag] : trees) {
    if (w.fault()) break;  // the file will not be written
    w.begin_array();
    write_mondrian_tree(w, tree);
    // The flag is the second element of a two-element array, the form read_tuple_of_size(2)
    // expects.
    w.write_bool(flag);
    w.end_array();
  }
  w.end_array();
  w.key("n_features");
  w.write_u64(n_features);
  w.key("n_classes");
  w.write_u64(n_classes);
  w.key("is_classifier");
  w.write_bool(is_classifier);
}

Status TrainedMondrianForest::check() const {
  // The bound is kMaxClassLabel + 1 because labels run from 0 to kMaxClassLabel.
  if (n_classes > kMaxClassLabel + 1)
    return record_fault(model_type(), "n_classes " + std::to_string(n_classes) + " is above " +
                                          std::to_string(kMaxClassLabel + 1));
  for (std::size_t i = 0; i < trees.size(); ++i) {
    if (trees[i].first.uneven_boxes)
      return record_fault(model_type(), "tree " + std::to_string(i) + ": " + std::string(kUnevenBoxes));
    // Only splits are tested against n_features; a leaf's feature field is not used for routing.
    for (const MondrianNode& n : trees[i].first.nodes) {
      if (!n.is_leaf() && n.feature >= n_features)
        return record_fault(model_type(), "tree " + std::to_string(i) + ": split feature " + std::to_string(n.feature) +
                                              " is not below n_features " + std::to_string(n_features));
    }
  }
  return ok_status();
}

Result<std::unique_ptr<SerializableModel>> read_mondrian_forest_record(JsonReader& r) {
  static constexpr JsonField kFields[] = {{"trees"}, {"n_features"}, {"n_classes"}, {"is_classifier"}};
  auto m = std::make_unique<TrainedMondrianForest>();
  TORVO_TRY(r.read_struct("struct TrainedMondrianForest", kFields, [&](std::size_t field) -> Status {
    switch (field) {
      case 0:
        // A "trees" list replaces whatever trees the model held rather than adding to them.
        m->trees.clear();
        return r.read_list([&]() -> Status {
          MondrianArena tree;
          bool flag = false;
          TORVO_TRY(r.read_tuple_of_size(2, [&](std::size_t element) -> Status {
            // Element 0 is the tree, element 1 its flag.
            if (element == 0) return read_mondrian_tree(r, tree);
            TORVO_TRY_ASSIGN(flag, r.read_bool());
            return ok_status();
          }));
          // The tree joins the list only after both tuple elements were read without error.
          m->trees.emplace_back(std::move(tree), flag);
          return ok_status();
        });
      case 1: {
        TORVO_TRY_ASSIGN(m->n_features, r.read_u64());
        return ok_status();
      }
      case 2: {
        TORVO_TRY_ASSIGN(m->n_classes, r.read_u64());
        return ok_status();
      }
      default: {
        TORVO_TRY_ASSIGN(m->is_classifier, r.read_bool());
        return ok_status();
      }
    }
  }));
  return std::unique_ptr<SerializableModel>(std::move(m));
}

}  // namespace torvo
