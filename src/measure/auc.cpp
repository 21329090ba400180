// auc_binary: rank the scores once, then walk runs of tied scores.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "measure/measure_values.hpp"

namespace torvo {

namespace {

struct ScoredRow {
  double score;
  bool positive;
};

// A key whose unsigned order is the descending order of the scores; every NaN sorts last.
std::uint64_t descending_key(double score) {
  if (std::isnan(score)) return ~std::uint64_t{0};
  const auto bits = std::bit_cast<std::uint64_t>(score);
  const std::uint64_t ascending = (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
  return ~ascending;
}

// Stable sort by descending score: a least-significant-digit radix sort over the 64-bit keys
// (11-bit digits), skipping the digits every key shares.
void sort_descending(std::vector<ScoredRow>& rows) {
  constexpr int kBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  constexpr int kPasses = (64 + kBits - 1) / kBits;
  const std::size_t n = rows.size();
  if (n < 2) return;
  if (n < 256) {
    std::stable_sort(rows.begin(), rows.end(), [](const ScoredRow& a, const ScoredRow& b) {
      return descending_key(a.score) < descending_key(b.score);
    });
    return;
  }
  std::vector<std::array<std::size_t, kBuckets>> histograms(kPasses);
  for (auto& h : histograms) h.fill(0);
  std::vector<std::uint64_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = descending_key(rows[i].score);
    keys[i] = k;
    for (int p = 0; p < kPasses; ++p) ++histograms[p][(k >> (p * kBits)) & (kBuckets - 1)];
  }
  std::vector<ScoredRow> rows_out(n);
  std::vector<std::uint64_t> keys_out(n);
  for (int p = 0; p < kPasses; ++p) {
    auto& h = histograms[p];
    const int shift = p * kBits;
    if (h[(keys[0] >> shift) & (kBuckets - 1)] == n) continue;  // one bucket holds every key
    std::size_t offset = 0;
    for (auto& count : h) {
      const std::size_t c = count;
      count = offset;
      offset += c;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t at = h[(keys[i] >> shift) & (kBuckets - 1)]++;
      rows_out[at] = rows[i];
      keys_out[at] = keys[i];
    }
    rows.swap(rows_out);
    keys.swap(keys_out);
  }
}

}  // namespace

double auc_binary(ValueSpan scores, std::span<const bool> flags) {
  // Only paired entries take part, so lists of different lengths are never read past their ends.
  const std::size_t n = std::min(scores.size(), flags.size());
  std::vector<ScoredRow> rows(n);
  std::uint64_t positives = 0;
  for (std::size_t i = 0; i < n; ++i) {
    rows[i] = {scores[i], flags[i]};
    positives += flags[i] ? 1 : 0;
  }
  if (positives == 0) return 0.5;
  const double p = static_cast<double>(positives);
  const double negatives = static_cast<double>(n - positives);
  if (negatives == 0.0) return 0.5;
  sort_descending(rows);

  std::uint64_t tp = 0, fp = 0;
  double area = 0.0;
  std::size_t i = 0;
  while (i < n) {
    const double threshold = rows[i].score;
    const std::uint64_t tp_before = tp, fp_before = fp;
    // A run always takes its first row, even a NaN or infinite one that equals nothing.
    do {
      if (rows[i].positive) ++tp; else ++fp;
      ++i;
    } while (i < n && std::fabs(rows[i].score - threshold) < kMachineEpsilon);
    area += static_cast<double>(tp_before + tp) * static_cast<double>(fp - fp_before) * 0.5;
  }
  return area / (negatives * p);
}

}  // namespace torvo
