// The "XGBoost" model-file record: its writer, reader and load-time rules.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "learner/hist/xgb_model.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/json_writer.hpp"

namespace torvo {

namespace {

// Externally tagged nodes, "left" before "right", written from an explicit stack (trees may be
// deeper than the call stack allows).
void write_tree(JsonWriter& w, const XGBTree& tree) {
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
    w.key("nan_goes_left");
    w.write_bool(n.nan_goes_left);
    stack.push_back({i, 0});
  };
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
    stack.back().stage = f.stage + 1;
    w.key(f.stage == 0 ? "left" : "right");
    open(f.stage == 0 ? n.left : n.right);
  }
}

}  // namespace

void TrainedXGBoost::write_fields(JsonWriter& w) const {
  w.key("trees");
  w.begin_array();
  for (const XGBTree& t : trees) write_tree(w, t);
  w.end_array();
  w.key("initial");
  w.write_f64_list(initial);
  w.key("learning_rate");
  w.write_f64(learning_rate);
  w.key("mode");
  write_gb_mode(w, mode);
  w.key("feature_names");
  w.write_string_list(feature_names);
  w.key("feature_importances");
  w.write_f64_list(feature_importances);
  w.key("transform");
  w.write_string(transform == PredTransform::Exp ? "Exp" : "Identity");
}

}  // namespace torvo
