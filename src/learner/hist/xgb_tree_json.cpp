/*
 * Writes boosted trees as nested JSON objects, each tagged with one key (Leaf, Split or CatSplit),
 * and reads them back into an XGBTree's flat node array. The writer walks the tree with an
 * explicit stack of frames, so a split's objects stay open until both of its children are written.
 * The reader takes a node's slot before it reads the body. Child indices are stored into the
 * parent once each child has been read. Category lists are appended to the tree's shared cats
 * array only after a node's whole body has been read. The model-level pair wraps trees, initial
 * scores, learning rate, mode, names and importances in one struct.
 */
#include "learner/hist/xgb_tree_json.hpp"

#include <string>
#include <utility>
#include <vector>

namespace torvo {

void write_boost_tree(JsonWriter& w, const XGBTree& tree, const TreeJsonForm& form) {
  struct Frame {
    std::uint32_t node;
    int stage;  // 0: the left child is next, 1: the right child is next, 2: close
  };
  std::vector<Frame> stack;
  // Opens one node; a leaf is written whole, a split up to its children.
  auto open = [&](std::uint32_t i) {
    const XGBNode& n = tree.nodes[i];
    w.begin_object();
    if (n.kind == XGBNode::Kind::Leaf) {
      w.key("Leaf");
      w.begin_object();
      w.key("weight");
      w.write_f64(n.value);
      w.end_object();
      w.end_object();
      return;
    }
    w.key(n.kind == XGBNode::Kind::Split ? "Split" : "CatSplit");
    w.begin_object();
    w.key("feature");
    w.write_u64(n.feature);
    if (n.kind == XGBNode::Kind::Split) {
      w.key("threshold");
      w.write_f64(n.value);
    } else {
      w.key("left_cats");
      w.begin_array();
      for (std::uint32_t c = 0; c < n.cats_size; ++c) w.write_u64(tree.cats[n.cats_begin + c]);
      w.end_array();
    }
    w.key(form.nan_key);
    w.write_bool(n.nan_goes_left);
    // A split leaves its wrapper and body objects open; the frame's stage 2 later closes both.
    stack.push_back({i, 0});
  };
  // The root is node 0; if it is a leaf, open writes it whole and pushes nothing, so the loop
  // never runs.
  open(0);
  while (!stack.empty()) {
    const Frame f = stack.back();
    const XGBNode& n = tree.nodes[f.node];
    if (f.stage == 2) {
      w.end_object();
      w.end_object();
      stack.pop_back();
      continue;
    }
    // The stage advances before open can push the child's frame, so once the child's subtree
    // closes, this frame resumes with its other child.
    stack.back().stage = f.stage + 1;
    w.key(f.stage == 0 ? "left" : "right");
    open(f.stage == 0 ? n.left : n.right);
  }
}

namespace {

// body() branches on these indices: 0 is a leaf, 1 a numeric split, 2 a category split.
constexpr std::string_view kNodeNames[] = {"Leaf", "Split", "CatSplit"};

struct NodeReader {
  JsonReader& r;
  const TreeJsonForm& form;
  XGBTree& tree;

  std::string variant_text(std::size_t index) const {
    return "struct variant " + std::string(form.node_type) + "::" + std::string(kNodeNames[index]);
  }

  // Reads one tagged node into a new slot and returns the slot.
  Result<std::uint32_t> node() {
    TORVO_TRY_ASSIGN(JsonKind kind, r.peek());
    // A bare string that names a known variant is still rejected, with that variant's full name in
    // the message.
    if (kind == JsonKind::String) {
      TORVO_TRY_ASSIGN(std::string name, r.read_string());
      TORVO_TRY_ASSIGN(std::size_t index, r.variant_index(name, kNodeNames));
      return r.error("invalid type: unit variant, expected " + variant_text(index));
    }
    if (kind != JsonKind::Object) return r.invalid_type("string or map");
    TORVO_TRY(r.begin_object("string or map"));
    TORVO_TRY_ASSIGN(auto key, r.next_key());
    if (!key) return r.error_at(r.offset() - 1, "invalid value: map, expected map with a single key");
    TORVO_TRY_ASSIGN(std::size_t index, r.variant_index(*key, kNodeNames));
    // Nodes are always reached through tree.nodes[slot] rather than a held reference, because
    // reading a child's body appends nodes and can move the vector.
    const auto slot = static_cast<std::uint32_t>(tree.nodes.size());
    tree.nodes.emplace_back();
    TORVO_TRY(body(index, slot));
    // Recorded so that the error for a second key points just past the first key's value.
    const std::size_t after = r.offset();
    TORVO_TRY_ASSIGN(auto more, r.next_key());
    if (more) return r.error_at(after, "invalid value: map, expected map with a single key");
    return slot;
  }

  Status body(std::size_t index, std::uint32_t slot) {
    const std::string expected = variant_text(index);
    if (index == 0) {
      static constexpr JsonField kLeaf[] = {{"weight"}};
      return r.read_struct(
          expected, kLeaf,
          [&](std::size_t) -> Status {
            TORVO_TRY_ASSIGN(double w, r.read_f64());
            tree.nodes[slot].value = w;
            return ok_status();
          },
          kSurplusInSequence);
    }
    // The order here fixes the case numbers below: 0 feature, 1 threshold or left_cats, 2 the NaN
    // key, 3 left, 4 right.
    const JsonField fields[] = {{"feature"}, {index == 1 ? "threshold" : "left_cats"}, {form.nan_key}, {"left"}, {"right"}};
    std::vector<std::uint16_t> cats;
    TORVO_TRY(r.read_struct(expected, fields, [&](std::size_t field) -> Status {
      switch (field) {
        case 0: {
          TORVO_TRY_ASSIGN(std::uint64_t f, r.read_u64());
          tree.nodes[slot].feature = f;
          return ok_status();
        }
        case 1: {
          if (index == 1) {
            TORVO_TRY_ASSIGN(double t, r.read_f64());
            tree.nodes[slot].value = t;
            return ok_status();
          }
          // Only the list from the latest read of this field is kept.
          cats.clear();
          return r.read_list([&]() -> Status {
            TORVO_TRY_ASSIGN(std::uint16_t c, r.read_u16());
            cats.push_back(c);
            return ok_status();
          });
        }
        case 2: {
          TORVO_TRY_ASSIGN(bool b, r.read_bool());
          tree.nodes[slot].nan_goes_left = b;
          return ok_status();
        }
        default: {
          TORVO_TRY_ASSIGN(std::uint32_t child, node());
          (field == 3 ? tree.nodes[slot].left : tree.nodes[slot].right) = child;
          return ok_status();
        }
      }
    }, kSurplusInSequence));
    XGBNode& n = tree.nodes[slot];
    if (index == 1) {
      n.kind = XGBNode::Kind::Split;
    } else {
      n.kind = XGBNode::Kind::CatSplit;
      // Children are read inside read_struct, so their codes reach tree.cats first. For example,
      // if the left child is a CatSplit with 2 codes, the child gets cats_begin 0 and this node
      // gets cats_begin 2.
      n.cats_begin = static_cast<std::uint32_t>(tree.cats.size());
      n.cats_size = static_cast<std::uint32_t>(cats.size());
      tree.cats.insert(tree.cats.end(), cats.begin(), cats.end());
    }
    return ok_status();
  }
};

}  // namespace

Result<XGBTree> read_boost_tree(JsonReader& r, const TreeJsonForm& form) {
  XGBTree tree;
  NodeReader reader{r, form, tree};
  // The tree starts empty, so the root always lands in slot 0 and the returned slot can be
  // dropped.
  TORVO_TRY(reader.node());
  return tree;
}

void write_boost_fields(JsonWriter& w, const TreeJsonForm& form, const HistBoostModel& f) {
  w.key("trees");
  w.begin_array();
  for (const XGBTree& t : f.trees) write_boost_tree(w, t, form);
  w.end_array();
  w.key("initial");
  w.write_f64_list(f.initial);
  w.key("learning_rate");
  w.write_f64(f.learning_rate);
  w.key("mode");
  write_gb_mode(w, f.mode);
  w.key("feature_names");
  w.write_string_list(f.feature_names);
  w.key("feature_importances");
  w.write_f64_list(f.feature_importances);
}

Status read_boost_fields(JsonReader& r, std::string_view expected, const TreeJsonForm& form,
                         const GBModeForm& mode_form, std::span<const JsonField> fields, HistBoostModel& f,
                         FunctionRef<Status(std::size_t)> more) {
  // Field indices 0 to 5 are handled here, so the caller's fields must begin with trees, initial,
  // learning_rate, mode, feature_names and feature_importances in that order. Any later field goes
  // to `more`.
  return r.read_struct(expected, fields, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: {
        // The trees read replace any trees already in f rather than adding to them.
        f.trees.clear();
        return r.read_list([&]() -> Status {
          TORVO_TRY_ASSIGN(XGBTree tree, read_boost_tree(r, form));
          f.trees.push_back(std::move(tree));
          return ok_status();
        });
      }
      case 1: {
        TORVO_TRY_ASSIGN(f.initial, r.read_f64_list());
        return ok_status();
      }
      case 2: {
        TORVO_TRY_ASSIGN(f.learning_rate, r.read_f64());
        return ok_status();
      }
      case 3: {
        TORVO_TRY_ASSIGN(f.mode, read_gb_mode(r, mode_form));
        return ok_status();
      }
      case 4: {
        TORVO_TRY_ASSIGN(f.feature_names, r.read_string_list());
        return ok_status();
      }
      case 5: {
        TORVO_TRY_ASSIGN(f.feature_importances, r.read_f64_list());
        return ok_status();
      }
      default:
        return more(field);
    }
  }, kSurplusInSequence);
}

}  // namespace torvo
