// The buffers of one feature's search in a CART grower, templated on the grower's criterion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "learner/tree/criteria.hpp"
#include "learner/tree/row_sort.hpp"

namespace torvo {

// The buffers of one feature's search: the gathered values, the sort, the sorted order and the
// node's rows in that order. Each is sized for the largest node it serves.
template <SplitCriterion C>
struct FeatureScratch {
  std::vector<double> vals, sv, sorted_y, sorted_w;
  std::vector<SortItem> items, tmp_items;
  std::vector<RankItem> rank_items, rank_tmp;
  std::vector<std::uint32_t> order, sorted_lab;
  // In a parallel search: this set's criterion copy, and the best candidate it searched (whose
  // sorted order kept_order holds).
  std::optional<C> crit;
  std::size_t best = 0;
  std::vector<std::uint32_t> kept_order;

  // Sorting buffers only when `sorting` (a search that only partitions gathers values alone):
  // for sorts by rank when `ranks`, by order key when `keys`; a buffer of gathered values unless
  // `values` is false (a sort by rank keys reads none). Each buffer is checked on its own:
  // sorted orders change hands (with the grower's chosen order and between a set's two orders),
  // so one buffer's size says nothing about another's.
  void size_for(std::size_t n, bool ranks, bool keys, bool sorting, bool values = true) {
    const auto fit = [n](auto& v) {
      if (v.size() < n) v.resize(n);
    };
    if (values) fit(vals);
    if (!sorting) return;
    fit(sv);
    fit(order);
    fit(kept_order);
    if constexpr (C::kClassification)
      fit(sorted_lab);
    else
      fit(sorted_y);
    if constexpr (C::kWeighted) fit(sorted_w);
    if (ranks) {
      fit(rank_items);
      fit(rank_tmp);
    }
    if (keys) {
      fit(items);
      fit(tmp_items);
    }
  }
};

}  // namespace torvo
