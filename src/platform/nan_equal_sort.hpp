// Stable sorting by a double key under which any comparison involving NaN counts as "equal".
//
// That comparison is not a strict weak ordering, so std::stable_sort must not be given it. A plain
// top-down merge sort needs nothing but the comparison itself: it always terminates, always yields a
// permutation, keeps equal keys in input order, and for NaN-free keys gives the ordinary stable order.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace torvo {

namespace detail {

template <class T, class Before>
void merge_sort_range(std::vector<T>& items, std::vector<T>& scratch, std::size_t low, std::size_t high,
                      const Before& before) {
  if (high - low < 2) return;
  const std::size_t mid = low + (high - low) / 2;
  merge_sort_range(items, scratch, low, mid, before);
  merge_sort_range(items, scratch, mid, high, before);
  std::size_t i = low, j = mid, out = low;
  // Take from the right run only when it strictly comes first: ties keep the left run's element first.
  while (i < mid && j < high) scratch[out++] = before(items[j], items[i]) ? std::move(items[j++]) : std::move(items[i++]);
  while (i < mid) scratch[out++] = std::move(items[i++]);
  while (j < high) scratch[out++] = std::move(items[j++]);
  for (std::size_t k = low; k < high; ++k) items[k] = std::move(scratch[k]);
}

}  // namespace detail

// Stable merge sort of `items`; `before(a, b)` says a strictly precedes b. The comparison need not be
// transitive.
template <class T, class Before>
void stable_merge_sort(std::vector<T>& items, const Before& before) {
  if (items.size() < 2) return;
  std::vector<T> scratch(items.size());
  detail::merge_sort_range(items, scratch, 0, items.size(), before);
}

// a strictly below b, with NaN on either side counting as equal.
inline bool nan_equal_less(double a, double b) { return !std::isnan(a) && !std::isnan(b) && a < b; }

}  // namespace torvo
