// The batch Mondrian tree (identifier "mondrian_tree"): one tree grown over all rows at once.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "learner/finite_fit.hpp"
#include "learner/mondrian/mondrian.hpp"
#include "platform/parallel.hpp"
#include "serialize/json_writer.hpp"
#include "task/task.hpp"

namespace torvo {

namespace {

// Rows handled by one parallel task in predict.
constexpr std::size_t kPredictBlockRows = 512;

// A node still to be made: the rows that reach it, its parent's split time (0 for the root), its
// parent and which child slot it fills.
struct Block {
  std::vector<std::size_t> rows;
  double parent_time;
  std::size_t parent;  // kNoNode for the root
  bool is_left;
};

// Grows the tree over all rows, depth first and left first, the draw order of the recursive
// description, with an explicit stack.
MondrianArena sample_mondrian_block(const Matrix& x, const std::vector<std::uint64_t>* labels,
                                    const std::vector<double>* targets, double lifetime, std::uint64_t n_classes,
                                    RandomStream& rng) {
  // dim is set before any add(), so each node gets its 2·d box doubles.
  MondrianArena tree;
  const std::size_t d = x.cols();
  tree.dim = d;
  std::vector<Block> stack;
  std::vector<std::size_t> all(x.rows());
  std::iota(all.begin(), all.end(), std::size_t{0});
  stack.push_back({std::move(all), 0.0, kNoNode, false});
  std::vector<double> ext(d);
  while (!stack.empty()) {
    Block block = std::move(stack.back());
    stack.pop_back();
    // Nodes are added in visiting order, so a node's index is its place in the draw order.
    const std::size_t at = tree.add(MondrianNode{});
    double* min_d = tree.min_d(at);
    double* max_d = tree.max_d(at);
    // The box starts inverted and closes onto the rows' minimum and maximum; only a root with zero
    // rows keeps it inverted, since a split is kept only when both sides have rows.
    std::fill(min_d, min_d + d, std::numeric_limits<double>::infinity());
    std::fill(max_d, max_d + d, -std::numeric_limits<double>::infinity());
    for (std::size_t r : block.rows)
      for (std::size_t j = 0; j < d; ++j) {
        const double v = x(r, j);
        if (v < min_d[j]) min_d[j] = v;
        if (v > max_d[j]) max_d[j] = v;
      }
    MondrianNode& node = tree.nodes[at];
    if (labels != nullptr) {
      // At least one count, and the list grows for a label past n_classes, so c is always a valid
      // index.
      node.counts.assign(std::max<std::uint64_t>(n_classes, 1), 0);
      for (std::size_t r : block.rows) {
        const std::uint64_t c = (*labels)[r];
        if (c >= node.counts.size()) node.counts.resize(c + 1, 0);
        ++node.counts[c];
      }
    } else {
      node.regression = true;
      // Welford's update: for targets 2 then 4, the first gives n 1, mean 2, m2 0 and the second n
      // 2, mean 3, m2 (4−3)·2 = 2.
      for (std::size_t r : block.rows) {
        const double y = (*targets)[r];
        node.n += 1;
        const double delta = y - node.mean;
        node.mean = delta / static_cast<double>(node.n) + node.mean;
        node.m2 = (y - node.mean) * delta + node.m2;
      }
    }
    double rate = -0.0;
    // The rate is the sum of the box's extents; with extents 1 and 3 it is 4, and a uniform draw u
    // gives a wait of −ln(u)/4, e.g. 0.5 for u = e^−2.
    for (std::size_t j = 0; j < d; ++j) rate += max_d[j] - min_d[j];
    double e = std::numeric_limits<double>::infinity();
    // The floor keeps the logarithm finite when the draw is 0; a box with no width (identical rows
    // or no columns) waits forever and becomes a leaf.
    if (d > 0 && rate > 0.0) e = -std::log(std::max(rng.unit_double(), 1e-300)) / rate;
    const double t = block.parent_time + e;
    // With an infinite lifetime, only fewer than two rows or an infinite wait stops the growth.
    bool leaf = block.rows.size() < 2 || t >= lifetime;
    std::vector<std::size_t> left, right;
    if (!leaf) {
      double total = -0.0;
      for (std::size_t j = 0; j < d; ++j) {
        ext[j] = max_d[j] - min_d[j];
        total += ext[j];
      }
      // Picks a feature with chance in proportion to its extent: with extents (1, 3) and a draw of
      // 0.5, r is 2, then 1 after feature 0 and −2 after feature 1, so feature 1 is chosen; f
      // starts at d − 1 in case rounding leaves r positive.
      double r = total * rng.unit_double();
      std::size_t f = d - 1;
      for (std::size_t j = 0; j < d; ++j) {
        r -= ext[j];
        if (!(r > 0.0)) {
          f = j;
          break;
        }
      }
      // The cut is uniform between the box's bounds on the chosen feature.
      const double value = min_d[f] + rng.unit_double() * ext[f];
      for (std::size_t row : block.rows) (x(row, f) <= value ? left : right).push_back(row);
      // A cut that leaves one side empty turns the node into a leaf that keeps the statistics
      // computed above.
      leaf = left.empty() || right.empty();
      if (!leaf) {
        node.feature = f;
        node.value = value;
        node.tau = t;
        // Swapping with an empty vector also releases the counts' capacity.
        std::vector<std::uint64_t>().swap(node.counts);  // a split keeps no statistics
        node.regression = false;
        node.n = 0;
        node.mean = node.m2 = 0.0;
      }
    }
    if (leaf) {
      // A leaf's split time is the lifetime itself, an infinite one being written as null.
      node.tau = lifetime;
    } else {
      node.left = node.right = at;  // set when the children are made
    }
    // Linking happens when the child is made, since the parent's index is known only then.
    if (block.parent == kNoNode) {
      tree.root = at;
    } else if (block.is_left) {
      tree.nodes[block.parent].left = at;
    } else {
      tree.nodes[block.parent].right = at;
    }
    if (!leaf) {
      // Right is pushed first so left is popped first; both children start their wait from this
      // node's split time t.
      stack.push_back({std::move(right), t, at, false});
      stack.push_back({std::move(left), t, at, true});
    }
  }
  return tree;
}

}  // namespace

Result<TrainedModelPtr> MondrianTree::train_classif(const ClassificationTask& task) const {
  // The refusal comes before the generator is touched; a classification fit has no later check, so
  // it always advances the generator.
  if (auto refused = refuse_mondrian_task("MondrianTree", lifetime, task)) return std::move(*refused);
  auto model = std::make_unique<TrainedMondrianTree>();
  model->n_classes = task.n_classes();
  model->n_features = task.n_cols();
  model->is_classifier = true;
  model->tree = sample_mondrian_block(task.x(), &task.y(), nullptr, lifetime, model->n_classes, rng_);
  return TrainedModelPtr(std::move(model));
}

Result<TrainedModelPtr> MondrianTree::train_regress(const RegressionTask& task) const {
  if (auto refused = refuse_mondrian_task("MondrianTree", lifetime, task)) return std::move(*refused);
  auto model = std::make_unique<TrainedMondrianTree>();
  model->n_features = task.n_cols();
  // A refused fit leaves the generator where it was.
  const RandomStream before = rng_;
  model->tree = sample_mondrian_block(task.x(), nullptr, &task.y(), lifetime, 0, rng_);
  // Leaf statistics are tested only after the tree is drawn, since which rows share a leaf is
  // known only then.
  if (!leaf_statistics_finite(model->tree)) {
    rng_ = before;
    return non_finite_predictions(id(), task);
  }
  return TrainedModelPtr(std::move(model));
}

Result<Prediction> TrainedMondrianTree::predict(const Matrix& x) const {
  if (x.cols() != n_features) return TorvoError::dimension_mismatch(n_features, x.cols());
  // check() runs on every call, so a model read from a record is tested before any descent.
  if (!tree.has_root()) return TorvoError::not_trained();
  TORVO_TRY(check());
  const std::size_t n = x.rows();
  // Rounds up: 1000 rows make two blocks, of 512 and 488.
  const std::size_t blocks = (n + kPredictBlockRows - 1) / kPredictBlockRows;
  if (!is_classifier) {
    RegressionPrediction out;
    out.predicted.resize(n);
    parallel_run(blocks, [&](std::size_t b) {
      for (std::size_t i = b * kPredictBlockRows; i < std::min(n, (b + 1) * kPredictBlockRows); ++i) {
        const MondrianNode& leaf = tree.leaf_of(x.data() + i * x.cols());
        // A leaf without regression statistics predicts 0.0.
        out.predicted[i] = leaf.regression ? leaf.mean : 0.0;
      }
    });
    return Prediction(std::move(out));
  }
  // check() makes every leaf a class leaf of max(n_classes, 1) counts.
  const std::size_t k = static_cast<std::size_t>(std::max<std::uint64_t>(n_classes, 1));
  ClassificationPrediction out;
  out.predicted.resize(n);
  Matrix probabilities(n, k);
  parallel_run(blocks, [&](std::size_t b) {
    for (std::size_t i = b * kPredictBlockRows; i < std::min(n, (b + 1) * kPredictBlockRows); ++i) {
      const MondrianNode& leaf = tree.leaf_of(x.data() + i * x.cols());
      std::uint64_t total = 0;
      for (std::uint64_t c : leaf.counts) total += c;
      std::size_t best = 0;
      for (std::size_t c = 0; c < k; ++c) {
        // A leaf whose counts sum to 0 gets uniform probabilities 1/k; with >= ties go to the
        // higher class, so counts (2, 2, 1) predict class 1.
        probabilities(i, c) = total > 0 ? static_cast<double>(leaf.counts[c]) / static_cast<double>(total)
                                        : 1.0 / static_cast<double>(k);
        if (probabilities(i, c) >= probabilities(i, best)) best = c;
      }
      out.predicted[i] = best;
    }
  });
  out.probabilities = std::move(probabilities);
  return Prediction(std::move(out));
}

std::unique_ptr<SerializableModel> TrainedMondrianTree::to_serializable() const {
  return std::make_unique<TrainedMondrianTree>(*this);
}

void TrainedMondrianTree::write_fields(JsonWriter& w) const {
  w.key("root");
  // A tree without a root is written as null, which the reader turns back into an empty arena.
  if (tree.has_root()) {
    write_mondrian_tree(w, tree);
  } else {
    w.write_null();
  }
  w.key("n_classes");
  w.write_u64(n_classes);
  w.key("n_features");
  w.write_u64(n_features);
  w.key("is_classifier");
  w.write_bool(is_classifier);
}

Status TrainedMondrianTree::check() const {
  if (n_classes > kMaxClassLabel + 1)
    return record_fault(model_type(), "n_classes " + std::to_string(n_classes) + " is above " +
                                          std::to_string(kMaxClassLabel + 1));
  if (tree.uneven_boxes) return record_fault(model_type(), std::string(kUnevenBoxes));
  // A classifier's leaf must hold exactly max(n_classes, 1) counts, the width predict reads
  // without bounds tests.
  const std::size_t width = static_cast<std::size_t>(std::max<std::uint64_t>(n_classes, 1));
  for (const MondrianNode& node : tree.nodes) {
    if (!node.is_leaf()) {
      if (node.feature >= n_features)
        return record_fault(model_type(), "split feature " + std::to_string(node.feature) +
                                              " is not below n_features " + std::to_string(n_features));
    } else if (is_classifier && (node.regression || node.counts.size() != width)) {
      return record_fault(model_type(), "a classifier leaf must hold " + std::to_string(width) + " class counts");
    }
  }
  return ok_status();
}

Result<std::unique_ptr<SerializableModel>> read_mondrian_tree_record(JsonReader& r) {
  static constexpr JsonField kFields[] = {{"root", true}, {"n_classes"}, {"n_features"}, {"is_classifier"}};
  auto m = std::make_unique<TrainedMondrianTree>();
  TORVO_TRY(r.read_struct("struct TrainedMondrianTree", kFields, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: {
        // A null root leaves an empty arena, for which predict returns not_trained.
        TORVO_TRY_ASSIGN(bool absent, r.read_null_if_present());
        if (absent) {
          m->tree = MondrianArena{};
          return ok_status();
        }
        return read_mondrian_tree(r, m->tree);
      }
      case 1: {
        TORVO_TRY_ASSIGN(m->n_classes, r.read_u64());
        return ok_status();
      }
      case 2: {
        TORVO_TRY_ASSIGN(m->n_features, r.read_u64());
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
