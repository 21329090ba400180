// The histogram boosters' fast paths against the plain forms they replace: the radix sort of
// doubles, the row-wise histogram sums, the sums and split search over the filled bins of small
// nodes, the flat tree walk and the oblivious walk must give the same bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "learner/catboost/oblivious_walk.hpp"
#include "learner/hist/bin_marks.hpp"
#include "learner/hist/flat_tree.hpp"
#include "learner/hist/hist_bins.hpp"
#include "learner/hist/lgb_tree_builder.hpp"
#include "learner/hist/split_search.hpp"
#include "learner/hist/value_sort.hpp"
#include "platform/random_stream.hpp"

namespace torvo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<std::uint64_t> bits_of(const std::vector<double>& v) {
  std::vector<std::uint64_t> out;
  for (const double d : v) out.push_back(std::bit_cast<std::uint64_t>(d));
  return out;
}

// Values from a few magnitudes, with repeats, infinities, subnormals and zeros of one sign.
std::vector<double> awkward_values(RandomStream& s, std::size_t n, double zero) {
  const double pool[] = {zero, -kInf, kInf, 5e-324, -5e-324, 1e300, -1e-300, 3.5, -3.5, 1.0};
  std::vector<double> v;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t pick = s.next_u32() % 4;
    if (pick == 0) {
      v.push_back(pool[s.next_u32() % 10]);
    } else {
      const double u = static_cast<double>(s.next_u32()) / 4294967296.0 - 0.5;
      v.push_back(pick == 1 ? u : u * std::ldexp(1.0, static_cast<int>(s.next_u32() % 200) - 100));
    }
  }
  return v;
}

TEST(ValueSort, SameBitsAsComparisonSort) {
  RandomStream s = RandomStream::seeded(3);
  std::vector<std::uint64_t> scratch;
  for (const std::size_t n : {0, 1, 2, 7, 1000, 20000})
    for (const double zero : {0.0, -0.0}) {
      std::vector<double> a = awkward_values(s, n, zero);
      std::vector<double> b = a;
      std::sort(a.begin(), a.end());
      sort_doubles(b, scratch);
      EXPECT_EQ(bits_of(a), bits_of(b)) << "n " << n << " zero " << zero;
    }
  // Keys that differ in one digit only, or in a few: an odd or even number of passes move them, so
  // the sort ends in either of its two buffers.
  for (const double step : {std::ldexp(1.0, -52), 1.0, 0.25}) {
    std::vector<double> a;
    for (std::size_t i = 0; i < 500; ++i) a.push_back(1.0 + static_cast<double>(s.next_u32() % 1000) * step);
    std::vector<double> b = a;
    std::sort(a.begin(), a.end());
    sort_doubles(b, scratch);
    EXPECT_EQ(bits_of(a), bits_of(b)) << "step " << step;
  }
}

Matrix random_matrix(RandomStream& s, std::size_t n, std::size_t p, std::size_t distinct) {
  Matrix x(n, p);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < p; ++c) {
      const std::uint32_t u = s.next_u32();
      x(r, c) = u % 17 == 0 ? kNaN : static_cast<double>(u % distinct) * 0.25 - static_cast<double>(c);
    }
  return x;
}

// Columns of awkward values: infinities, subnormals, both zeros, magnitudes from 1e-300 to 1e300,
// one value only, and one finite value among infinities.
Matrix awkward_matrix(RandomStream& s, std::size_t n) {
  Matrix x(n, 5);
  const std::vector<double> a = awkward_values(s, n, 0.0);
  const std::vector<double> b = awkward_values(s, n, -0.0);
  for (std::size_t r = 0; r < n; ++r) {
    x(r, 0) = a[r];
    x(r, 1) = r % 3 == 0 ? -0.0 : b[r];
    x(r, 2) = r % 11 == 0 ? kNaN : 7.0;
    x(r, 3) = r % 2 == 0 ? kInf : (r % 3 == 0 ? -kInf : 2.5);
    x(r, 4) = std::ldexp(static_cast<double>(s.next_u32() % 1000), static_cast<int>(s.next_u32() % 64) - 32);
  }
  return x;
}

TEST(HistBinsFast, EdgesAndCodesAsDefined) {
  RandomStream s = RandomStream::seeded(5);
  std::vector<Matrix> cases;
  for (const std::size_t distinct : {3, 300, 5000}) cases.push_back(random_matrix(s, 3000, 4, distinct));
  cases.push_back(awkward_matrix(s, 5000));
  for (const Matrix& x : cases) {
    const HistBins bins = HistBins::build_typed(x, 256, {});
    for (std::size_t c = 0; c < x.cols(); ++c) {
      const std::vector<double>& e = bins.edges[c];
      ASSERT_TRUE(std::is_sorted(e.begin(), e.end()));
      ASSERT_EQ(e.back(), kInf);
      for (std::size_t r = 0; r < x.rows(); ++r) {
        const double v = x(r, c);
        const std::uint8_t code = bins.bins[c][r];
        ASSERT_EQ(bins.row_codes[r * x.cols() + c], code);
        if (std::isnan(v)) {
          ASSERT_EQ(code, kMissingBin);
          continue;
        }
        const auto it = std::upper_bound(e.begin(), e.end(), v);
        ASSERT_EQ(code, it == e.end() ? e.size() - 1 : static_cast<std::size_t>(it - e.begin()));
      }
    }
  }
}

TEST(HistBinsFast, RowWiseSumsMatchColumnSums) {
  RandomStream s = RandomStream::seeded(7);
  const Matrix x = random_matrix(s, 2000, 5, 400);
  const HistBins bins = HistBins::build_typed(x, 256, {});
  std::vector<double> grad(x.rows());
  std::vector<double> hess(x.rows());
  for (std::size_t r = 0; r < x.rows(); ++r) {
    grad[r] = static_cast<double>(s.next_u32()) / 3e9 - 0.7;
    hess[r] = static_cast<double>(s.next_u32()) / 7e9;
  }
  // A scattered node: every third row, backwards.
  std::vector<std::size_t> rows;
  for (std::size_t r = x.rows(); r-- > 0;)
    if (r % 3 != 1) rows.push_back(r);
  std::vector<double> gh;
  for (const std::size_t r : rows) {
    gh.push_back(grad[r]);
    gh.push_back(hess[r]);
  }
  const std::vector<std::size_t> columns{4, 0, 2};
  const std::size_t nb_max = bins.max_bin_count() + 1;
  const std::size_t stride = 2 * nb_max + 2;
  std::vector<double> level(stride * columns.size(), 0.0);
  accumulate_rows(bins, columns, 0, 2, rows, gh.data(), HistLayout{level.data(), stride, nb_max});
  accumulate_rows(bins, columns, 2, 3, rows, gh.data(), HistLayout{level.data(), stride, nb_max});
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Histogram h = accumulate_histogram(bins, columns[i], grad, hess, {}, rows);
    const double* block = level.data() + i * stride;
    for (std::size_t b = 0; b < h.g.size(); ++b) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(block[b]), std::bit_cast<std::uint64_t>(h.g[b]));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(block[nb_max + b]), std::bit_cast<std::uint64_t>(h.h[b]));
    }
    EXPECT_EQ(block[2 * nb_max], h.mg);
    EXPECT_EQ(block[2 * nb_max + 1], h.mh);
  }
}

// A histogram of `nb` bins, most of them empty (+0.0), the others from a few values so that equal
// gains are common; some bins hold a gradient but no hessian or the reverse, a few NaN or infinity.
struct SparseHistogram {
  std::vector<double> g, h;
  double mg = 0.0, mh = 0.0;
};

SparseHistogram sparse_histogram(RandomStream& s, std::size_t nb, std::uint32_t empty_in_8) {
  const double gs[] = {-2.0, -1.0, -0.5, 0.5, 1.0, 2.0, 0.0, 3.0};
  const double hs[] = {0.25, 0.5, 1.0, 1.0, 2.0, 0.0, 1.0, 4.0};
  SparseHistogram out{std::vector<double>(nb, 0.0), std::vector<double>(nb, 0.0)};
  for (std::size_t b = 0; b < nb; ++b) {
    if (s.next_u32() % 8 < empty_in_8) continue;
    out.g[b] = gs[s.next_u32() % 8];
    out.h[b] = hs[s.next_u32() % 8];
    const std::uint32_t odd = s.next_u32() % 64;
    if (odd == 0) out.g[b] = kNaN;
    if (odd == 1) out.h[b] = kInf;
    if (odd == 2) out.g[b] = -kInf;
  }
  if (s.next_u32() % 2 == 0) {
    out.mg = gs[s.next_u32() % 8];
    out.mh = hs[s.next_u32() % 8];
  }
  return out;
}

// The split search as written before any bin was passed over: every bin, in order.
template <class Gain>
std::optional<NumericSplit> every_bin_split(const std::vector<double>& g, const std::vector<double>& h, double mg,
                                            double mh, double mcw, Gain&& gain_of) {
  const std::size_t n = g.size();
  if (n < 2) return std::nullopt;
  double gt = 0.0;
  double ht = 0.0;
  for (std::size_t b = 0; b < n; ++b) gt += g[b];
  for (std::size_t b = 0; b < n; ++b) ht += h[b];
  gt += mg;
  ht += mh;
  double best = 0.0;
  std::optional<NumericSplit> result;
  auto pass = [&](double gl, double hl, bool nan_left) {
    for (std::size_t b = 0; b + 1 < n; ++b) {
      gl += g[b];
      hl += h[b];
      const double hr = ht - hl;
      const double gr = gt - gl;
      if (mcw > hl || mcw > hr) continue;
      const double gain = gain_of(gl, hl, gr, hr);
      if (gain > best) {
        best = gain;
        result = NumericSplit{b, gain, nan_left};
      }
    }
  };
  pass(0.0, 0.0, false);
  if (mh > 0.0) pass(mg, mh, true);
  return result;
}

TEST(SplitSearchFilled, SameSplitAsEveryBin) {
  RandomStream s = RandomStream::seeded(13);
  // The two boosters' gains, a penalised one, and one that rejects splits whose left weight is larger.
  auto floored = [](double gl, double hl, double gr, double hr) { return floored_gain(gl, hl, gr, hr, 0.0); };
  auto floored1 = [](double gl, double hl, double gr, double hr) { return floored_gain(gl, hl, gr, hr, 1.0); };
  auto penalised = [](double gl, double hl, double gr, double hr) {
    return regularized_gain(gl, hl, gr, hr, 1.0, 0.5);
  };
  auto increasing = [](double gl, double hl, double gr, double hr) {
    if (-gl / (1.0 + hl) > -gr / (1.0 + hr)) return kNaN;
    return regularized_gain(gl, hl, gr, hr, 1.0, 0.0);
  };
  std::size_t found = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    const std::size_t nb = std::vector<std::size_t>{1, 2, 3, 5, 17, 64, 65, 200, 255}[s.next_u32() % 9];
    const SparseHistogram hist = sparse_histogram(s, nb, s.next_u32() % 9);
    const double mcw = std::vector<double>{0.0, 1e-3, 1.0, 3.0}[s.next_u32() % 4];
    // The filled bins, sometimes with empty ones besides (which change nothing either).
    std::vector<std::size_t> filled;
    const bool extra = s.next_u32() % 3 == 0;
    for (std::size_t b = 0; b < nb; ++b)
      if (holds_sum(hist.g[b], hist.h[b]) || (extra && s.next_u32() % 4 == 0)) filled.push_back(b);
    auto for_each_filled = [&](auto&& f) {
      for (const std::size_t b : filled) f(b);
    };
    auto compare = [&](auto&& gain_of, const char* name) {
      const auto want = every_bin_split(hist.g, hist.h, hist.mg, hist.mh, mcw, gain_of);
      // Given the filled bins, finding them itself from the bits, and walking every bin as a node with
      // as many rows as bins does.
      const auto given = best_numeric_split_filled(hist.g, hist.h, hist.mg, hist.mh, mcw, gain_of, for_each_filled);
      const auto found_itself = best_numeric_split(hist.g, hist.h, hist.mg, hist.mh, mcw, gain_of);
      const auto every_bin = best_numeric_split(hist.g, hist.h, hist.mg, hist.mh, mcw, gain_of, nb);
      for (const auto& got : {given, found_itself, every_bin}) {
        ASSERT_EQ(want.has_value(), got.has_value()) << name << " trial " << trial;
        if (!want) continue;
        ASSERT_EQ(want->bin, got->bin) << name << " trial " << trial;
        ASSERT_EQ(want->nan_left, got->nan_left) << name << " trial " << trial;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(want->gain), std::bit_cast<std::uint64_t>(got->gain)) << name;
      }
      found += want ? 1 : 0;
    };
    compare(floored, "floored");
    compare(floored1, "floored, lambda 1");
    compare(penalised, "penalised");
    compare(increasing, "increasing");
  }
  EXPECT_GT(found, 2000u);  // many cases find a split: the comparison is not vacuous
}

// Small nodes' sums written over the bins they fill, into reused blocks, against every bin written:
// a root (written over its filled bins, or in full with every bin marked), then a chain of larger
// children (parent minus the smaller), each smaller child summed into a block another node used
// before. Rows carry zero pairs of either sign, pairs that cancel, and
// missing cells.
TEST(BinMarks, SameBlocksAsEveryBinWritten) {
  RandomStream s = RandomStream::seeded(17);
  const Matrix x = random_matrix(s, 600, 4, 300);
  const HistBins bins = HistBins::build_typed(x, 256, {});
  const std::vector<std::size_t> columns{3, 0, 2, 1};
  const std::size_t nb_max = bins.max_bin_count();
  const std::size_t stride = 2 * nb_max + 2;
  std::vector<double> pair(2 * x.rows());
  for (std::size_t r = 0; r < x.rows(); ++r) {
    const std::uint32_t kind = s.next_u32() % 8;
    pair[2 * r] = kind == 0 ? -0.0 : (kind == 1 ? 0.0 : static_cast<double>(s.next_u32()) / 3e9 - 0.7);
    pair[2 * r + 1] = kind < 2 ? 0.0 : (kind == 2 ? 0.0 : static_cast<double>(s.next_u32() % 5) * 0.25);
    if (kind == 3 && r > 0) pair[2 * r] = -pair[2 * (r - 1)];
  }
  auto pairs_of = [&](const std::vector<std::size_t>& rows) {
    std::vector<double> gh;
    for (const std::size_t r : rows) gh.insert(gh.end(), {pair[2 * r], pair[2 * r + 1]});
    return gh;
  };
  struct Block {
    std::vector<double> cells;
    std::vector<std::uint64_t> marks;
  };
  auto fresh = [&] { return Block{std::vector<double>(stride * columns.size(), 0.0),
                                  std::vector<std::uint64_t>(kMarkWords * columns.size(), 0)}; };
  auto same = [&](const Block& marked, const std::vector<double>& every, const char* what) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const std::size_t nb = bins.n_bins(columns[i]);
      const double* a = marked.cells.data() + i * stride;
      const double* b = every.data() + i * stride;
      const std::uint64_t* m = marked.marks.data() + i * kMarkWords;
      for (std::size_t k = 0; k < nb; ++k) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(a[k]), std::bit_cast<std::uint64_t>(b[k])) << what << " g " << k;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(a[nb_max + k]), std::bit_cast<std::uint64_t>(b[nb_max + k]))
            << what << " h " << k;
        // Every bin holding a sum is marked.
        if (holds_sum(b[k], b[nb_max + k])) {
          ASSERT_TRUE((m[k / 64] >> (k % 64)) & 1) << what << " bin " << k;
        }
      }
      ASSERT_EQ(std::bit_cast<std::uint64_t>(a[2 * nb_max]), std::bit_cast<std::uint64_t>(b[2 * nb_max])) << what;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(a[2 * nb_max + 1]), std::bit_cast<std::uint64_t>(b[2 * nb_max + 1]))
          << what;
    }
  };
  auto every_bin = [&](const std::vector<std::size_t>& rows) {
    std::vector<double> out(stride * columns.size(), 7.0);  // every used cell is written
    const std::vector<double> gh = pairs_of(rows);
    accumulate_rows(bins, columns, 0, columns.size(), rows, gh.data(), HistLayout{out.data(), stride, nb_max});
    return out;
  };
  // Blocks left by earlier nodes, which the next small nodes reuse.
  std::vector<Block> pool(3, fresh());
  for (int tree = 0; tree < 40; ++tree) {
    std::vector<std::size_t> rows;
    for (std::size_t r = 0; r < x.rows(); ++r)
      if (s.next_u32() % 4 != 0) rows.push_back(r);
    if (tree % 2 == 1) rows.resize(std::min<std::size_t>(rows.size(), 1 + s.next_u32() % 200));
    Block& parent = pool[s.next_u32() % pool.size()];
    std::vector<double> parent_every = every_bin(rows);
    const std::vector<double> gh = pairs_of(rows);
    const HistLayout root{parent.cells.data(), stride, nb_max};
    if (tree % 3 == 0) {
      // A large root written in full, every bin marked.
      accumulate_rows(bins, columns, 0, columns.size(), rows, gh.data(), root);
      for (std::size_t i = 0; i < columns.size(); ++i)
        mark_bins(bins.n_bins(columns[i]), parent.marks.data() + i * kMarkWords);
    } else {
      accumulate_marked(bins, columns, 0, columns.size(), rows, gh.data(), root, parent.marks.data());
    }
    same(parent, parent_every, "root");
    while (rows.size() > 1) {
      // The smaller child into a reused block; the larger one from the parent's block.
      std::vector<std::size_t> left, right;
      const std::size_t c = columns[s.next_u32() % columns.size()];
      const std::uint8_t cut = static_cast<std::uint8_t>(s.next_u32() % bins.n_bins(c));
      for (const std::size_t r : rows) (bins.bins[c][r] <= cut ? left : right).push_back(r);
      if (left.empty() || right.empty()) {
        left.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(rows.size() / 3));
        right.assign(rows.begin() + static_cast<std::ptrdiff_t>(rows.size() / 3), rows.end());
        if (left.empty()) break;
      }
      const bool left_smaller = left.size() <= right.size();
      const std::vector<std::size_t>& small = left_smaller ? left : right;
      Block* own = &pool[s.next_u32() % pool.size()];
      if (own == &parent) own = &pool[(own - pool.data() + 1) % pool.size()];
      const std::vector<double> own_gh = pairs_of(small);
      accumulate_marked(bins, columns, 0, columns.size(), small, own_gh.data(),
                        HistLayout{own->cells.data(), stride, nb_max}, own->marks.data());
      const std::vector<double> own_every = every_bin(small);
      same(*own, own_every, "smaller child");
      for (std::size_t i = 0; i < columns.size(); ++i) {
        subtract_marked(parent.cells.data() + i * stride, own->cells.data() + i * stride, nb_max,
                        parent.marks.data() + i * kMarkWords, own->marks.data() + i * kMarkWords);
        for (std::size_t k = 0; k < stride; ++k)
          parent_every[i * stride + k] = parent_every[i * stride + k] - own_every[i * stride + k];
      }
      same(parent, parent_every, "larger child");
      if (s.next_u32() % 4 == 0) {
        // Marking exactly the bins that hold a sum keeps the block as it is.
        for (std::size_t i = 0; i < columns.size(); ++i)
          mark_block(parent.cells.data() + i * stride, bins.n_bins(columns[i]), nb_max,
                     parent.marks.data() + i * kMarkWords);
        same(parent, parent_every, "larger child, marked exactly");
      }
      rows = left_smaller ? right : left;
    }
  }
}

XGBNode split(std::uint64_t feature, double threshold, bool nan_left, std::uint32_t left, std::uint32_t right) {
  XGBNode n;
  n.kind = XGBNode::Kind::Split;
  n.feature = feature;
  n.value = threshold;
  n.nan_goes_left = nan_left;
  n.left = left;
  n.right = right;
  return n;
}

XGBNode leaf(double w) {
  XGBNode n;
  n.value = w;
  return n;
}

TEST(FlatTree, SameLeafAsNodeWalk) {
  XGBTree single;
  single.nodes = {leaf(0.5)};
  // Children listed out of order and apart, a NaN threshold (every present value goes right), an
  // infinite threshold and both missing-value directions.
  XGBTree scattered;
  scattered.nodes = {split(0, 0.25, true, 4, 1), leaf(1.0), split(1, kNaN, false, 5, 6), leaf(2.0),
                     split(2, kInf, false, 2, 3), leaf(3.0), split(0, -1.0, true, 7, 8), leaf(4.0), leaf(5.0)};
  XGBTree category;
  category.nodes = {leaf(0.0), leaf(1.0), leaf(2.0)};
  category.nodes[0].kind = XGBNode::Kind::CatSplit;
  category.nodes[0].left = 1;
  category.nodes[0].right = 2;
  category.nodes[0].cats_size = 2;
  category.cats = {1, 3};
  const double cells[] = {kNaN, -kInf, kInf, -2.0, -1.0, 0.0, -0.0, 0.25, 1.0, 3.0};
  std::vector<double> x;
  std::size_t n = 0;
  for (const double a : cells)
    for (const double b : cells)
      for (const double c : cells) {
        x.insert(x.end(), {a, b, c});
        ++n;
      }
  for (const XGBTree* t : {&single, &scattered, &category}) {
    const FlatTree flat(*t);
    std::vector<double> out(n);
    flat.leaf_values(x.data(), 3, 0, n, out.data());
    for (std::size_t r = 0; r < n; ++r) ASSERT_EQ(out[r], t->find_leaf(x.data() + 3 * r)) << "row " << r;
    // A window that starts past the first row.
    flat.leaf_values(x.data(), 3, 5, 77, out.data());
    for (std::size_t r = 5; r < 77; ++r) ASSERT_EQ(out[r - 5], t->find_leaf(x.data() + 3 * r));
  }
}

TEST(ObliviousWalk, SameIndexAsLeafIndex) {
  ObliviousTree a;
  a.splits = {{1, 0.5}, {0, kNaN}, {2, -1.0}};
  a.nan_left = {true, false};  // the third level has no entry: a missing value takes bit 0
  a.leaf_weights = {0, 1, 2, 3, 4, 5, 6, 7};
  ObliviousTree b;
  b.leaf_weights = {9.0};
  const std::vector<ObliviousTree> trees{a, b};
  const ObliviousWalk walk(trees);
  const double cells[] = {kNaN, -kInf, -1.0, 0.0, 0.5, 2.0};
  std::vector<double> x;
  for (const double u : cells)
    for (const double v : cells)
      for (const double w : cells) x.insert(x.end(), {u, v, w});
  const std::size_t n = x.size() / 3;
  std::vector<double> columns(3 * ObliviousWalk::kRows);
  std::vector<double> out(ObliviousWalk::kRows);
  for (std::size_t lo = 0; lo < n; lo += ObliviousWalk::kRows) {
    const std::size_t count = std::min(n - lo, ObliviousWalk::kRows);
    ObliviousWalk::load_columns(x.data(), 3, lo, count, columns.data());
    for (std::size_t t = 0; t < trees.size(); ++t) {
      walk.leaf_values(t, columns.data(), count, out.data());
      for (std::size_t r = 0; r < count; ++r)
        ASSERT_EQ(out[r], trees[t].leaf_value(x.data() + 3 * (lo + r))) << "row " << lo + r;
    }
  }
}

}  // namespace
}  // namespace torvo
