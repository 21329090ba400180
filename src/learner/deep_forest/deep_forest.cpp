/*
 * Trains and applies a cascade of forests for classification. train_classif checks the settings
 * and size bounds first. Then, layer by layer, it runs every fold fit and every whole-row fit of
 * the layer's forests as one parallel batch. The fold fits fill out-of-fold probabilities, which
 * LayerStopRule scores, and these probabilities are appended to the original columns to make the
 * next layer's input. The whole-row fits become the layer's models. Prediction replays the kept
 * layers with the same cascade helpers and averages the last layer's probabilities.
 */
#include "learner/deep_forest/deep_forest.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "learner/nan_guard.hpp"
#include "learner/setting_limits.hpp"
#include "learner/tree/extra_trees.hpp"
#include "learner/tree/node.hpp"
#include "learner/tree/random_forest.hpp"
#include "platform/parallel.hpp"
#include "resample/resample.hpp"

namespace torvo {

namespace {

// Forest j of layer `layer`: a random forest when j is even, extra trees when odd, each seeded apart.
std::unique_ptr<Learner> layer_forest(const DeepForest& cfg, std::uint64_t layer, std::uint64_t j) {
  // `settings` points into whichever concrete forest is built, so the shared fields below are set
  // once for both kinds.
  std::unique_ptr<Learner> learner;
  ForestSettings* settings = nullptr;
  if (j % 2 == 0) {
    auto rf = std::make_unique<RandomForest>();
    settings = rf.get();
    learner = std::move(rf);
  } else {
    auto et = std::make_unique<ExtraTrees>();
    settings = et.get();
    learner = std::move(et);
  }
  settings->max_depth = cfg.max_depth;
  settings->max_features = MaxFeatures::default_rule();
  settings->n_estimators = cfg.n_estimators_per_forest;
  settings->min_samples_split = 2;
  settings->min_samples_leaf = 1;
  // With seed 42, layer 0 and forest 3, the seed is 42 + 1000 + 3 = 1045. Every fit of one forest
  // in one layer uses the same seed.
  settings->seed = cfg.seed + 1000 * (layer + 1) + j;  // wrapping
  return learner;
}

Result<ClassificationTask> make_task(std::string id, Matrix x, std::vector<std::uint64_t> y,
                                     const std::vector<std::string>& class_names) {
  TORVO_TRY_ASSIGN(auto task, ClassificationTask::create(std::move(id), std::move(x), std::move(y)));
  return with_class_names(std::move(task), class_names);
}

std::vector<std::uint64_t> select_labels(std::span<const std::uint64_t> y, std::span<const std::size_t> rows) {
  std::vector<std::uint64_t> out;
  out.reserve(rows.size());
  for (std::size_t r : rows) out.push_back(y[r]);
  return out;
}

// `>=` sends ties to the higher column, so {0.4, 0.4, 0.2} gives 1. A row with one or no columns
// gives 0.
std::uint64_t argmax_high(std::span<const double> row) {
  std::uint64_t best = 0;
  for (std::size_t c = 1; c < row.size(); ++c)
    if (row[c] >= row[best]) best = c;
  return best;
}

Status refuse_zero(std::string_view name, std::uint64_t value) {
  if (value >= 1) return ok_status();
  return TorvoError::invalid_parameter(std::string(name) + " must be at least 1, got 0");
}

// Every forest's probabilities for x, in forest order (forests predict side by side).
Result<std::vector<Matrix>> layer_probabilities(const CascadeLayer& layer, const Matrix& x, std::size_t k) {
  // Each forest's prediction is an independent task, and results come back in forest order.
  return parallel_map(layer.size(), [&](std::size_t j) { return cascade::probabilities_array(*layer[j], x, k); });
}

}  // namespace

namespace cascade {

Result<Matrix> probabilities_array(const TrainedModel& model, const Matrix& x, std::size_t n_classes) {
  TORVO_TRY_ASSIGN(auto prediction, model.predict(x));
  Matrix out(x.rows(), n_classes);
  const auto* classif = std::get_if<ClassificationPrediction>(&prediction);
  // Any other prediction kind, or one without probabilities, leaves the zero matrix.
  if (classif == nullptr || !classif->probabilities) return out;
  const Matrix& p = *classif->probabilities;
  // Extra model columns are dropped and missing ones stay zero, so every array has exactly
  // n_classes columns.
  const std::size_t width = std::min(p.cols(), n_classes);
  for (std::size_t i = 0; i < std::min(p.rows(), x.rows()); ++i)
    std::copy_n(p.row(i).begin(), width, out.row_mut(i).begin());
  return out;
}

Matrix average_arrays(std::span<const Matrix> arrays) {
  // Uses front(), so the list must not be empty. Summing in list order before one division gives
  // the same bits for any thread count upstream.
  Matrix out = arrays.front();
  for (std::size_t a = 1; a < arrays.size(); ++a) {
    const auto& add = arrays[a].values();
    auto& sum = out.values_mut();
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += add[i];
  }
  const double count = static_cast<double>(arrays.size());
  for (double& v : out.values_mut()) v /= count;
  return out;
}

double accuracy_from_probs(const Matrix& probs, std::span<const std::uint64_t> labels) {
  std::size_t correct = 0;
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (argmax_high(probs.row(i)) == labels[i]) ++correct;
  // The max keeps an empty label list from dividing by zero; it gives 0.
  return static_cast<double>(correct) / static_cast<double>(std::max<std::size_t>(labels.size(), 1));
}

Matrix concat_features(const Matrix& x, std::span<const Matrix> arrays) {
  std::size_t width = x.cols();
  for (const Matrix& a : arrays) width += a.cols();
  Matrix out(x.rows(), width);
  for (std::size_t i = 0; i < x.rows(); ++i) {
    auto dst = out.row_mut(i).begin();
    dst = std::copy(x.row(i).begin(), x.row(i).end(), dst);
    for (const Matrix& a : arrays) dst = std::copy(a.row(i).begin(), a.row(i).end(), dst);
  }
  return out;
}

}  // namespace cascade

bool LayerStopRule::add(double accuracy) {
  ++trained_;
  // With patience 2, accuracies 0.80, 0.80, 0.80 go as follows. The first is a gain, so
  // best_count_ becomes 1. At the second, 0 + 1 >= 2 is false, so the counter rises to 1 and
  // training goes on. At the third, 1 + 1 >= 2 stops it, and kept() is 1. With patience 0, the
  // test 0 + 1 >= 0 stops at the first non-gain, the same as patience 1.
  if (accuracy > best_ + 1e-6) {
    best_ = accuracy;
    best_count_ = trained_;
    rounds_without_gain_ = 0;
    return true;
  }
  if (rounds_without_gain_ + 1 >= patience_) return false;
  ++rounds_without_gain_;
  return true;
}

LearnerCapabilities DeepForest::properties() const { return *capabilities_for("deep_forest"); }

Result<TrainedModelPtr> DeepForest::train_classif(const ClassificationTask& task) const {
  // Each setting and the input are checked here, before any sizes are computed from them.
  if (auto refused = reject_sample_weights("DeepForest", task)) return *refused;
  TORVO_TRY(refuse_zero("n_forests_per_type", n_forests_per_type));
  TORVO_TRY(refuse_zero("max_layers", max_layers));
  if (auto nan = find_nan(task.x())) return *nan;

  const Matrix& x = task.x();
  const std::vector<std::uint64_t>& y = task.y();
  const std::vector<std::string>& class_names = task.class_names();
  const std::size_t n = x.rows();
  const std::size_t k = task.n_classes();
  // A layer holds 2 * n_forests_per_type forests, each with n_estimators_per_forest trees, its
  // out-of-fold probabilities (n x k) and one fit per fold and one on all rows: every count is checked
  // before anything trains.
  TORVO_TRY_ASSIGN(const std::uint64_t n_forests,
                   setting_product("n_forests_per_type", n_forests_per_type, 2, n_forests_per_type));
  // Folds are bounded by the row count, plus one whole-row fit, giving the per-forest count of fit
  // results held at once.
  const std::uint64_t fits_per_forest = std::min<std::uint64_t>(cv_folds, n) + 1;
  const std::uint64_t forest_bytes =
      sizeof(Matrix) + n * k * sizeof(double) + fits_per_forest * sizeof(Result<TrainedModelPtr>);
  // Each product is checked against address space and then against storage. The caller's setting
  // is named in the error.
  TORVO_TRY(check_setting_address_space("n_forests_per_type", n_forests_per_type, n_forests, forest_bytes));
  TORVO_TRY_ASSIGN(const std::uint64_t n_trees, setting_product("n_estimators_per_forest", n_estimators_per_forest,
                                                                n_forests, n_estimators_per_forest));
  TORVO_TRY(check_setting_address_space("n_estimators_per_forest", n_estimators_per_forest, n_trees, sizeof(Tree)));
  TORVO_TRY(check_setting_storage("n_forests_per_type", n_forests_per_type, n_forests, forest_bytes));
  TORVO_TRY(check_setting_storage("n_estimators_per_forest", n_estimators_per_forest, n_trees, sizeof(Tree)));

  std::vector<CascadeLayer> layers;
  LayerStopRule stop(early_stopping_rounds);
  std::optional<Matrix> augmented;  // the current input from layer 1 on
  for (std::uint64_t layer = 0; layer < max_layers; ++layer) {
    const Matrix& input = augmented ? *augmented : x;
    // The fold seed moves with the layer, so each layer splits the rows differently.
    TORVO_TRY_ASSIGN(auto folds, CrossValidation(cv_folds, seed + layer).splits(n));
    const std::size_t n_folds = folds.size();

    // Every fit of the layer is known before any starts (rows and seeds are fixed), so they run side by
    // side: task j * (folds + 1) + f trains forest j on fold f and writes its out-of-fold rows, the last
    // task of each forest trains its layer model. The lowest failing task is the one a serial run meets first.
    std::vector<Matrix> out_of_fold(n_forests, Matrix(n, k));
    // With 4 forests and 3 folds there are 16 tasks. Task 7 has j = 1 and f = 3 == n_folds, so it
    // is forest 1's whole-row fit.
    auto fits = parallel_map(n_forests * (n_folds + 1), [&](std::size_t t) -> Result<TrainedModelPtr> {
      const std::size_t j = t / (n_folds + 1);
      const std::size_t f = t % (n_folds + 1);
      const auto forest = layer_forest(*this, layer, j);
      if (f == n_folds) {
        TORVO_TRY_ASSIGN(auto whole, make_task("deep_forest_layer", input, y, class_names));
        return forest->train_classif(whole);
      }
      const Split& split = folds[f];
      TORVO_TRY_ASSIGN(auto fold_task, make_task("deep_forest_fold", input.select_rows(split.train),
                                                 select_labels(y, split.train), class_names));
      TORVO_TRY_ASSIGN(auto fold_model, forest->train_classif(fold_task));
      TORVO_TRY_ASSIGN(auto probs, cascade::probabilities_array(*fold_model, input.select_rows(split.test), k));
      Matrix& oof = out_of_fold[j];  // each fold writes only its own test rows
      for (std::size_t t_row = 0; t_row < split.test.size(); ++t_row)
        std::copy(probs.row(t_row).begin(), probs.row(t_row).end(), oof.row_mut(split.test[t_row]).begin());
      // Fold tasks return an empty model; only their out-of-fold rows are used.
      return TrainedModelPtr{};
    });
    if (!fits.ok()) return std::move(fits).error();

    CascadeLayer forests;
    forests.reserve(n_forests);
    // Index j * (n_folds + 1) + n_folds picks forest j's whole-row fit.
    for (std::size_t j = 0; j < n_forests; ++j) forests.push_back(std::move(fits.value()[j * (n_folds + 1) + n_folds]));
    layers.push_back(std::move(forests));

    // The layer is scored on out-of-fold probabilities, never on rows its models trained on.
    const double accuracy = cascade::accuracy_from_probs(cascade::average_arrays(out_of_fold), y);
    if (!stop.add(accuracy)) break;
    // The next input is the original x plus the out-of-fold probabilities, not earlier augmented
    // columns. The last layer skips building it.
    if (layer + 1 < max_layers) augmented = cascade::concat_features(x, out_of_fold);
  }
  // Layers trained after the last gain are discarded here.
  layers.resize(stop.kept());
  return TrainedModelPtr(std::make_unique<TrainedDeepForest>(std::move(layers), k, x.cols()));
}

Result<Prediction> TrainedDeepForest::predict(const Matrix& x) const {
  // Only the original column count is checked; augmented columns are rebuilt internally.
  if (x.cols() != n_features_) return TorvoError::dimension_mismatch(n_features_, x.cols());
  std::optional<Matrix> augmented;
  std::vector<Matrix> probs;
  for (std::size_t l = 0; l < layers_.size(); ++l) {
    // `probs` is overwritten each layer, so after the loop it holds the last layer's arrays.
    TORVO_TRY_ASSIGN(probs, layer_probabilities(layers_[l], augmented ? *augmented : x, n_classes_));
    // This mirrors training: x plus this layer's probabilities feeds the next layer.
    if (l + 1 < layers_.size()) augmented = cascade::concat_features(x, probs);
  }
  Matrix mean = cascade::average_arrays(probs);
  ClassificationPrediction out;
  out.predicted.reserve(mean.rows());
  // With no classes the rows are empty, so 0 is predicted instead of calling argmax_high.
  for (std::size_t i = 0; i < mean.rows(); ++i) out.predicted.push_back(n_classes_ == 0 ? 0 : argmax_high(mean.row(i)));
  out.probabilities = std::move(mean);
  return Prediction(std::move(out));
}

}  // namespace torvo
