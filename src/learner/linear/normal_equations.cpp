#include "learner/linear/normal_equations.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/parallel.hpp"

namespace torvo {

namespace {

// Two-wide double vectors (baseline SSE2): two rows of one column side by side.
typedef double V2 __attribute__((vector_size(16)));
inline V2 load2(const double* p) {
  V2 r;
  std::memcpy(&r, p, sizeof r);
  return r;
}

// Rows are packed into column-major panels of kBlockRows rows; kChunkRows rows (a whole number of
// blocks) form one task whose sums start from zero. Both are fixed, never derived from the thread
// count, so the order of every addition is fixed.
constexpr std::size_t kBlockRows = 256;
constexpr std::size_t kChunkRows = 16 * kBlockRows;
// Accumulator tile: kTileI left columns by kTileJ right columns, each entry two rows wide
// (8 accumulators + 6 operands fit the 16 vector registers).
constexpr std::size_t kTileI = 2;
constexpr std::size_t kTileJ = 4;

std::size_t round_up(std::size_t v, std::size_t m) { return (v + m - 1) / m * m; }

// The sums of one chunk: G[i][j] = Σ_r left_i(r)·right_j(r) over the extended columns
// (features, the intercept's 1.0, y), for the tiles on or above the diagonal.
class ChunkSums {
 public:
  ChunkSums(const Matrix& x, std::span<const double> y, const std::vector<double>* w)
      : x_(x), y_(y), w_(w), p_(x.cols()), ext_(round_up(p_ + 2, kTileJ)) {
    right_.assign(ext_ * kBlockRows, 0.0);
    if (w_ != nullptr) left_.assign(ext_ * kBlockRows, 0.0);
  }

  // Adds rows [begin, end) to `g` (ext × ext, row-major).
  void add_rows(std::size_t begin, std::size_t end, double* g) {
    for (std::size_t b = begin; b < end; b += kBlockRows) {
      const std::size_t rows = std::min(kBlockRows, end - b);
      pack(b, rows);
      multiply(round_up(rows, 2), g);
    }
  }

 private:
  // Column c of the block at panel[c * kBlockRows]; rows past `rows` are zero.
  void pack(std::size_t begin, std::size_t rows) {
    const std::size_t h = p_ + 1;
    for (std::size_t r = 0; r < rows; ++r) {
      const double* src = x_.data() + (begin + r) * p_;
      for (std::size_t c = 0; c < p_; ++c) right_[c * kBlockRows + r] = src[c];
      right_[p_ * kBlockRows + r] = 1.0;
      right_[h * kBlockRows + r] = y_[begin + r];
    }
    for (std::size_t c = 0; c < ext_; ++c)
      std::fill(right_.begin() + c * kBlockRows + rows, right_.begin() + (c + 1) * kBlockRows, 0.0);
    if (w_ == nullptr) return;
    // The weighted copy: row r of every column times w_r, as D_w's rows.
    for (std::size_t c = 0; c < ext_; ++c) {
      double* dst = left_.data() + c * kBlockRows;
      const double* src = right_.data() + c * kBlockRows;
      for (std::size_t r = 0; r < rows; ++r) dst[r] = src[r] * (*w_)[begin + r];
      std::fill(dst + rows, dst + kBlockRows, 0.0);
    }
  }

  void multiply(std::size_t rows, double* g) const {
    const double* left = w_ != nullptr ? left_.data() : right_.data();
    const double* right = right_.data();
    const std::size_t h = p_ + 1;  // left columns needed: the h design columns
    for (std::size_t i0 = 0; i0 < h; i0 += kTileI) {
      const double* l0 = left + i0 * kBlockRows;
      const double* l1 = left + (i0 + 1) * kBlockRows;
      for (std::size_t j0 = i0 / kTileJ * kTileJ; j0 < ext_; j0 += kTileJ) {
        const double* r0 = right + j0 * kBlockRows;
        const double* r1 = r0 + kBlockRows;
        const double* r2 = r1 + kBlockRows;
        const double* r3 = r2 + kBlockRows;
        V2 a00{}, a01{}, a02{}, a03{}, a10{}, a11{}, a12{}, a13{};
        for (std::size_t r = 0; r < rows; r += 2) {
          const V2 u0 = load2(l0 + r), u1 = load2(l1 + r);
          const V2 v0 = load2(r0 + r), v1 = load2(r1 + r), v2 = load2(r2 + r), v3 = load2(r3 + r);
          a00 += u0 * v0;
          a01 += u0 * v1;
          a02 += u0 * v2;
          a03 += u0 * v3;
          a10 += u1 * v0;
          a11 += u1 * v1;
          a12 += u1 * v2;
          a13 += u1 * v3;
        }
        double* g0 = g + i0 * ext_ + j0;
        double* g1 = g0 + ext_;
        g0[0] += a00[0] + a00[1];
        g0[1] += a01[0] + a01[1];
        g0[2] += a02[0] + a02[1];
        g0[3] += a03[0] + a03[1];
        g1[0] += a10[0] + a10[1];
        g1[1] += a11[0] + a11[1];
        g1[2] += a12[0] + a12[1];
        g1[3] += a13[0] + a13[1];
      }
    }
  }

  const Matrix& x_;
  std::span<const double> y_;
  const std::vector<double>* w_;
  std::size_t p_;
  std::size_t ext_;  // p + 2 extended columns, rounded up to whole tiles (extra columns are zero)
  std::vector<double> right_;
  std::vector<double> left_;
};

}  // namespace

NormalEquations form_normal_equations(const Matrix& x, std::span<const double> y,
                                      const std::vector<double>* weights) {
  const std::size_t n = x.rows();
  const std::size_t h = x.cols() + 1;
  const std::size_t n_chunks = (n + kChunkRows - 1) / kChunkRows;
  const std::size_t width = round_up(x.cols() + 2, kTileJ);
  std::vector<double> partial(std::max<std::size_t>(n_chunks, 1) * width * width, 0.0);
  parallel_run(
      n_chunks,
      [&](std::size_t c) {
        ChunkSums sums(x, y, weights);
        const std::size_t begin = c * kChunkRows;
        sums.add_rows(begin, std::min(n, begin + kChunkRows), partial.data() + c * width * width);
      },
      Grain::Fine);
  // Chunk sums added in chunk order, into chunk 0's.
  const double* total = partial.data();
  for (std::size_t c = 1; c < n_chunks; ++c) {
    const double* part = partial.data() + c * width * width;
    for (std::size_t i = 0; i < h; ++i)
      for (std::size_t j = i; j <= h; ++j) partial[i * width + j] += part[i * width + j];
  }
  NormalEquations eq;
  eq.h = h;
  eq.a.assign(h * h, 0.0);
  eq.b.assign(h, 0.0);
  for (std::size_t i = 0; i < h; ++i) {
    for (std::size_t j = i; j < h; ++j) {
      eq.a[i * h + j] = total[i * width + j];
      eq.a[j * h + i] = total[i * width + j];
    }
    eq.b[i] = total[i * width + h];
  }
  return eq;
}

Result<std::vector<double>> solve_normal_equations(NormalEquations eq, std::string_view singular_text) {
  const std::size_t h = eq.h;
  const std::size_t w = h + 1;
  // The augmented matrix [A | b].
  std::vector<double> m(h * w);
  for (std::size_t i = 0; i < h; ++i) {
    std::copy(eq.a.begin() + i * h, eq.a.begin() + (i + 1) * h, m.begin() + i * w);
    m[i * w + h] = eq.b[i];
  }
  for (std::size_t k = 0; k < h; ++k) {
    std::size_t pivot = k;
    double best = std::fabs(m[k * w + k]);
    for (std::size_t i = k + 1; i < h; ++i) {
      const double v = std::fabs(m[i * w + k]);
      if (v > best) {  // strictly greater: ties keep the earlier row, NaN is never taken
        best = v;
        pivot = i;
      }
    }
    if (best < 1e-12) return TorvoError::numerical(std::string(singular_text));
    if (pivot != k) std::swap_ranges(m.begin() + k * w, m.begin() + (k + 1) * w, m.begin() + pivot * w);
    const double* row_k = m.data() + k * w;
    for (std::size_t i = k + 1; i < h; ++i) {
      double* row_i = m.data() + i * w;
      const double f = row_i[k] / row_k[k];
      for (std::size_t j = k; j <= h; ++j) row_i[j] = row_i[j] - row_k[j] * f;
    }
  }
  std::vector<double> beta(h, 0.0);
  for (std::size_t i = h; i-- > 0;) {
    double s = m[i * w + h];
    for (std::size_t j = i + 1; j < h; ++j) s = s - m[i * w + j] * beta[j];
    beta[i] = s / m[i * w + i];
  }
  return beta;
}

}  // namespace torvo
