// Large nodes read each feature's values (and ranks) in ascending row order, a pass the hardware
// prefetches, instead of in list order, a cache miss per row once the rows are shuffled. This holds
// the node's (row, position) pairs sorted by row and gathers a column through them into list order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "learner/tree/row_sort.hpp"

namespace torvo {

class RowOrderGather {
 public:
  // Sorts the node's rows (list) by row when that pays off for a table of `table_rows` rows: a
  // large node, not a small share of the table, and a list not already in row order. Otherwise
  // ready() is false until the next prepare.
  void prepare(std::span<const std::size_t> list, std::size_t table_rows);
  // No pairs for the current node (its columns are read some other way).
  void clear() { ready_ = false; }
  bool ready() const { return ready_; }

  // The node's values of a column (rows `stride` apart) into vals, in list order. Reads only this
  // object's pairs, so several features may gather at once.
  void gather(const double* col, std::size_t stride, double* vals) const;
  // The same, and each row's column rank into items, in list order.
  void gather(const double* col, std::size_t stride, const std::uint32_t* rank, double* vals,
              RankItem* items) const;
  // Each row's column rank alone into items, in list order.
  void gather(const std::uint32_t* rank, RankItem* items) const;

 private:
  std::vector<RankItem> by_row_, tmp_;  // (row, position in the list) pairs, by row
  bool ready_ = false;
};

}  // namespace torvo
