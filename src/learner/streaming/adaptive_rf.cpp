#include "learner/streaming/adaptive_rf.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "learner/nan_guard.hpp"
#include "learner/setting_limits.hpp"
#include "platform/parallel.hpp"

namespace torvo {

namespace {

// Rows whose Poisson weights are drawn ahead of one parallel pass over the members.
constexpr std::size_t kTrainBlockRows = 256;
constexpr std::size_t kPredictBlockRows = 512;

struct MemberSettings {
  double split_confidence;
  std::uint64_t grace_period;
  std::optional<std::uint64_t> max_depth;
  std::shared_ptr<const AdwinBounds> warning_bounds;
  std::shared_ptr<const AdwinBounds> drift_bounds;
};

HoeffdingTree fresh_tree(const MemberSettings& s, const std::vector<std::uint64_t>& subset) {
  HoeffdingTree t;
  t.delta = s.split_confidence;
  t.grace_period = s.grace_period;
  t.max_depth = s.max_depth;
  t.feature_subset = subset;
  return t;
}

// Knuth's product of uniforms: the count of factors taken before the product falls to L or below.
std::uint64_t poisson_weight(RandomStream& rng, double limit) {
  std::uint64_t w = 0;
  double prod = 1.0;
  while (true) {
    prod *= rng.unit_double();
    if (limit >= prod) return w;
    ++w;
  }
}

// One row through one member: its error feeds both detectors, its tree (and background) learn the
// row `w` times, then a warning may start a background tree and a drift replace the tree.
void member_step(ForestMember& m, const MemberSettings& s, std::span<const double> row, std::uint64_t label,
                 std::uint64_t n_classes, std::uint64_t w) {
  const bool wrong = m.tree.tree.has_root() && m.tree.tree.predict_label(row.data()) != label;
  const double err = wrong ? 1.0 : 0.0;
  const bool warning = m.warning.add(err);
  const bool drift = m.drift.add(err);
  for (std::uint64_t i = 0; i < w; ++i) m.tree.learn_one(row, label, n_classes);
  if (m.background)
    for (std::uint64_t i = 0; i < w; ++i) m.background->learn_one(row, label, n_classes);
  if (warning && !m.background) m.background = fresh_tree(s, m.feature_subset);
  if (drift) {
    if (m.background) {
      m.tree = std::move(*m.background);
      m.background.reset();
    } else {
      m.tree = fresh_tree(s, m.feature_subset);
    }
    m.warning = Adwin(s.warning_bounds);
    m.drift = Adwin(s.drift_bounds);
  }
}

}  // namespace

Result<TrainedModelPtr> AdaptiveRandomForest::train_classif(const ClassificationTask& task) const {
  if (auto refused = reject_sample_weights("AdaptiveRandomForest", task)) return std::move(*refused);
  if (std::isnan(lambda_)) return TorvoError::invalid_parameter("lambda_ must not be NaN");
  if (auto refused = refuse_zero_grace_period(grace_period)) return std::move(*refused);
  if (auto nan = find_nan(task.x())) return std::move(*nan);
  // Each member keeps its tree, detectors and column subset, and a weight per row of a block.
  TORVO_TRY(check_setting_storage("n_trees", n_trees, n_trees,
                                  sizeof(ForestMember) + kTrainBlockRows * sizeof(std::uint64_t)));
  const Matrix& x = task.x();
  const auto& y = task.y();
  const std::size_t n = x.rows(), p = x.cols();
  const std::uint64_t k = task.n_classes();
  const double limit = std::exp(-lambda_);
  const MemberSettings settings{split_confidence, grace_period, max_depth,
                                std::make_shared<const AdwinBounds>(delta_warning),
                                std::make_shared<const AdwinBounds>(delta_drift)};
  // The members and their column subsets, drawn on the first row (tasks always have rows).
  std::vector<ForestMember> members;
  members.reserve(n_trees);
  const std::size_t subset_size =
      std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(p)))), 1, p);
  for (std::uint64_t t = 0; t < n_trees; ++t) {
    std::vector<std::uint64_t> columns(p);
    std::iota(columns.begin(), columns.end(), std::uint64_t{0});
    if (p >= 2) rng_.permute(columns);
    columns.resize(subset_size);
    HoeffdingTree tree = fresh_tree(settings, columns);
    members.push_back(ForestMember{std::move(tree), Adwin(settings.warning_bounds), Adwin(settings.drift_bounds),
                                   std::nullopt, std::move(columns)});
  }
  // The generator's draws depend on no data: the weights of a block of rows are drawn serially in
  // row-then-member order, then each member walks the block on its own, so the trees are the same on
  // any thread count.
  const std::size_t t_count = members.size();
  std::vector<std::uint64_t> weights(kTrainBlockRows * t_count);
  for (std::size_t begin = 0; begin < n; begin += kTrainBlockRows) {
    const std::size_t rows = std::min(kTrainBlockRows, n - begin);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t t = 0; t < t_count; ++t) weights[r * t_count + t] = poisson_weight(rng_, limit);
    parallel_run(t_count, [&](std::size_t t) {
      for (std::size_t r = 0; r < rows; ++r)
        member_step(members[t], settings, x.row(begin + r), y[begin + r], k, weights[r * t_count + t]);
    }, Grain::Fine);
  }
  auto model = std::make_unique<TrainedAdaptiveRandomForest>();
  model->trees.reserve(t_count);
  for (ForestMember& m : members) model->trees.push_back(std::move(m.tree));
  model->n_features = p;
  model->n_classes = k;
  return TrainedModelPtr(std::move(model));
}

Result<Prediction> TrainedAdaptiveRandomForest::predict(const Matrix& x) const {
  if (x.cols() != n_features) return TorvoError::dimension_mismatch(n_features, x.cols());
  TORVO_TRY(check());
  const std::size_t n = x.rows(), k = static_cast<std::size_t>(std::max<std::uint64_t>(n_classes, 1));
  const bool any_root = std::any_of(trees.begin(), trees.end(), [](const HoeffdingTree& t) { return t.tree.has_root(); });
  ClassificationPrediction out;
  out.predicted.assign(n, 0);
  Matrix probabilities(n, k, 1.0 / static_cast<double>(k));
  if (any_root) {
    const std::size_t blocks = (n + kPredictBlockRows - 1) / kPredictBlockRows;
    parallel_run(blocks, [&](std::size_t b) {
      std::vector<std::uint64_t> votes(k);
      const std::size_t end = std::min(n, (b + 1) * kPredictBlockRows);
      for (std::size_t i = b * kPredictBlockRows; i < end; ++i) {
        const double* row = x.data() + i * x.cols();
        std::fill(votes.begin(), votes.end(), 0);
        std::uint64_t total = 0;
        for (const HoeffdingTree& t : trees) {
          if (!t.tree.has_root()) continue;
          const std::size_t c = t.tree.predict_label(row);
          if (c < k) {
            ++votes[c];
            ++total;
          }
        }
        std::size_t best = 0;
        for (std::size_t c = 0; c < k; ++c) {
          if (total > 0) probabilities(i, c) = static_cast<double>(votes[c]) / static_cast<double>(total);
          if (votes[c] >= votes[best]) best = c;
        }
        out.predicted[i] = best;
      }
    });
  }
  out.probabilities = std::move(probabilities);
  return Prediction(std::move(out));
}

std::unique_ptr<SerializableModel> TrainedAdaptiveRandomForest::to_serializable() const {
  return std::make_unique<TrainedAdaptiveRandomForest>(*this);
}

}  // namespace torvo
