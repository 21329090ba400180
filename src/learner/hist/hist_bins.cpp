#include "learner/hist/hist_bins.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "learner/hist/value_sort.hpp"
#include "platform/parallel.hpp"

namespace torvo {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// floor(acc) as a count; +inf and values at or beyond 2^64 saturate.
std::uint64_t floor_count(double acc) {
  if (!(acc < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::floor(acc));
}

// Columns' edges are found from column-major copies of at most this many cells at a time (a group
// of columns), so each column's passes read memory in order without copying the whole matrix at once.
constexpr std::size_t kGroupCells = std::size_t{1} << 23;
// Rows copied per task when a group is transposed.
constexpr std::size_t kCopyRows = 512;
// Rows coded per task once every column has its edges.
constexpr std::size_t kCodeRows = 2048;

void categorical_edges(std::uint64_t n_categories, std::vector<double>& edges) {
  const std::size_t n = n_categories == 0 ? 1 : static_cast<std::size_t>(std::min(n_categories, kMaxCategoryBins));
  edges.resize(n);
  for (std::size_t i = 0; i < n; ++i) edges[i] = static_cast<double>(i);
}

// A numeric column's edges: chosen distinct values (by rank among the distinct values), then +inf.
// Returns the column's smallest and largest finite values (+inf for both when it has none). `column`
// is a copy, sorted in place: its values other than NaN, in row order, end at its front.
std::pair<double, double> numeric_edges(double* column, std::size_t rows, double cap, std::vector<double>& edges,
                                        std::vector<std::uint64_t>& scratch) {
  std::size_t count = 0;
  bool negative_zero = false;
  bool positive_zero = false;
  for (std::size_t r = 0; r < rows; ++r) {
    const double v = column[r];
    if (std::isnan(v)) continue;
    column[count++] = v;
    if (v == 0.0) (std::signbit(v) ? negative_zero : positive_zero) = true;
  }
  const std::span<double> values(column, count);
  if (negative_zero && positive_zero) {
    // Which zero a comparison sort puts first decides which one becomes an edge; keep its choice.
    std::sort(values.begin(), values.end());
  } else {
    sort_doubles(values, scratch);
  }
  // The finite range (infinities lie beyond it).
  const auto first_finite = std::find_if(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
  const auto last_finite = std::find_if(values.rbegin(), values.rend(), [](double v) { return std::isfinite(v); });
  const double smallest = first_finite == values.end() ? kInf : *first_finite;
  const double largest = last_finite == values.rend() ? kInf : *last_finite;
  // == treats -0.0 and +0.0 as one value.
  const std::uint64_t u = static_cast<std::uint64_t>(
      std::unique(values.begin(), values.end(), [](double a, double b) { return a == b; }) - values.begin());
  edges.clear();
  if (u > 0) {
    const double stride = std::max(static_cast<double>(u) / cap, 1.0);
    double acc = stride;
    std::uint64_t k = floor_count(acc);
    while (k < u) {
      edges.push_back(values[k]);
      acc = acc + stride;  // a running sum: it can stop just short of u and add one more edge
      k = floor_count(acc);
    }
  }
  edges.push_back(kInf);
  return {smallest, largest};
}

// How many of a numeric column's edges lie at or below a value: a table over equal slices of the
// column's finite range gives the edges in slices below the value's, and a short walk over the
// edges from there finishes the count. A value's slice never decreases as the value grows, so the
// count is the one a search of all the edges gives.
class EdgeCounter {
 public:
  EdgeCounter(const std::vector<double>& edges, double smallest, double largest) : edges_(edges) {
    const double range = largest - smallest;
    const double scale = static_cast<double>(kSlices) / range;
    if (std::isfinite(smallest) && range > 0.0 && std::isfinite(scale)) {
      low_ = smallest;
      scale_ = scale;
    }
    below_.assign(kSlices, 0);
    std::size_t i = 0;
    for (std::size_t b = 0; b < kSlices; ++b) {
      while (i < edges_.size() && slice_of(edges_[i]) < b) ++i;
      below_[b] = static_cast<std::uint16_t>(i);
    }
  }

  std::size_t at_or_below(double v) const {
    std::size_t i = below_[slice_of(v)];
    while (i < edges_.size() && edges_[i] <= v) ++i;
    return i;
  }

 private:
  static constexpr std::size_t kSlices = 1024;

  std::size_t slice_of(double v) const {
    const double t = (v - low_) * scale_;
    if (!(t > 0.0)) return 0;
    return t < static_cast<double>(kSlices) ? static_cast<std::size_t>(t) : kSlices - 1;
  }

  const std::vector<double>& edges_;
  double low_ = 0.0;
  double scale_ = 0.0;                // 0: every value in slice 0
  std::vector<std::uint16_t> below_;  // per slice: the edges in slices below it
};

// The codes of rows [lo, hi) of column c: a numeric value's first edge strictly greater than it (+inf
// itself takes the last), a category's bin, kMissingBin for NaN.
void code_rows(const Matrix& x, std::size_t c, const std::vector<double>& edges, const EdgeCounter* counter,
               std::size_t lo, std::size_t hi, std::uint8_t* codes, std::uint8_t* row_codes) {
  const std::size_t p = x.cols();
  const double* data = x.data();
  const std::size_t n_edges = edges.size();
  const std::size_t last = n_edges - 1;
  for (std::size_t r = lo; r < hi; ++r) {
    const double v = data[r * p + c];
    std::uint8_t code;
    if (std::isnan(v)) {
      code = kMissingBin;
    } else if (counter == nullptr) {
      code = static_cast<std::uint8_t>(category_bin(v, n_edges));
    } else {
      const std::size_t at = counter->at_or_below(v);
      code = static_cast<std::uint8_t>(at == n_edges ? last : at);
    }
    codes[r] = code;
    row_codes[r * p + c] = code;
  }
}

}  // namespace

HistBins HistBins::build_typed(const Matrix& x, std::uint64_t max_bins, std::span<const FeatureKind> kinds) {
  const std::size_t p = x.cols();
  HistBins out;
  out.edges.resize(p);
  out.bins.resize(p);
  out.kinds.assign(p, FeatureKind::numeric());
  const double cap = static_cast<double>(std::min<std::uint64_t>(max_bins, 254));
  const std::size_t n = x.rows();
  auto categorical = [&](std::size_t c) { return c < kinds.size() && kinds[c].is_categorical(); };
  // Equal groups, as few as the copy's size allows: each group's columns are sorted side by side.
  const std::size_t most = std::min(p, std::max<std::size_t>(8, kGroupCells / std::max<std::size_t>(n, 1)));
  const std::size_t rounds = most == 0 ? 0 : (p + most - 1) / most;
  const std::size_t group = rounds == 0 ? 0 : (p + rounds - 1) / rounds;
  std::unique_ptr<double[]> columns(new double[group * n]);
  std::vector<std::pair<double, double>> extremes(p, {kInf, kInf});
  for (std::size_t first = 0; first < p; first += group) {
    const std::size_t width = std::min(group, p - first);
    parallel_run(
        (n + kCopyRows - 1) / kCopyRows,
        [&](std::size_t b) {
          const std::size_t lo = b * kCopyRows;
          const std::size_t hi = std::min(n, lo + kCopyRows);
          for (std::size_t c = 0; c < width; ++c)
            for (std::size_t r = lo; r < hi; ++r) columns[c * n + r] = x(r, first + c);
        },
        Grain::Fine);
    // Columns are independent: each task writes only its own column.
    parallel_run(
        width,
        [&](std::size_t i) {
          const std::size_t c = first + i;
          if (categorical(c)) {
            categorical_edges(kinds[c].n_categories, out.edges[c]);
            out.kinds[c] = FeatureKind::categorical(out.edges[c].size());
          } else {
            std::vector<std::uint64_t> scratch;
            extremes[c] = numeric_edges(columns.get() + i * n, n, cap, out.edges[c], scratch);
          }
        },
        Grain::Fine);
  }
  columns.reset();
  std::vector<std::optional<EdgeCounter>> counters(p);
  parallel_run(
      p,
      [&](std::size_t c) {
        if (!categorical(c)) counters[c].emplace(out.edges[c], extremes[c].first, extremes[c].second);
      },
      Grain::Fine);
  // With every column's edges known, rows are coded block by block: the same work for each task.
  for (std::vector<std::uint8_t>& codes : out.bins) codes.resize(n);
  out.row_codes.resize(n * p);
  parallel_run(
      (n + kCodeRows - 1) / kCodeRows,
      [&](std::size_t b) {
        const std::size_t lo = b * kCodeRows;
        const std::size_t hi = std::min(n, lo + kCodeRows);
        for (std::size_t c = 0; c < p; ++c)
          code_rows(x, c, out.edges[c], counters[c] ? &*counters[c] : nullptr, lo, hi, out.bins[c].data(),
                    out.row_codes.data());
      },
      Grain::Fine);
  return out;
}

namespace {

// One (gradient, hessian) pair per possible code for each column of a histogram group, the missing
// code's last.
constexpr std::size_t kPairs = 256;
constexpr std::size_t kUnroll = 16;

#if defined(__SSE2__)
using GradPair = __m128d;
inline GradPair load_pair(const double* gh) { return _mm_loadu_pd(gh); }
#else
struct GradPair {
  double g, h;
};
inline GradPair load_pair(const double* gh) { return {gh[0], gh[1]}; }
#endif

// slots[2 code] += g, slots[2 code + 1] += h: one two-lane add where the target has it.
inline void add_pair(double* slots, std::uint8_t code, GradPair pair) {
  double* slot = slots + 2 * static_cast<std::size_t>(code);
#if defined(__SSE2__)
  _mm_storeu_pd(slot, _mm_add_pd(_mm_loadu_pd(slot), pair));
#else
  slot[0] += pair.g;
  slot[1] += pair.h;
#endif
}

template <std::size_t... U>
inline void add_pairs([[maybe_unused]] double* slots, [[maybe_unused]] const std::uint8_t* row,
                      [[maybe_unused]] const std::size_t* cols, [[maybe_unused]] GradPair pair,
                      std::index_sequence<U...>) {
  (add_pair(slots + U * 2 * kPairs, row[cols[U]], pair), ...);
}

// The row loop with the last width % kUnroll columns of a group also in straight-line code: one loop per
// count, chosen once per call (a call per row costs a narrow group as much as its adds).
using RowRun = void (*)(double*, const std::uint8_t*, std::size_t, const std::size_t*, std::size_t,
                        const std::size_t*, std::size_t, const double*);
template <std::size_t K>
void add_rows(double* pairs, const std::uint8_t* codes, std::size_t p, const std::size_t* rows, std::size_t n,
              const std::size_t* cols, std::size_t full, const double* gh) {
  // Look-ahead for the scattered rows of a deep node.
  constexpr std::size_t kAhead = 16;
  double* tail_pairs = pairs + full * kUnroll * 2 * kPairs;
  const std::size_t* tail_cols = cols + full * kUnroll;
  for (std::size_t j = 0; j < n; ++j) {
    if (j + kAhead < n) __builtin_prefetch(codes + rows[j + kAhead] * p);
    const std::uint8_t* row = codes + rows[j] * p;
    const GradPair pair = load_pair(gh + 2 * j);
    // Columns in straight-line code, sixteen at a time, then the rest: a rolled loop runs several
    // times slower here, its loads of one slot waiting on its stores to another.
    for (std::size_t i = 0; i < full; ++i)
      add_pairs(pairs + i * kUnroll * 2 * kPairs, row, cols + i * kUnroll, pair, std::make_index_sequence<kUnroll>{});
    add_pairs(tail_pairs, row, tail_cols, pair, std::make_index_sequence<K>{});
  }
}
template <std::size_t... K>
constexpr std::array<RowRun, sizeof...(K)> row_runs(std::index_sequence<K...>) {
  return {&add_rows<K>...};
}
constexpr std::array<RowRun, kUnroll> kRowRuns = row_runs(std::make_index_sequence<kUnroll>{});

// A column's pair slots made ready for its nb bins and the missing code.
void clear_slots(double* slots, std::size_t nb) {
  std::fill(slots, slots + 2 * nb, 0.0);
  slots[2 * kMissingBin] = 0.0;
  slots[2 * kMissingBin + 1] = 0.0;
}

// A column's pair slots written into its histogram block.
void store_slots(const double* slots, std::size_t nb, std::size_t nb_max, double* block) {
  for (std::size_t b = 0; b < nb; ++b) {
    block[b] = slots[2 * b];
    block[nb_max + b] = slots[2 * b + 1];
  }
  block[2 * nb_max] = slots[2 * kMissingBin];
  block[2 * nb_max + 1] = slots[2 * kMissingBin + 1];
}

}  // namespace

void accumulate_rows(const HistBins& bins, std::span<const std::size_t> columns, std::size_t lo, std::size_t hi,
                     std::span<const std::size_t> rows, const double* gh, const HistLayout& out) {
  // A row adds its pair to each column's slot with no branch on the code.
  const std::size_t width = hi - lo;
  thread_local std::vector<double> scratch;
  if (scratch.size() < width * 2 * kPairs) scratch.resize(width * 2 * kPairs);
  double* pairs = scratch.data();
  for (std::size_t i = 0; i < width; ++i) clear_slots(pairs + i * 2 * kPairs, bins.n_bins(columns[lo + i]));
  kRowRuns[width % kUnroll](pairs, bins.row_codes.data(), bins.n_cols(), rows.data(), rows.size(), columns.data() + lo,
                            width / kUnroll, gh);
  for (std::size_t i = 0; i < width; ++i)
    store_slots(pairs + i * 2 * kPairs, bins.n_bins(columns[lo + i]), out.nb_max, out.level + (lo + i) * out.stride);
}

namespace {

// The rows' pairs added to W columns' slots in one pass, each column's codes read from its own
// column-major list: the rows and pairs are read once for all W. `InOrder`: the rows are 0, 1, ...,
// n - 1, and the codes are read straight along without the list.
template <std::size_t W, bool InOrder>
void add_columns(const std::uint8_t* const* codes, const std::size_t* rows, std::size_t n, const double* gh,
                 double* pairs) {
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t r = InOrder ? j : rows[j];
    const GradPair pair = load_pair(gh + 2 * j);
    for (std::size_t w = 0; w < W; ++w) add_pair(pairs + w * 2 * kPairs, codes[w][r], pair);
  }
}

using ColumnRun = void (*)(const std::uint8_t* const*, const std::size_t*, std::size_t, const double*, double*);
// By width - 1, then whether the rows are in order.
constexpr ColumnRun kColumnRuns[4][2] = {{&add_columns<1, false>, &add_columns<1, true>},
                                         {&add_columns<2, false>, &add_columns<2, true>},
                                         {&add_columns<3, false>, &add_columns<3, true>},
                                         {&add_columns<4, false>, &add_columns<4, true>}};

}  // namespace

void accumulate_columns(const HistBins& bins, std::span<const std::size_t> columns, std::size_t lo, std::size_t hi,
                        std::span<const std::size_t> rows, const double* gh, const HistLayout& out, bool in_order) {
  constexpr std::size_t kMostColumns = 4;
  thread_local std::vector<double> scratch;
  if (scratch.size() < kMostColumns * 2 * kPairs) scratch.resize(kMostColumns * 2 * kPairs);
  const std::size_t nb_max = out.nb_max;
  for (std::size_t first = lo; first < hi; first += kMostColumns) {
    const std::size_t width = std::min(kMostColumns, hi - first);
    const std::uint8_t* codes[kMostColumns];
    for (std::size_t w = 0; w < width; ++w) {
      clear_slots(scratch.data() + w * 2 * kPairs, bins.n_bins(columns[first + w]));
      codes[w] = bins.bins[columns[first + w]].data();
    }
    kColumnRuns[width - 1][in_order ? 1 : 0](codes, rows.data(), rows.size(), gh, scratch.data());
    for (std::size_t w = 0; w < width; ++w)
      store_slots(scratch.data() + w * 2 * kPairs, bins.n_bins(columns[first + w]), nb_max,
                  out.level + (first + w) * out.stride);
  }
}

std::size_t histogram_groups(std::size_t n_columns, std::size_t cells, std::size_t parallel_cells) {
  if (n_columns == 0 || cells < parallel_cells) return 1;
  // Narrower groups sum several times slower per cell (too few independent slots per row).
  constexpr std::size_t kMinWidth = 6;
  const std::size_t widest_split = std::max<std::size_t>(n_columns / kMinWidth, 1);
  return std::min({n_columns, widest_split, std::max<std::size_t>(pool_concurrency(), 1)});
}

std::size_t HistBins::max_bin_count() const {
  std::size_t m = 0;
  for (const auto& e : edges) m = std::max(m, e.size());
  return m;
}

Histogram accumulate_histogram(const HistBins& bins, std::size_t feature, std::span<const double> grad,
                               std::span<const double> hess, std::span<const double> weights,
                               std::span<const std::size_t> rows) {
  const std::size_t nb = bins.n_bins(feature);
  Histogram out{std::vector<double>(nb, 0.0), std::vector<double>(nb, 0.0), 0.0, 0.0};
  const std::vector<std::uint8_t>& codes = bins.bins[feature];
  for (const std::size_t r : rows) {
    const std::uint8_t c = codes[r];
    double g = grad[r];
    double h = hess[r];
    if (!weights.empty()) {
      g = g * weights[r];
      h = h * weights[r];
    }
    if (c == kMissingBin) {
      out.mg += g;
      out.mh += h;
    } else {
      out.g[c] += g;
      out.h[c] += h;
    }
  }
  return out;
}

}  // namespace torvo
