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

// Rows are packed into column-major panels of kGramBlockRows rows; kChunkRows rows (a whole number
// of blocks) form one task whose sums start from zero. Both are fixed, never derived from the thread
// count, so the order of every addition is fixed.
constexpr std::size_t kBlockRows = kGramBlockRows;
constexpr std::size_t kChunkRows = kGramChunkRows;
// Accumulator tile: kTileI left columns by kTileJ right columns, each entry two rows wide
// (8 accumulators + 6 operands fit the 16 vector registers).
constexpr std::size_t kTileI = 2;
constexpr std::size_t kTileJ = 4;

std::size_t round_up(std::size_t v, std::size_t m) { return (v + m - 1) / m * m; }

// g[i][j] += Σ_r left_i(r)·right_j(r) over `rows` (even) panel rows, for i < n_left and the tiles on
// or above the diagonal.
void multiply(const double* left, const double* right, std::size_t rows, std::size_t n_left, std::size_t width,
              double* g) {
  for (std::size_t i0 = 0; i0 < n_left; i0 += kTileI) {
    const double* l0 = left + i0 * kBlockRows;
    const double* l1 = left + (i0 + 1) * kBlockRows;
    for (std::size_t j0 = i0 / kTileJ * kTileJ; j0 < width; j0 += kTileJ) {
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
      double* g0 = g + i0 * width + j0;
      double* g1 = g0 + width;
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

}  // namespace

Gram upper_gram(std::size_t n_rows, std::size_t n_left, std::size_t n_cols, const std::vector<double>* weights,
                const std::function<void(std::size_t begin, std::size_t rows, double* panel)>& fill) {
  Gram out;
  // Whole tiles: the left operand's rows reach one past an odd n_left, the right's columns a whole tile.
  const std::size_t width = round_up(std::max(n_cols, n_left + 1), kTileJ);
  out.width = width;
  const std::size_t n_chunks = (n_rows + kChunkRows - 1) / kChunkRows;
  std::vector<double> partial(std::max<std::size_t>(n_chunks, 1) * width * width, 0.0);
  parallel_run(
      n_chunks,
      [&](std::size_t c) {
        std::vector<double> right(width * kBlockRows, 0.0);
        std::vector<double> left(weights != nullptr ? width * kBlockRows : 0, 0.0);
        double* g = partial.data() + c * width * width;
        const std::size_t end = std::min(n_rows, (c + 1) * kChunkRows);
        for (std::size_t b = c * kChunkRows; b < end; b += kBlockRows) {
          const std::size_t rows = std::min(kBlockRows, end - b);
          fill(b, rows, right.data());
          for (std::size_t col = 0; col < n_cols; ++col)  // rows past the end add zero products
            std::fill(right.begin() + col * kBlockRows + rows, right.begin() + (col + 1) * kBlockRows, 0.0);
          if (weights != nullptr) {
            // The weighted copy: row r of every column times w_r.
            for (std::size_t col = 0; col < n_cols; ++col) {
              double* dst = left.data() + col * kBlockRows;
              const double* src = right.data() + col * kBlockRows;
              for (std::size_t r = 0; r < rows; ++r) dst[r] = src[r] * (*weights)[b + r];
              std::fill(dst + rows, dst + kBlockRows, 0.0);
            }
          }
          multiply(weights != nullptr ? left.data() : right.data(), right.data(), round_up(rows, 2), n_left, width, g);
        }
      },
      Grain::Fine);
  // Chunk sums added in chunk order, into chunk 0's.
  for (std::size_t c = 1; c < n_chunks; ++c) {
    const double* part = partial.data() + c * width * width;
    for (std::size_t i = 0; i < n_left; ++i)
      for (std::size_t j = i; j < n_cols; ++j) partial[i * width + j] += part[i * width + j];
  }
  partial.resize(width * width);
  out.sums = std::move(partial);
  return out;
}

NormalEquations form_normal_equations(const Matrix& x, std::span<const double> y,
                                      const std::vector<double>* weights) {
  const std::size_t p = x.cols();
  const std::size_t h = p + 1;
  // The extended columns: the features, the intercept's 1.0, then y (whose products give b).
  const Gram g = upper_gram(x.rows(), h, h + 1, weights, [&](std::size_t begin, std::size_t rows, double* panel) {
    for (std::size_t r = 0; r < rows; ++r) {
      const double* src = x.data() + (begin + r) * p;
      for (std::size_t c = 0; c < p; ++c) panel[c * kBlockRows + r] = src[c];
      panel[p * kBlockRows + r] = 1.0;
      panel[h * kBlockRows + r] = y[begin + r];
    }
  });
  NormalEquations eq;
  eq.h = h;
  eq.a.assign(h * h, 0.0);
  eq.b.assign(h, 0.0);
  for (std::size_t i = 0; i < h; ++i) {
    for (std::size_t j = i; j < h; ++j) {
      eq.a[i * h + j] = g.at(i, j);
      eq.a[j * h + i] = g.at(i, j);
    }
    eq.b[i] = g.at(i, h);
  }
  return eq;
}

Result<std::vector<double>> solve_pivoted(std::vector<double> a, std::size_t n, std::vector<double> b, std::size_t k,
                                          std::string_view singular_text) {
  const std::size_t w = n + k;
  // The augmented matrix [A | B].
  std::vector<double> m(n * w);
  for (std::size_t i = 0; i < n; ++i) {
    std::copy(a.begin() + i * n, a.begin() + (i + 1) * n, m.begin() + i * w);
    std::copy(b.begin() + i * k, b.begin() + (i + 1) * k, m.begin() + i * w + n);
  }
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t pivot = j;
    double best = std::fabs(m[j * w + j]);
    for (std::size_t i = j + 1; i < n; ++i) {
      const double v = std::fabs(m[i * w + j]);
      if (v > best) {  // strictly greater: ties keep the earlier row, NaN is never taken
        best = v;
        pivot = i;
      }
    }
    if (best < 1e-12) return TorvoError::numerical(std::string(singular_text));
    if (pivot != j) std::swap_ranges(m.begin() + j * w, m.begin() + (j + 1) * w, m.begin() + pivot * w);
    const double* row_j = m.data() + j * w;
    for (std::size_t i = j + 1; i < n; ++i) {
      double* row_i = m.data() + i * w;
      const double f = row_i[j] / row_j[j];
      for (std::size_t col = j; col < w; ++col) row_i[col] = row_i[col] - row_j[col] * f;
    }
  }
  std::vector<double> x(n * k, 0.0);
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t i = n; i-- > 0;) {
      double s = m[i * w + n + c];
      for (std::size_t col = i + 1; col < n; ++col) s = s - m[i * w + col] * x[col * k + c];
      x[i * k + c] = s / m[i * w + i];
    }
  }
  return x;
}

Result<std::vector<double>> solve_normal_equations(NormalEquations eq, std::string_view singular_text) {
  return solve_pivoted(std::move(eq.a), eq.h, std::move(eq.b), 1, singular_text);
}

}  // namespace torvo
