#include "learner/quantile_forest/sorted_runs_select.hpp"

#include <algorithm>

#include "platform/nan_last.hpp"

namespace torvo {

namespace {

// Windows this small are gathered and selected directly.
constexpr std::size_t kGatherLimit = 48;

}  // namespace

double SortedRunsSelect::select(std::size_t k) {
  auto before = [](const Candidate& a, const Candidate& b) {
    if (nan_last_less(a.value, b.value)) return true;
    if (nan_last_less(b.value, a.value)) return false;
    return a.order != b.order ? a.order < b.order : a.at < b.at;
  };
  active_.assign(runs_.begin(), runs_.end());
  std::size_t width = 0;
  for (const Run& r : active_) width += r.hi - r.lo;
  while (true) {
    candidates_.clear();
    if (width <= kGatherLimit) {
      for (const Run& r : active_)
        for (std::size_t i = r.lo; i < r.hi; ++i) candidates_.push_back({r.values[i], r.order, i, 1});
      std::nth_element(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(k), candidates_.end(),
                       before);
      return candidates_[k].value;
    }
    // Pivot: the weighted median of every window's element at the rank's relative place, which
    // lies close to the answer and always removes a share of the candidates.
    const double share = static_cast<double>(k) / static_cast<double>(width);
    for (const Run& r : active_) {
      const std::size_t w = r.hi - r.lo;
      const std::size_t at = r.lo + std::min(w - 1, static_cast<std::size_t>(share * static_cast<double>(w)));
      candidates_.push_back({r.values[at], r.order, at, w});
    }
    std::sort(candidates_.begin(), candidates_.end(), before);
    std::size_t reached = 0;
    const Candidate* pivot = &candidates_.back();
    for (const Candidate& c : candidates_) {
      reached += c.weight;
      if (2 * reached >= width) {
        pivot = &c;
        break;
      }
    }
    // Cut every window at the pivot: equal values of earlier runs come before it, of later runs after.
    std::size_t below = 0;
    for (Run& r : active_) {
      const double* lo = r.values + r.lo;
      const double* hi = r.values + r.hi;
      if (r.order < pivot->order) {
        r.cut = static_cast<std::size_t>(std::upper_bound(lo, hi, pivot->value, nan_last_less) - r.values);
      } else if (r.order > pivot->order) {
        r.cut = static_cast<std::size_t>(std::lower_bound(lo, hi, pivot->value, nan_last_less) - r.values);
      } else {
        r.cut = pivot->at;
      }
      below += r.cut - r.lo;
    }
    if (k == below) return pivot->value;
    if (k < below) {
      for (Run& r : active_) r.hi = r.cut;
      width = below;
    } else {
      const std::uint32_t pivot_order = pivot->order;
      for (Run& r : active_) r.lo = r.order == pivot_order ? r.cut + 1 : r.cut;
      k -= below + 1;
      width -= below + 1;
    }
    std::erase_if(active_, [](const Run& r) { return r.lo == r.hi; });
  }
}

}  // namespace torvo
