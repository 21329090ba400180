/*
 * Balances a classification task by growing every non-empty class to the largest class's size. All
 * random draws come from one seeded stream, serially and in class order, and only then are rows
 * written in parallel. For each class, draw_interpolations picks a base, a neighbour rank and a
 * factor per row, neighbours_of turns the ranks into member positions, and interpolate_row writes
 * the rows. A one-member class gets jittered copies of its row instead.
 */
#include "preprocess/smote.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/parallel.hpp"
#include "platform/random_stream.hpp"
#include "preprocess/neighbour_ranking.hpp"
#include "preprocess/oversampling.hpp"

namespace torvo {

namespace {

constexpr const char* kWeightedRefusal =
    "resampling a weighted task is not supported; the synthetic samples' weights are undefined \u2014 remove "
    "with_weights() before SMOTE";
constexpr const char* kNanRefusal =
    "resampling requires NaN-free features: SMOTE/ADASYN interpolate between k-nearest neighbours, and NaN "
    "corrupts both the distances and the synthetic samples -- impute missing values BEFORE resampling (note: a "
    "Pipeline's resampler stage runs before its transformers, so put the Imputer in its own earlier step)";

// Output rows written by one parallel task.
constexpr std::size_t kRowsPerTask = 2048;

// Draws base, rank and factor for one row at a time, so the stream order interleaves the three per
// row.
oversampling::ClassDraws draw_interpolations(RandomStream& stream, std::size_t n_c, std::size_t k_eff,
                                             std::size_t deficit) {
  oversampling::ClassDraws draws;
  draws.base.resize(deficit);
  draws.rank.resize(deficit);
  draws.factor.resize(deficit);
  // This caps ranks at the base's candidate count n_c - 1, as neighbours_of requires. For example,
  // n_c = 4 with k_eff 3 gives 3.
  const std::size_t ranks = std::min(k_eff, n_c - 1);
  for (std::size_t r = 0; r < deficit; ++r) {
    draws.base[r] = static_cast<std::size_t>(stream.index_in(0, n_c));
    draws.rank[r] = static_cast<std::size_t>(stream.index_in(0, ranks));
    draws.factor[r] = stream.double_in(0.0, 1.0);
  }
  return draws;
}

}  // namespace

Result<ClassificationTask> Smote::balance(const ClassificationTask& task) const {
  if (task.weights()) return TorvoError::invalid_parameter(kWeightedRefusal);
  const Matrix& x = task.x();
  if (oversampling::has_nan(x)) return TorvoError::invalid_parameter(kNanRefusal);
  if (oversampling::has_infinity(x)) return TorvoError::invalid_parameter(oversampling::kInfinityRefusal);

  const auto members = oversampling::class_members(task.y(), task.n_classes());
  const std::size_t largest = oversampling::largest_class(members);
  const std::size_t n = x.rows(), p = x.cols();
  std::size_t synthetic = 0;
  // Empty classes make no rows. With a largest class of 10 and classes of 10, 4, 1 and 0 rows,
  // synthetic is 6 + 9 = 15.
  for (const auto& m : members)
    if (!m.empty()) synthetic += largest - m.size();

  // The original rows, then room for the synthetic ones: every class below writes each row it makes.
  MatrixValues values((n + synthetic) * p);
  // The input cells fill the first n rows, and the synthetic rows follow in class order.
  std::copy(x.cells().begin(), x.cells().end(), values.begin());
  std::vector<std::uint64_t> labels(task.y());
  labels.reserve(n + synthetic);

  RandomStream stream = RandomStream::seeded(seed_);
  std::size_t next_row = n;
  for (std::size_t c = 0; c < members.size(); ++c) {
    const std::vector<std::size_t>& mem = members[c];
    const std::size_t n_c = mem.size();
    if (n_c == 0 || n_c == largest) continue;
    const std::size_t deficit = largest - n_c;
    // Labels are appended in the same class order in which next_row advances, so row and label
    // stay aligned.
    labels.insert(labels.end(), deficit, c);
    // The base draw is discarded but still advances the stream, ahead of the jitter draws of each
    // row.
    if (n_c == 1) {
      for (std::size_t r = 0; r < deficit; ++r, ++next_row) {
        (void)stream.index_in(0, 1);
        oversampling::jitter_row(stream, x.row(mem[0]), values.data() + next_row * p);
      }
      continue;
    }
    // At least 1 even when k_neighbors_ is 0. For n_c = 3 and k_neighbors_ = 5 it is min(2, 5) =
    // 2.
    const std::size_t k_eff = std::max<std::size_t>(std::min(n_c - 1, k_neighbors_), 1);
    const oversampling::ClassDraws draws = draw_interpolations(stream, n_c, k_eff, deficit);
    // Without a radius filter, every other member of the class is a candidate.
    const std::vector<std::size_t> neighbour = oversampling::neighbours_of(x, mem, draws);
    const std::size_t first = next_row;
    // Each task writes only the rows first + r of its own block and reads shared inputs, so the
    // result does not depend on the thread count.
    parallel_run((deficit + kRowsPerTask - 1) / kRowsPerTask, [&](std::size_t task_index) {
      const std::size_t end = std::min(deficit, (task_index + 1) * kRowsPerTask);
      for (std::size_t r = task_index * kRowsPerTask; r < end; ++r) {
        oversampling::interpolate_row(x.row(mem[draws.base[r]]), x.row(mem[neighbour[r]]), draws.factor[r],
                                      values.data() + (first + r) * p);
      }
    }, Grain::Fine);
    // Advances by the class's full deficit, since every drawn row is written.
    next_row += deficit;
  }
  return oversampling::rebuild_task(task, Matrix(n + synthetic, p, std::move(values)), std::move(labels));
}

}  // namespace torvo
