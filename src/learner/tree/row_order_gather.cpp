/*
 * Keeps, for a large node, its (row, list position) pairs sorted by row, so that each gather reads
 * a column in ascending row order and writes every value or rank to its entry's list position.
 * Callers check ready() after prepare and read the columns another way when it is false.
 */
#include "learner/tree/row_order_gather.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace torvo {

void RowOrderGather::prepare(std::span<const std::size_t> list, std::size_t table_rows) {
  constexpr std::size_t kMinRows = std::size_t{1} << 13;
  ready_ = false;
  const std::size_t n = list.size();
  // Skipped below 8192 rows, when the node is under a sixteenth of the table (10000 rows of
  // 200000: 160000 < 200000), when rows exceed 32 bits, or when the list is already in row order.
  if (n < kMinRows || n * 16 < table_rows || table_rows > std::numeric_limits<std::uint32_t>::max() ||
      std::is_sorted(list.begin(), list.end()))
    return;
  by_row_.resize(n);
  tmp_.resize(n);
  for (std::size_t i = 0; i < n; ++i) by_row_[i] = {static_cast<std::uint32_t>(list[i]), static_cast<std::uint32_t>(i)};
  // The key width is the bits of the largest row, bit_width(999) = 10 for 1000 rows, and stability
  // keeps a repeated row's positions ascending.
  stable_sort_ranks(std::span<RankItem>(by_row_.data(), n), std::span<RankItem>(tmp_.data(), n),
                    static_cast<unsigned>(std::bit_width(table_rows - 1)));
  ready_ = true;
}

void RowOrderGather::gather(const double* col, std::size_t stride, double* vals) const {
  for (const RankItem& e : by_row_) vals[e.pos] = col[e.key * stride];
}

void RowOrderGather::gather(const double* col, std::size_t stride, const std::uint32_t* rank, double* vals,
                            RankItem* items) const {
  for (const RankItem& e : by_row_) {
    vals[e.pos] = col[e.key * stride];
    items[e.pos] = {rank[e.key], e.pos};
  }
}

void RowOrderGather::gather(const std::uint32_t* rank, RankItem* items) const {
  for (const RankItem& e : by_row_) items[e.pos] = {rank[e.key], e.pos};
}

}  // namespace torvo
