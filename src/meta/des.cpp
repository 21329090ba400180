/*
 * Trains the dynamic ensemble and predicts with it. Training shuffles the row indices with the
 * seed, holds the first dsel_size of them out as the DSEL, trains every base on the remaining rows
 * in parallel, then stores the DSEL rows, a neighbour search over them, their true labels and each
 * base's labels for them. Prediction asks voters which models are competent for each row, has each
 * model competent anywhere predict the whole batch once, and counts votes in blocks of rows.
 * predict_row_by_row gives the same votes from one-row predictions and is the fallback when a
 * batch fails or comes back the wrong length.
 */
#include "meta/des.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "learner/knn/neighbour_search.hpp"
#include "meta/last_argmax.hpp"
#include "meta/subset_task.hpp"
#include "platform/parallel.hpp"
#include "platform/random_stream.hpp"
#include "platform/saturating.hpp"

namespace torvo {

namespace {

// Rows voted on by one pool task.
constexpr std::size_t kVoteBlockRows = 256;

TorvoError non_classification() {
  return TorvoError::invalid_parameter("DynamicEnsemble base model returned a non-classification prediction");
}

// An error passes through unchanged, a prediction that is not a classification becomes the
// non_classification error, and otherwise the predicted labels are moved out.
Result<std::vector<std::uint64_t>> labels_of(Result<Prediction> p) {
  if (!p.ok()) return std::move(p).error();
  auto* c = std::get_if<ClassificationPrediction>(&p.value());
  if (c == nullptr) return non_classification();
  return std::move(c->predicted);
}

// One row's answer from its class votes: the most voted class (ties to the highest; 0 without
// classes) and the vote shares, uniform when there is no vote.
void finish_row(std::span<const std::uint64_t> votes, std::uint64_t& label, std::span<double> probabilities) {
  label = last_argmax(votes);
  std::uint64_t total = 0;
  for (std::uint64_t v : votes) total += v;
  // k is 0 only when votes is empty, and then the loop writes nothing, so 1.0 / k is never stored.
  // Example: votes {2, 0, 2} give label 2 (the tie goes to the higher class) and shares {0.5, 0,
  // 0.5}.
  const double k = static_cast<double>(votes.size());
  for (std::size_t c = 0; c < votes.size(); ++c)
    probabilities[c] = total == 0 ? 1.0 / k : static_cast<double>(votes[c]) / static_cast<double>(total);
}

}  // namespace

std::size_t dsel_size(std::size_t n, double fraction) {
  // Example: n = 10 with fraction 0.3 gives 3; fraction 0.01 rounds to 0 and becomes 1; fraction
  // 1.0 gives 10, capped at 9 so that the training side keeps a row. The n - 1 cap relies on n >=
  // 2, which train_classif checks first.
  const std::uint64_t rounded = saturating_u64(std::round(static_cast<double>(n) * fraction));
  if (rounded == 0) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(rounded, n - 1));
}

Result<TrainedModelPtr> DynamicEnsemble::train_classif(const ClassificationTask& task) const {
  if (auto refusal = reject_sample_weights("DynamicEnsemble", task)) return *refusal;
  const std::size_t n = task.n_rows();
  // Two rows are the fewest that leave both the DSEL and the training side non-empty.
  if (n < 2)
    return TorvoError::invalid_parameter(
        "DynamicEnsemble requires at least 2 samples to split into a training set and a held-out DSEL");
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  RandomStream rng = RandomStream::seeded(seed);
  rng.permute(order);
  const std::size_t m = dsel_size(n, dsel_fraction);
  const std::vector<std::size_t> dsel_rows(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(m));
  const std::vector<std::size_t> train_rows(order.begin() + static_cast<std::ptrdiff_t>(m), order.end());
  TORVO_TRY_ASSIGN(ClassificationTask train, subset_task(task, train_rows));

  // Bases train in parallel; the lowest failing base's error is the one the sequential walk meets.
  auto model = std::make_unique<TrainedDES>();
  TORVO_TRY_ASSIGN(model->models, parallel_map(bases.size(), [&](std::size_t b) -> Result<TrainedModelPtr> {
                     TORVO_TRY_ASSIGN(LearnerPtr learner, bases[b]());
                     return learner->train_classif(train);
                   }));
  // The DSEL rows come from the full task, not from train, so no base saw them while training.
  model->dsel = task.x().select_rows(dsel_rows);
  model->dsel_search = std::make_shared<const NeighbourSearch>(model->dsel);
  model->dsel_labels = gather_rows(task.y(), dsel_rows);
  // These labels are what voters compares with dsel_labels; a failing or non-classification
  // prediction fails training.
  TORVO_TRY_ASSIGN(model->dsel_predictions, parallel_map(model->models.size(), [&](std::size_t b) {
                     return labels_of(model->models[b]->predict(model->dsel));
                   }));
  model->n_classes = task.n_classes();
  // Capped at the DSEL size so the search is never asked for more neighbours than the DSEL has.
  model->k = std::min(k_neighbors, m);
  return TrainedModelPtr(std::move(model));
}

LearnerCapabilities DynamicEnsemble::properties() const {
  LearnerCapabilities caps;
  caps.supports_classification = true;
  caps.supports_proba = true;
  return caps;
}

std::vector<char> TrainedDES::voters(const Matrix& x) const {
  const std::size_t n_models = models.size();
  std::vector<char> out(x.rows() * n_models, 1);
  if (k == 0 || n_models == 0) return out;  // no neighbours: every model is competent
  std::unique_ptr<NeighbourSearch> local;
  // Model b is competent for query row i only when its DSEL label matches the true label at every
  // one of the row's neighbours; a neighbour index beyond the model's stored labels counts as
  // wrong.
  for_each_query(search_for(dsel_search, dsel, local), k, x, [&](std::size_t i, const std::vector<std::size_t>& neighbours) {
    char* row = out.data() + i * n_models;
    bool any = false;
    for (std::size_t b = 0; b < n_models; ++b) {
      const std::vector<std::uint64_t>& predicted = dsel_predictions[b];
      bool right = true;
      for (std::size_t j : neighbours)
        if (j >= predicted.size() || predicted[j] != dsel_labels[j]) {
          right = false;
          break;
        }
      row[b] = right;
      any = any || right;
    }
    // With no model right on all neighbours the row falls back to every model voting, so each row
    // has a voter whenever there are models.
    if (!any) std::fill(row, row + n_models, char{1});
  });
  return out;
}

Result<Prediction> TrainedDES::predict(const Matrix& x) const {
  if (x.cols() != dsel.cols()) return TorvoError::dimension_mismatch(dsel.cols(), x.cols());
  const std::size_t n = x.rows();
  const std::size_t n_models = models.size();
  const std::vector<char> votes_of = voters(x);
  std::vector<std::size_t> asked;
  // Collects, in model order, the models that vote on at least one row; a model no row needs is
  // never called. Example: with three models where only 0 and 2 vote anywhere, asked is {0, 2}.
  for (std::size_t b = 0; b < n_models; ++b)
    for (std::size_t i = 0; i < n; ++i)
      if (votes_of[i * n_models + b]) {
        asked.push_back(b);
        break;
      }
  auto batches = parallel_map(asked.size(), [&](std::size_t t) { return labels_of(models[asked[t]]->predict(x)); });
  // A failing batch (or one of the wrong length): the literal walk finds the error it meets first.
  if (!batches.ok()) return predict_row_by_row(x);
  // Entries stay null for models outside asked; the vote loop dereferences one only for a model
  // voting on that row, which is always in asked.
  std::vector<const std::vector<std::uint64_t>*> labels(n_models, nullptr);
  for (std::size_t t = 0; t < asked.size(); ++t) {
    // A batch of another length would be indexed out of range by the vote loop, so this case also
    // takes the row-by-row walk.
    if (batches.value()[t].size() != n) return predict_row_by_row(x);
    labels[asked[t]] = &batches.value()[t];
  }

  ClassificationPrediction out;
  out.predicted.resize(n);
  out.probabilities = Matrix::uninitialized(n, n_classes);
  // Each block writes only its own rows of predicted and probabilities and has its own votes
  // buffer, so blocks share no mutable state.
  parallel_run((n + kVoteBlockRows - 1) / kVoteBlockRows, [&](std::size_t block) {
    std::vector<std::uint64_t> votes(n_classes);
    for (std::size_t i = block * kVoteBlockRows; i < std::min(n, (block + 1) * kVoteBlockRows); ++i) {
      std::fill(votes.begin(), votes.end(), 0);
      for (std::size_t b = 0; b < n_models; ++b) {
        if (!votes_of[i * n_models + b]) continue;
        const std::uint64_t label = (*labels[b])[i];
        // A label outside the task's classes adds no vote; if every voter gives one, the total is
        // 0 and finish_row makes the shares uniform.
        if (label < n_classes) ++votes[label];
      }
      finish_row(votes, out.predicted[i], out.probabilities->row_mut(i));
    }
  });
  return Prediction(std::move(out));
}

Result<Prediction> TrainedDES::predict_row_by_row(const Matrix& x) const {
  if (x.cols() != dsel.cols()) return TorvoError::dimension_mismatch(dsel.cols(), x.cols());
  const std::size_t n = x.rows();
  const std::size_t n_models = models.size();
  const std::vector<char> votes_of = voters(x);
  ClassificationPrediction out;
  out.predicted.resize(n);
  out.probabilities = Matrix::uninitialized(n, n_classes);
  std::vector<std::uint64_t> votes(n_classes);
  // Rows in order and models in index order, so the error returned is the first one this walk
  // meets.
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = x.row(i);
    const Matrix one(1, x.cols(), MatrixValues(row.begin(), row.end()));
    std::fill(votes.begin(), votes.end(), 0);
    for (std::size_t b = 0; b < n_models; ++b) {
      if (!votes_of[i * n_models + b]) continue;
      TORVO_TRY_ASSIGN(std::vector<std::uint64_t> label, labels_of(models[b]->predict(one)));
      // An empty result or an out-of-range label adds no vote.
      if (!label.empty() && label[0] < n_classes) ++votes[label[0]];
    }
    finish_row(votes, out.predicted[i], out.probabilities->row_mut(i));
  }
  return Prediction(std::move(out));
}

}  // namespace torvo
