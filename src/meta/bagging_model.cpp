// Prediction and importances of a trained bagging ensemble.
#include <algorithm>
#include <cmath>
#include <utility>

#include "meta/bagging.hpp"
#include "meta/last_argmax.hpp"
#include "platform/parallel.hpp"

namespace torvo {

namespace {

// Rows predicted per pool task when the rows are split into blocks.
constexpr std::size_t kBlockRows = 2048;

// Sums of one classification ensemble's member predictions over the same rows.
struct ClassTotals {
  std::size_t k;
  Matrix probability_sums;
  std::vector<std::uint64_t> votes;  // row-major, rows x k
  bool all_probabilities = true;

  ClassTotals(std::size_t rows, std::size_t k) : k(k), probability_sums(rows, k), votes(rows * k, 0) {}

  // Entries beyond the class count, rows beyond the input and labels at or above k are ignored.
  void add(const Prediction& p) {
    const auto* c = std::get_if<ClassificationPrediction>(&p);
    if (c == nullptr) {
      all_probabilities = false;
      return;
    }
    const std::size_t rows = probability_sums.rows();
    const std::size_t label_rows = std::min(rows, c->predicted.size());
    for (std::size_t r = 0; r < label_rows; ++r)
      if (c->predicted[r] < k) ++votes[r * k + c->predicted[r]];
    if (!c->probabilities) all_probabilities = false;
    if (!all_probabilities) return;
    const Matrix& probs = *c->probabilities;
    const std::size_t width = std::min(k, probs.cols());
    const std::size_t prob_rows = std::min(rows, probs.rows());
    for (std::size_t r = 0; r < prob_rows; ++r) {
      std::span<double> sums = probability_sums.row_mut(r);
      std::span<const double> row = probs.row(r);
      for (std::size_t j = 0; j < width; ++j) sums[j] += row[j];
    }
  }

  ClassificationPrediction finish(std::size_t n_members) && {
    const std::size_t rows = probability_sums.rows();
    ClassificationPrediction out;
    out.predicted.resize(rows);
    if (!all_probabilities) {
      for (std::size_t r = 0; r < rows; ++r)
        out.predicted[r] = last_argmax(std::span<const std::uint64_t>(votes.data() + r * k, k));
      return out;
    }
    const double m = static_cast<double>(n_members);
    for (double& v : probability_sums.values_mut()) v /= m;
    for (std::size_t r = 0; r < rows; ++r) out.predicted[r] = last_argmax(probability_sums.row(r));
    out.probabilities = std::move(probability_sums);
    return out;
  }
};

// Rows [begin, end) of `x` as a matrix of their own.
Matrix row_block(const Matrix& x, std::size_t begin, std::size_t end) {
  const auto first = x.cells().begin() + static_cast<std::ptrdiff_t>(begin * x.cols());
  const auto last = x.cells().begin() + static_cast<std::ptrdiff_t>(end * x.cols());
  return Matrix(end - begin, x.cols(), MatrixValues(first, last));
}

bool has_probabilities(const Prediction& p) {
  const auto* c = std::get_if<ClassificationPrediction>(&p);
  return c != nullptr && c->probabilities.has_value();
}

// The block predictions in row order, as one prediction (all blocks are of one form).
Prediction concatenate(std::vector<Prediction> blocks, std::size_t rows, std::size_t cols) {
  if (!is_classification(blocks.front())) {
    RegressionPrediction out;
    out.predicted.reserve(rows);
    for (const Prediction& b : blocks) {
      const auto& values = std::get<RegressionPrediction>(b).predicted;
      out.predicted.insert(out.predicted.end(), values.begin(), values.end());
    }
    return out;
  }
  ClassificationPrediction out;
  out.predicted.reserve(rows);
  const bool probabilities = has_probabilities(blocks.front());
  if (probabilities) out.probabilities = Matrix::uninitialized(rows, cols);
  std::size_t at = 0;
  for (const Prediction& b : blocks) {
    const auto& c = std::get<ClassificationPrediction>(b);
    out.predicted.insert(out.predicted.end(), c.predicted.begin(), c.predicted.end());
    if (probabilities) {
      const auto& values = c.probabilities->values();
      std::copy(values.begin(), values.end(), out.probabilities->values_mut().begin() +
                                                  static_cast<std::ptrdiff_t>(at * cols));
    }
    at += c.predicted.size();
  }
  return out;
}

}  // namespace

Result<Prediction> TrainedBagging::predict_serial(const Matrix& x) const {
  const double m = static_cast<double>(members_.size());
  if (!n_classes_) {
    // The members' shares are summed too: near the float limit the sum of finite members can
    // overflow where their mean does not.
    std::vector<double> sums(x.rows(), 0.0), shares(x.rows(), 0.0);
    for (const auto& member : members_) {
      TORVO_TRY_ASSIGN(Prediction p, member->predict(x));
      if (const auto* r = std::get_if<RegressionPrediction>(&p)) {
        const std::size_t rows = std::min(sums.size(), r->predicted.size());
        for (std::size_t i = 0; i < rows; ++i) {
          sums[i] += r->predicted[i];
          shares[i] += r->predicted[i] / m;
        }
      }
    }
    for (std::size_t i = 0; i < sums.size(); ++i) sums[i] = std::isinf(sums[i]) ? shares[i] : sums[i] / m;
    return Prediction(RegressionPrediction{std::move(sums), std::nullopt});
  }
  ClassTotals totals(x.rows(), *n_classes_);
  for (const auto& member : members_) {
    TORVO_TRY_ASSIGN(Prediction p, member->predict(x));
    totals.add(p);
  }
  return Prediction(std::move(totals).finish(members_.size()));
}

// Blocks of rows are predicted in parallel; every row still sums its members in member order, so
// the result is the serial walk's on any thread count. A failing block, or blocks that disagree on
// the form of their answer, send the whole input through the serial walk, which then reports
// exactly the error (or answer) that walk meets.
Result<Prediction> TrainedBagging::predict(const Matrix& x) const {
  const std::size_t rows = x.rows();
  if (rows <= kBlockRows) return predict_serial(x);
  const std::size_t n_blocks = (rows + kBlockRows - 1) / kBlockRows;
  auto blocks = parallel_map(n_blocks, [&](std::size_t b) {
    const std::size_t begin = b * kBlockRows;
    return predict_serial(row_block(x, begin, std::min(rows, begin + kBlockRows)));
  });
  if (!blocks.ok()) return predict_serial(x);
  std::vector<Prediction>& parts = blocks.value();
  const bool probabilities = has_probabilities(parts.front());
  for (const Prediction& p : parts)
    if (has_probabilities(p) != probabilities) return predict_serial(x);
  return concatenate(std::move(parts), rows, n_classes_.value_or(0));
}

std::optional<FeatureImportanceList> TrainedBagging::feature_importance() const {
  std::vector<FeatureImportanceList> lists;
  for (const auto& member : members_)
    if (auto list = member->feature_importance()) lists.push_back(std::move(*list));
  if (lists.empty()) return std::nullopt;
  // Positions beyond the first list's length are ignored.
  const std::size_t m = lists.front().size();
  std::vector<double> sums(m, 0.0);
  const FeatureImportanceList* named = nullptr;
  for (const auto& list : lists) {
    if (named == nullptr && !list.empty()) named = &list;
    const std::size_t width = std::min(m, list.size());
    for (std::size_t j = 0; j < width; ++j) sums[j] += list[j].second;
  }
  double total = 0.0;
  for (double s : sums) total += s;
  if (m == 0 || total == 0.0) return std::nullopt;
  const double count = static_cast<double>(lists.size());
  const std::size_t width = std::min(m, named->size());
  FeatureImportanceList out;
  out.reserve(width);
  for (std::size_t j = 0; j < width; ++j) out.emplace_back((*named)[j].first, sums[j] / count);
  return out;
}

}  // namespace torvo
