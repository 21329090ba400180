/*
 * Replaces categorical codes with smoothed target means and checks that codes fit the category
 * keys. ordered_target_encode walks the rows in one shuffled order and gives each cell the mean of
 * its category's earlier rows only, so a row never sees its own target. build_final_encodings sums
 * every row and keeps one value per key in a table per column. Both run each distinct column as a
 * separate task that writes only that column's cells or table.
 */
#include "learner/catboost/target_stats.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "platform/number_text.hpp"
#include "platform/parallel.hpp"

namespace torvo {

namespace {

// Per-key running totals: `sum` is the weighted target sum, and `count` is the weight total, which
// is fractional when weights are.
struct Running {
  double sum = 0.0;
  double count = 0.0;
};

// Each listed column once, in list order: a column listed twice gets the same content both times.
std::vector<std::size_t> distinct_columns(std::span<const std::size_t> cats) {
  // A linear search per entry keeps first-seen order, so {3, 1, 3} gives {3, 1}, and no two tasks
  // ever write the same column.
  std::vector<std::size_t> out;
  for (const std::size_t c : cats)
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  return out;
}

// Columns are independent (each task writes only its own column), so any thread count gives the
// same bits.
template <class F>
void for_columns(std::size_t n_columns, std::size_t n_rows, F&& f) {
  // Runs in parallel only with at least two columns and 4096 rows; smaller inputs run serially in
  // column order.
  if (n_columns > 1 && n_rows >= 4096) {
    parallel_run(n_columns, f, Grain::Fine);
  } else {
    for (std::size_t i = 0; i < n_columns; ++i) f(i);
  }
}

}  // namespace

Matrix ordered_target_encode(const Matrix& x, std::span<const double> target, std::span<const std::size_t> cats,
                             double prior, double prior_weight, const std::vector<double>* weights,
                             RandomStream& stream) {
  Matrix out = x;
  if (cats.empty()) return out;
  const std::size_t n = x.rows();
  const std::size_t p = x.cols();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  stream.permute(order);  // draws nothing below 2 rows
  // With prior 0.5 and prior_weight 1, a category's first row gets (0 + 0.5) / (0 + 1) = 0.5.
  // After that row adds target 1 at weight 1, the next row gets (1 + 0.5) / (1 + 1) = 0.75.
  const double a = prior * prior_weight;
  const std::vector<std::size_t> columns = distinct_columns(cats);
  const double* in = x.data();
  double* dst = out.data();
  for_columns(columns.size(), n, [&](std::size_t i) {
    const std::size_t c = columns[i];
    FlatKeyMap<Running> stats;
    for (const std::size_t r : order) {
      const double v = in[r * p + c];
      if (std::isnan(v)) continue;  // the copied cell is NaN already
      Running& s = stats.get_or_insert(category_key(v));
      // The value is written before this row's own target is added, so it reflects only rows
      // earlier in `order`.
      dst[r * p + c] = (s.sum + a) / (s.count + prior_weight);
      const double w = weights != nullptr ? (*weights)[r] : 1.0;
      s.sum += target[r] * w;
      s.count += w;
    }
  });
  return out;
}

OutputTable build_final_encodings(const Matrix& x, std::span<const double> target, std::span<const std::size_t> cats,
                                  double prior, double prior_weight, const std::vector<double>* weights) {
  // Rows beyond the shorter of x and target are ignored.
  const std::size_t n = std::min(x.rows(), target.size());
  const std::size_t p = x.cols();
  const double a = prior * prior_weight;
  const std::vector<std::size_t> columns = distinct_columns(cats);
  std::vector<CategoryTable> tables(columns.size());
  const double* in = x.data();
  for_columns(columns.size(), n, [&](std::size_t i) {
    const std::size_t c = columns[i];
    FlatKeyMap<Running> stats;
    for (std::size_t r = 0; r < n; ++r) {
      const double v = in[r * p + c];
      if (std::isnan(v)) continue;
      Running& s = stats.get_or_insert(category_key(v));
      const double w = weights != nullptr ? (*weights)[r] : 1.0;
      s.sum += target[r] * w;
      s.count += w;
    }
    CategoryTable& table = tables[i];
    table.reserve(stats.size());
    // Each key seen in the column gets the same smoothed mean as the ordered pass, but over all
    // rows.
    stats.for_each([&](std::int64_t key, const Running& s) {
      table.insert_or_assign(key, (s.sum + a) / (s.count + prior_weight));
    });
  });
  OutputTable out;
  for (std::size_t i = 0; i < columns.size(); ++i) out[columns[i]] = std::move(tables[i]);
  return out;
}

std::optional<TorvoError> check_category_codes(const Matrix& x, std::span<const std::size_t> cats,
                                               std::string_view rows_of) {
  const std::size_t p = x.cols();
  // Every index is checked before any cell is read, so a bad index is reported even when it is
  // listed after a bad code.
  for (const std::size_t c : cats)
    if (c >= p)
      return TorvoError::invalid_parameter("cat_features index " + std::to_string(c) +
                                           " is not below the column count " + std::to_string(p));
  for (const std::size_t c : cats) {
    for (std::size_t r = 0; r < x.rows(); ++r) {
      const double v = x(r, c);
      // NaN fails both comparisons and passes, as the encoders skip NaN cells anyway.
      if (v >= 9223372036854775808.0 || v <= -9223372036854775808.0)  // the infinities included
        return TorvoError::invalid_parameter("categorical feature " + std::to_string(c) + " has code " +
                                             number_text(v) + " at row " + std::to_string(r) +
                                             (rows_of.empty() ? "" : " of " + std::string(rows_of)) + " outside the signed 64-bit category keys");
    }
  }
  return std::nullopt;
}

}  // namespace torvo
