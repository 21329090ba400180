// The column filters (variance, correlation, ANOVA F, information gain, mutual information), the
// class coding and the filter table. Each statistic is accumulated for all columns in one pass over
// the rows of the row-major matrix; every column's sum still runs in row order.
#include "preprocess/filter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "platform/number_text.hpp"
#include "platform/parallel.hpp"
#include "platform/saturating.hpp"
#include "preprocess/mutual_info.hpp"

namespace torvo {

namespace {

// Columns go to parallel tasks in blocks; each task walks every row for its block, so each column's
// sums still run in row order (the same values on any thread count), and a row's block is read as
// one contiguous piece.
constexpr std::size_t kColumnBlock = 16;

// Splits m columns into ceil(m / 16) blocks, and each task gets the half-open range [lo, hi) of
// one block. For m = 40 the blocks are [0, 16), [16, 32) and [32, 40). Each task writes only its
// own columns of a shared output vector.
template <class Body>
void over_column_blocks(std::size_t m, const Body& body) {
  parallel_run((m + kColumnBlock - 1) / kColumnBlock, [&](std::size_t block) {
    const std::size_t lo = block * kColumnBlock;
    body(lo, std::min(m, lo + kColumnBlock));
  }, Grain::Fine);
}

// Sums of each column over the rows, in row order, divided by n.
std::vector<double> column_means(const Matrix& x) {
  const std::size_t n = x.rows(), m = x.cols();
  std::vector<double> means(m, 0.0);
  const double* v = x.data();
  over_column_blocks(m, [&](std::size_t lo, std::size_t hi) {
    // One accumulator per column of the block. It can sit on the stack because width never exceeds
    // kColumnBlock.
    double acc[kColumnBlock] = {};
    const std::size_t width = hi - lo;
    for (std::size_t r = 0; r < n; ++r) {
      // The matrix is row-major, so element (r, c) sits at r * m + c and this points at the
      // block's first column in row r.
      const double* row = v + r * m + lo;
      for (std::size_t f = 0; f < width; ++f) acc[f] += row[f];
    }
    for (std::size_t f = 0; f < width; ++f) means[lo + f] = acc[f] / static_cast<double>(n);
  });
  return means;
}

// (1/n) sum of (x - mean)^2 per column.
std::vector<double> column_variances(const Matrix& x, const std::vector<double>& means) {
  const std::size_t n = x.rows(), m = x.cols();
  std::vector<double> variances(m, 0.0);
  const double* v = x.data();
  over_column_blocks(m, [&](std::size_t lo, std::size_t hi) {
    double acc[kColumnBlock] = {};
    const std::size_t width = hi - lo;
    const double* mean = means.data() + lo;
    for (std::size_t r = 0; r < n; ++r) {
      const double* row = v + r * m + lo;
      for (std::size_t f = 0; f < width; ++f) {
        const double d = row[f] - mean[f];
        acc[f] += d * d;
      }
    }
    for (std::size_t f = 0; f < width; ++f) variances[lo + f] = acc[f] / static_cast<double>(n);
  });
  return variances;
}

// Truncation toward zero into a signed 64-bit key, saturating; NaN keys as 0.
std::int64_t class_key(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace

// Each new key gets the number of keys seen before it. An emplace on a key already present inserts
// nothing and returns the stored code. For y = [2, 2, 5, 2.7] the keys are 2, 2, 5, 2, which gives
// codes 0, 0, 1, 0 and two classes.
ClassCodes encode_classes(std::span<const double> y) {
  ClassCodes out;
  out.codes.resize(y.size());
  std::map<std::int64_t, std::size_t> seen;
  std::int64_t last_key = 0;
  std::size_t last_code = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const std::int64_t key = class_key(y[i]);
    // Targets usually repeat a label many times in a row; the map is consulted only on a change.
    if (i == 0 || key != last_key) {
      auto [it, inserted] = seen.emplace(key, seen.size());
      last_key = key;
      last_code = it->second;
    }
    out.codes[i] = last_code;
  }
  out.n_classes = seen.size();
  return out;
}

// Only finite, non-negative whole values pass. NaN and infinities fail isfinite, 2.5 fails the
// trunc test, and -0.0 passes because it compares equal to 0.
std::optional<TorvoError> check_class_target(std::span<const double> y) {
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double v = y[i];
    if (std::isfinite(v) && v >= 0.0 && std::trunc(v) == v) continue;
    return TorvoError::invalid_parameter(
        "this filter scores features against a discrete class target, but target[" + std::to_string(i) +
        "] = " + number_text(v) +
        " is not a non-negative integer class label; for a continuous target use the correlation, mutual_info, or "
        "relief filter instead");
  }
  return std::nullopt;
}

std::vector<double> VarianceFilter::score(const Matrix& x, std::span<const double>) const {
  return column_variances(x, column_means(x));
}

// The covariance and both standard deviations all divide by n, so n cancels and the ratio is
// Pearson's r. Its absolute value is kept, so a strong negative relation ranks as high as a
// positive one.
std::vector<double> CorrelationFilter::score(const Matrix& x, std::span<const double> y) const {
  const std::size_t n = x.rows(), m = x.cols();
  const double nd = static_cast<double>(n);
  double sum_y = 0.0;
  for (double v : y) sum_y += v;
  const double mean_y = sum_y / nd;
  double squares_y = 0.0;
  for (double v : y) squares_y += (v - mean_y) * (v - mean_y);
  const double sd_y = std::sqrt(squares_y / nd);
  std::vector<double> scores(m, 0.0);
  // A target with no spread leaves r undefined, so every column scores 0.
  if (sd_y < 1e-10) return scores;
  const std::vector<double> means = column_means(x);
  std::vector<double> squares(m, 0.0), products(m, 0.0);
  const double* v = x.data();
  // Rows past the end of y still add to the column's spread but not to the cross product.
  const std::size_t rows_with_target = std::min(n, y.size());
  over_column_blocks(m, [&](std::size_t lo, std::size_t hi) {
    double square_acc[kColumnBlock] = {}, product_acc[kColumnBlock] = {};
    const std::size_t width = hi - lo;
    const double* mean = means.data() + lo;
    for (std::size_t r = 0; r < n; ++r) {
      const double* row = v + r * m + lo;
      if (r < rows_with_target) {
        const double dy = y[r] - mean_y;
        for (std::size_t f = 0; f < width; ++f) {
          const double d = row[f] - mean[f];
          square_acc[f] += d * d;
          product_acc[f] += d * dy;
        }
      } else {
        for (std::size_t f = 0; f < width; ++f) {
          const double d = row[f] - mean[f];
          square_acc[f] += d * d;
        }
      }
    }
    for (std::size_t f = 0; f < width; ++f) {
      squares[lo + f] = square_acc[f];
      products[lo + f] = product_acc[f];
    }
  });
  for (std::size_t f = 0; f < m; ++f) {
    const double sd_f = std::sqrt(squares[f] / nd);
    if (sd_f < 1e-10) continue;
    const double cov = products[f] / nd;
    scores[f] = std::fabs(cov / (sd_f * sd_y));
  }
  return scores;
}

// F = (SSB / (k - 1)) / (SSW / (n - k)). SSB sums count * (class mean - overall mean)^2 over the
// classes, and SSW sums each row's squared deviation from its class mean. For n = 6, k = 2, SSB =
// 8 and SSW = 4, F = (8 / 1) / (4 / 4) = 8.
std::vector<double> AnovaFFilter::score(const Matrix& x, std::span<const double> y) const {
  const std::size_t n = x.rows(), m = x.cols();
  const ClassCodes classes = encode_classes(y);
  const std::size_t k = classes.n_classes;
  std::vector<double> scores(m, 0.0);
  // With one class or none there is nothing to separate, so every score is 0.
  if (k < 2) return scores;
  const std::size_t rows = std::min(n, classes.codes.size());
  // Per column: the mean and, per class, the class mean (class_means[c * m + f]), from one pass;
  // then the squared deviations from the class means. Per class the row count.
  std::vector<double> means(m, 0.0), counts(k, 0.0), class_means(k * m, 0.0), within(m, 0.0);
  for (std::size_t r = 0; r < rows; ++r) counts[classes.codes[r]] += 1.0;
  const double* v = x.data();
  over_column_blocks(m, [&](std::size_t lo, std::size_t hi) {
    const std::size_t width = hi - lo;
    // The per-class sums go on the heap because k has no bound. The layout is sums[class * width +
    // f].
    std::vector<double> sums(k * width, 0.0);
    double total[kColumnBlock] = {};
    // The overall mean uses all n rows, but the class sums use only the first `rows` rows, those
    // with a label.
    for (std::size_t r = 0; r < n; ++r) {
      const double* row = v + r * m + lo;
      for (std::size_t f = 0; f < width; ++f) total[f] += row[f];
      if (r >= rows) continue;
      double* sum = sums.data() + classes.codes[r] * width;
      for (std::size_t f = 0; f < width; ++f) sum[f] += row[f];
    }
    for (std::size_t f = 0; f < width; ++f) means[lo + f] = total[f] / static_cast<double>(n);
    // A block fills only its own columns of class_means, and its second pass reads only those.
    // That lets the second pass follow in the same task without waiting for other blocks.
    for (std::size_t c = 0; c < k; ++c)
      for (std::size_t f = 0; f < width; ++f) class_means[c * m + lo + f] = sums[c * width + f] / counts[c];
    double acc[kColumnBlock] = {};
    for (std::size_t r = 0; r < rows; ++r) {
      const double* row = v + r * m + lo;
      const double* mean_c = class_means.data() + classes.codes[r] * m + lo;
      for (std::size_t f = 0; f < width; ++f) {
        const double d = row[f] - mean_c[f];
        acc[f] += d * d;
      }
    }
    for (std::size_t f = 0; f < width; ++f) within[lo + f] = acc[f];
  });
  const double nd = static_cast<double>(n), kd = static_cast<double>(k);
  for (std::size_t f = 0; f < m; ++f) {
    double between = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      // A class with no rows in range adds nothing to SSB.
      if (counts[c] == 0.0) continue;
      const double d = class_means[c * m + f] - means[f];
      between += counts[c] * (d * d);
    }
    const double ssw = within[f];
    if (n == 0) {
      scores[f] = INFINITY;
    } else if (ssw < 1e-10) {
      // No spread within the classes: infinitely separating, unless there is no spread at all.
      scores[f] = between < 1e-10 ? 0.0 : INFINITY;
    } else if (n == k) {
      scores[f] = 0.0;
    } else {
      scores[f] = (between / (kd - 1.0)) / (ssw / (nd - kd));
    }
  }
  return scores;
}

// Gain = H(Y) - sum over non-empty bins b of (n_b / n) * H(Y | bin b), with Y the class codes and
// the column cut into ten equal-width bins. If every bin holds a single class, each H(Y | bin b)
// is 0 and the gain equals H(Y).
std::vector<double> InformationGainFilter::score(const Matrix& x, std::span<const double> y) const {
  const std::size_t n = x.rows(), m = x.cols();
  const ClassCodes classes = encode_classes(y);
  const std::size_t k = classes.n_classes;
  const double nd = static_cast<double>(n);
  std::vector<std::uint64_t> class_counts(k, 0);
  for (std::size_t c : classes.codes) ++class_counts[c];
  const double h_y = n == 0 ? 0.0 : mutual_info_detail::entropy_of_counts(class_counts, nd);
  const std::vector<std::uint8_t> codes = column_bin_codes(x);
  const std::size_t rows = std::min(n, classes.codes.size());
  std::vector<double> scores(m, 0.0);
  // One contingency table, indexed table[bin * k + class], is reused for every column and zeroed
  // before each one.
  std::vector<std::uint64_t> table(10 * k);
  for (std::size_t f = 0; f < m; ++f) {
    std::fill(table.begin(), table.end(), 0);
    std::uint64_t bin_counts[10] = {};
    const std::uint8_t* b = codes.data() + f * n;
    for (std::size_t r = 0; r < rows; ++r) ++table[b[r] * k + classes.codes[r]];
    for (std::size_t r = 0; r < n; ++r) ++bin_counts[b[r]];
    double h_y_given_x = 0.0;
    for (std::size_t bin = 0; bin < 10; ++bin) {
      if (bin_counts[bin] == 0) continue;
      const double nb = static_cast<double>(bin_counts[bin]);
      const double h_bin = mutual_info_detail::entropy_of_counts(std::span(table).subspan(bin * k, k), nb);
      h_y_given_x += (nb / nd) * h_bin;
    }
    const double gain = h_y - h_y_given_x;
    // Rounding can leave a tiny negative difference, which is clamped to 0.
    scores[f] = gain > 0.0 ? gain : 0.0;
  }
  return scores;
}

// Unlike the information-gain filter, this one bins the target by value into ten bins instead of
// coding it as classes, so a continuous target is accepted.
std::vector<double> MutualInformationFilter::score(const Matrix& x, std::span<const double> y) const {
  const std::size_t n = x.rows(), m = x.cols();
  const BinCodes target = equal_width_bins(y);
  const std::vector<std::uint8_t> codes = column_bin_codes(x);
  std::vector<double> scores(m);
  for (std::size_t f = 0; f < m; ++f) scores[f] = mi_from_bins(std::span(codes).subspan(f * n, n), target);
  return scores;
}

// Names must match exactly. An unknown name returns nullptr rather than any default filter.
std::unique_ptr<Filter> make_filter(std::string_view method) {
  if (method == "variance") return std::make_unique<VarianceFilter>();
  if (method == "correlation") return std::make_unique<CorrelationFilter>();
  if (method == "anova_f") return std::make_unique<AnovaFFilter>();
  if (method == "information_gain") return std::make_unique<InformationGainFilter>();
  if (method == "mutual_information") return std::make_unique<MutualInformationFilter>();
  if (method == "relief") return std::make_unique<ReliefFilter>();
  if (method == "mrmr") return std::make_unique<GreedyFilter>(GreedyCriterion::Mrmr);
  if (method == "jmi") return std::make_unique<GreedyFilter>(GreedyCriterion::Jmi);
  if (method == "jmim") return std::make_unique<GreedyFilter>(GreedyCriterion::Jmim);
  if (method == "cmim") return std::make_unique<GreedyFilter>(GreedyCriterion::Cmim);
  return nullptr;
}

}  // namespace torvo
