/*
 * Applies a trained CatBoost model to a matrix. Categorical cells are first replaced by each
 * output's stored target statistics. Rows are then scored in parallel blocks by adding each tree's
 * leaf value to running scores, which become a regression value, two-class probabilities or
 * softmax probabilities. predict encodes once per output, then uses byte-code walks when there are
 * at least 64 rows and every output's trees admit one, and a walk over double cells otherwise.
 * Both walks go through predict_blocks by way of the cells, load and add_leaves members. The file
 * also covers copying to a record and split-gain feature importance.
 */
#include "learner/catboost/catboost_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <utility>

#include "learner/catboost/oblivious_byte_walk.hpp"
#include "learner/catboost/oblivious_walk.hpp"
#include "learner/hist/boost_rows.hpp"
#include "platform/parallel.hpp"

namespace torvo {

void encode_in_place(Matrix& out, const OutputTable& table, double fallback) {
  const std::size_t n = out.rows();
  const std::size_t p = out.cols();
  double* data = out.data();
  for (const auto& [column, values] : table) {
    // For each in-range table column, a NaN cell is left as it is. Every other cell is looked up
    // by its category key: a hit takes the stored statistic and a miss takes fallback.
    if (column >= p) continue;  // the record check refuses such a table before it gets here
    for (std::size_t r = 0; r < n; ++r) {
      double& v = data[r * p + column];
      if (std::isnan(v)) continue;
      const double* hit = values.find(category_key(v));
      v = hit != nullptr ? *hit : fallback;
    }
  }
}

Matrix encode_with_table(const Matrix& x, const OutputTable& table, double fallback) {
  Matrix out = x;
  encode_in_place(out, table, fallback);
  return out;
}

const Matrix& TrainedCatBoost::encoded(const Matrix& x, std::size_t k, Matrix& scratch) const {
  // An output with no table reads x directly, with no copy.
  if (k >= cat_encodings.size() || cat_encodings[k].empty()) return x;
  scratch = x;
  // A missing prior makes unseen categories encode as 0.0.
  encode_in_place(scratch, cat_encodings[k], k < prior.size() ? prior[k] : 0.0);
  return scratch;
}

Matrix TrainedCatBoost::encode_for_output(const Matrix& x, std::size_t k) const {
  Matrix scratch;
  const Matrix& m = encoded(x, k, scratch);
  // When nothing was encoded this returns a copy of x; otherwise it moves the scratch matrix out.
  return &m == &x ? x : std::move(scratch);
}

namespace {

constexpr std::size_t kBlock = ObliviousWalk::kRows;
static_assert(ObliviousByteWalk::kRows == kBlock);
// The byte walks' setup (a sort of the model's thresholds) pays from about this many rows; fewer take
// the double walk.
constexpr std::size_t kByteWalkRows = 64;

// A row block as the byte walks read it, one walk per output over its own trees: the cells' codes,
// one border search each.
struct ByteBlocks {
  const std::vector<ObliviousByteWalk>& walks;
  std::size_t p;
  using Cell = std::uint8_t;
  std::size_t cells() const {
    std::size_t most = 0;
    // The buffer is sized for the widest output's code columns, so one buffer serves every output
    // in a block.
    for (const ObliviousByteWalk& w : walks) most = std::max(most, w.code_columns());
    return most * kBlock;
  }
  void load(std::size_t k, const double* x, std::size_t lo, std::size_t count, Cell* cells) const {
    walks[k].quantize(x, p, lo, count, cells);
  }
  void add_leaves(std::size_t k, std::size_t round, const Cell* cells, std::size_t count, double* scores,
                  std::size_t stride) const {
    walks[k].add_leaves(round, cells, count, scores, stride);
  }
};

// The same over the cells themselves, for models whose thresholds do not fit byte codes.
struct DoubleBlocks {
  const ObliviousWalk& walk;
  std::size_t p;
  std::size_t outputs;
  double lr;
  using Cell = double;
  std::size_t cells() const { return p * kBlock; }
  // The output index is unused here. A single walk holds every output's trees, and add_leaves
  // addresses them as round * outputs + k.
  void load(std::size_t, const double* x, std::size_t lo, std::size_t count, Cell* cells) const {
    ObliviousWalk::load_columns(x, p, lo, count, cells);
  }
  void add_leaves(std::size_t k, std::size_t round, const Cell* cells, std::size_t count, double* scores,
                  std::size_t stride) const {
    std::array<double, kBlock> leaves;
    walk.leaf_values(round * outputs + k, cells, count, leaves.data());
    // This walk scales each leaf by lr itself, while the byte walk receives the learning rate when
    // it is built.
    for (std::size_t r = 0; r < count; ++r) scores[r * stride] = scores[r * stride] + leaves[r] * lr;
  }
};

// Scores every row from `bases` (per output, the encoded row-major matrix its trees read), in
// parallel row blocks; within a block each output adds its trees in round order.
template <class Blocks>
Prediction predict_blocks(const TrainedCatBoost& m, const std::vector<const double*>& bases, std::size_t n,
                          std::size_t p, const Blocks& blocks) {
  const std::size_t n_blocks = (n + kBlock - 1) / kBlock;
  if (m.mode.variant != CBMode::Variant::MultiClassif) {
    const double* base = bases[0];
    // Scores start at initial[0], or at 0 when the model has no initial scores.
    std::vector<double> scores(n, m.initial.empty() ? 0.0 : m.initial[0]);
    const bool binary = m.mode.variant != CBMode::Variant::Regression;
    ClassificationPrediction out;
    Matrix probs = binary ? Matrix::uninitialized(n, 2) : Matrix();
    if (binary) out.predicted.resize(n);
    parallel_run(
        n_blocks,
        [&](std::size_t b) {
          const std::size_t lo = b * kBlock;
          const std::size_t hi = std::min(n, lo + kBlock);
          std::vector<typename Blocks::Cell> cells(blocks.cells());
          blocks.load(0, base, lo, hi - lo, cells.data());
          NextBlockPrefetch next(base, n, p, kBlock, m.trees.size());
          next.start(hi);
          for (std::size_t t = 0; t < m.trees.size(); ++t) {
            blocks.add_leaves(0, t, cells.data(), hi - lo, scores.data() + lo, 1);
            next.step();
          }
          if (!binary) return;
          for (std::size_t r = lo; r < hi; ++r) {
            // pr is the probability of class 1, and the class is 1 from 0.5 up. A score of 0 gives
            // exactly 0.5 and predicts 1.
            const double pr = 1.0 / (std::exp(-scores[r]) + 1.0);
            probs(r, 0) = 1.0 - pr;
            probs(r, 1) = pr;
            out.predicted[r] = pr >= 0.5 ? 1 : 0;
          }
        },
        Grain::Fine);
    if (!binary) return Prediction(RegressionPrediction{std::move(scores), std::nullopt});
    out.probabilities = std::move(probs);
    return Prediction(std::move(out));
  }
  const std::size_t k_count = static_cast<std::size_t>(m.mode.n_classes);
  // Trees are stored k per round, round by round. For example, 30 trees over 3 classes gives 10
  // rounds.
  const std::size_t rounds = k_count == 0 ? 0 : m.trees.size() / k_count;
  Matrix probs(n, k_count);
  ClassificationPrediction out;
  out.predicted.resize(n);
  parallel_run(
      n_blocks,
      [&](std::size_t b) {
        const std::size_t lo = b * kBlock;
        const std::size_t hi = std::min(n, lo + kBlock);
        // Scores are local to the block, row-major, with (hi - lo) rows of k_count values each.
        std::vector<double> scores((hi - lo) * k_count);
        for (std::size_t r = lo; r < hi; ++r)
          std::copy(m.initial.begin(), m.initial.begin() + static_cast<std::ptrdiff_t>(k_count),
                    scores.begin() + static_cast<std::ptrdiff_t>((r - lo) * k_count));
        // Output by output (each score still adds its own trees in round order), its encoded rows
        // loaded once.
        std::vector<typename Blocks::Cell> cells(blocks.cells());
        for (std::size_t k = 0; k < k_count; ++k) {
          blocks.load(k, bases[k], lo, hi - lo, cells.data());
          for (std::size_t round = 0; round < rounds; ++round)
            blocks.add_leaves(k, round, cells.data(), hi - lo, scores.data() + k, k_count);
        }
        for (std::size_t r = lo; r < hi; ++r) {
          // softmax_row fills the row's probabilities and returns the predicted class.
          out.predicted[r] =
              softmax_row(std::span<const double>(scores.data() + (r - lo) * k_count, k_count), probs.row_mut(r));
        }
      },
      Grain::Fine);
  out.probabilities = std::move(probs);
  return Prediction(std::move(out));
}

}  // namespace

Result<Prediction> TrainedCatBoost::predict(const Matrix& x) const {
  // The input must have exactly one column per stored feature name.
  if (x.cols() != feature_names.size()) return TorvoError::dimension_mismatch(feature_names.size(), x.cols());
  const std::size_t k_count = mode.variant == CBMode::Variant::MultiClassif ? static_cast<std::size_t>(mode.n_classes)
                                                                             : 1;
  // Each output's encoding once, before any row is scored; outputs without tables read x itself.
  std::vector<Matrix> scratch(k_count);
  std::vector<const double*> bases(k_count);
  for (std::size_t k = 0; k < k_count; ++k) bases[k] = encoded(x, k, scratch[k]).data();
  const std::size_t n = x.rows();
  const std::size_t p = x.cols();
  // One byte walk per output: each output's trees split on its own encoding's thresholds.
  std::vector<ObliviousByteWalk> walks;
  // Byte walks are tried only from 64 rows. The first output whose build fails ends the loop,
  // which sends every output to the double walk.
  for (std::size_t k = 0; k < k_count && n >= kByteWalkRows; ++k) {
    std::optional<ObliviousByteWalk> walk = ObliviousByteWalk::build(trees, k, k_count, learning_rate);
    if (!walk) break;
    walks.push_back(std::move(*walk));
  }
  if (walks.size() == k_count && n >= kByteWalkRows) return predict_blocks(*this, bases, n, p, ByteBlocks{walks, p});
  return predict_blocks(*this, bases, n, p, DoubleBlocks{ObliviousWalk(trees), p, k_count, learning_rate});
}

std::unique_ptr<SerializableModel> TrainedCatBoost::to_serializable() const {
  return std::make_unique<TrainedCatBoost>(clone());
}

std::optional<FeatureImportanceList> TrainedCatBoost::feature_importance() const {
  const std::size_t n = feature_names.size();
  if (n == 0) return std::nullopt;
  std::vector<double> totals(n, 0.0);
  for (const ObliviousTree& t : trees)
    for (std::size_t i = 0; i < t.splits.size(); ++i) {
      const std::uint64_t f = t.splits[i].first;
      // Each split adds its gain, or 1.0 when the tree holds fewer gains than splits. Splits on
      // feature indexes past the name list are skipped.
      if (f < n) totals[f] += i < t.gains.size() ? t.gains[i] : 1.0;
    }
  double sum = 0.0;
  for (const double v : totals) sum += v;
  // All-zero totals return no list instead of dividing by zero.
  if (sum == 0.0) return std::nullopt;
  FeatureImportanceList out;
  out.reserve(n);
  // Dividing by the sum makes the importances add up to 1.
  for (std::size_t j = 0; j < n; ++j) out.emplace_back(feature_names[j], totals[j] / sum);
  return out;
}

}  // namespace torvo
