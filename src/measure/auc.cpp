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

// One row of the ranking: the score's sort key (see descending_key) and the row's flag.
struct RankedRow {
  std::uint64_t key;
  std::uint64_t positive;
};

// A key whose unsigned order is the descending order of the scores; every NaN sorts last.
// The mapping is one to one on the non-NaN doubles, so the score can be read back from the key.
std::uint64_t descending_key(double score) {
  if (std::isnan(score)) return ~std::uint64_t{0};
  const auto bits = std::bit_cast<std::uint64_t>(score);
  const std::uint64_t ascending = (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
  return ~ascending;
}

double score_of(std::uint64_t key) {
  const std::uint64_t ascending = ~key;
  const std::uint64_t bits = (ascending >> 63) != 0 ? ascending & ~(std::uint64_t{1} << 63) : ~ascending;
  return std::bit_cast<double>(bits);  // the NaN key reads back as a NaN
}

// Stable sort by key: a least-significant-digit radix sort (8-bit digits), skipping the digits
// that every key shares.
void sort_by_key(std::vector<RankedRow>& rows) {
  constexpr int kBits = 8;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  constexpr int kPasses = 64 / kBits;
  const std::size_t n = rows.size();
  if (n < 2) return;
  if (n < 512) {
    std::stable_sort(rows.begin(), rows.end(), [](const RankedRow& a, const RankedRow& b) { return a.key < b.key; });
    return;
  }
  std::vector<std::array<std::size_t, kBuckets>> histograms(kPasses);
  for (auto& h : histograms) h.fill(0);
  for (const RankedRow& r : rows) {
    for (int p = 0; p < kPasses; ++p) ++histograms[p][(r.key >> (p * kBits)) & (kBuckets - 1)];
  }
  std::vector<RankedRow> out(n);
  for (int p = 0; p < kPasses; ++p) {
    auto& h = histograms[p];
    const int shift = p * kBits;
    if (h[(rows[0].key >> shift) & (kBuckets - 1)] == n) continue;  // one bucket holds every key
    std::size_t offset = 0;
    for (auto& count : h) {
      const std::size_t c = count;
      count = offset;
      offset += c;
    }
    for (const RankedRow& r : rows) out[h[(r.key >> shift) & (kBuckets - 1)]++] = r;
    rows.swap(out);
  }
}

}  // namespace

double auc_binary(ValueSpan scores, std::span<const bool> flags) {
  // Only paired entries take part, so lists of different lengths are never read past their ends.
  const std::size_t n = std::min(scores.size(), flags.size());
  std::vector<RankedRow> rows(n);
  std::uint64_t positives = 0;
  for (std::size_t i = 0; i < n; ++i) {
    rows[i] = {descending_key(scores[i]), flags[i] ? 1u : 0u};
    positives += rows[i].positive;
  }
  if (positives == 0) return 0.5;
  const double p = static_cast<double>(positives);
  const double negatives = static_cast<double>(n - positives);
  if (negatives == 0.0) return 0.5;
  sort_by_key(rows);

  std::uint64_t tp = 0, fp = 0;
  double area = 0.0;
  std::size_t i = 0;
  while (i < n) {
    const double threshold = score_of(rows[i].key);
    const std::uint64_t tp_before = tp, fp_before = fp;
    // A run always takes its first row, even a NaN or infinite one that equals nothing.
    do {
      if (rows[i].positive != 0) ++tp; else ++fp;
      ++i;
    } while (i < n && std::fabs(score_of(rows[i].key) - threshold) < kMachineEpsilon);
    area += static_cast<double>(tp_before + tp) * static_cast<double>(fp - fp_before) * 0.5;
  }
  return area / (negatives * p);
}

}  // namespace torvo
