#include "cluster/lloyd.hpp"

#include <cmath>
#include <limits>

#include "cluster/euclidean.hpp"

namespace torvo {

// Pruning never changes a label. A computed distance d' = fl(sqrt(s')) of exact distance d, with s'
// summed over p columns in order, satisfies |d' - d| <= ((p + 4) / 2) u d + 2^-500 (u = 2^-53; the
// absolute term covers underflow). slack_ = (p + 16) 2^-52 bounds that relative error with room for
// the rounding of the bound arithmetic itself, and kTiny bounds the absolute term.
//
// A row is skipped when upper (1 + slack) + kTiny < lower (1 - slack) - kTiny: then every computed
// distance to another centroid exceeds the computed distance to its own, so the plain assignment
// would keep the label (a strictly nearer centroid is needed to move it, and NaN never wins).
// Bounds move with the centroids by the triangle inequality, each update rounded outwards.

namespace {

constexpr std::size_t kLanes = 8;  // centroids compared with one row at a time
constexpr double kTiny = 0x1.0p-400;
constexpr double kOutward = 0x1.0p-50;  // relative widening of each bound update
constexpr double kInf = std::numeric_limits<double>::infinity();

// The centroids in panels of kLanes: panel g holds, column after column, centroids g*kLanes ..
// g*kLanes+kLanes-1 (missing ones as 0, never compared).
void fill_panels(const Matrix& centroids, std::vector<double>& panels) {
  const std::size_t k = centroids.rows();
  const std::size_t p = centroids.cols();
  const std::size_t groups = (k + kLanes - 1) / kLanes;
  panels.assign(groups * p * kLanes, 0.0);
  for (std::size_t j = 0; j < k; ++j) {
    double* panel = panels.data() + (j / kLanes) * p * kLanes + j % kLanes;
    for (std::size_t c = 0; c < p; ++c) panel[c * kLanes] = centroids(j, c);
  }
}

struct Nearest {
  std::size_t best = 0;
  double distance = kInf;  // to the best centroid; +inf when no distance is comparable
  double runner_up = kInf;  // the smallest distance to any other centroid
  bool any_nan = false;
};

// Distances to centroids 0, 1, ..., k-1 in order from +inf and cluster 0; a centroid replaces the
// best only when strictly nearer, so ties keep the lower index and NaN never wins. Each distance is
// the sum euclidean_distance forms, kLanes centroids side by side.
Nearest nearest(const double* row, const std::vector<double>& panels, std::size_t k, std::size_t p) {
  Nearest out;
  for (std::size_t first = 0; first < k; first += kLanes) {
    const double* panel = panels.data() + (first / kLanes) * p * kLanes;
    double acc[kLanes] = {};
    for (std::size_t c = 0; c < p; ++c) {
      const double v = row[c];
      for (std::size_t l = 0; l < kLanes; ++l) {
        const double d = v - panel[c * kLanes + l];
        acc[l] += d * d;
      }
    }
    const std::size_t lanes = std::min(kLanes, k - first);
    for (std::size_t l = 0; l < lanes; ++l) {
      const double distance = std::sqrt(acc[l]);
      if (distance < out.distance) {
        out.runner_up = out.distance;
        out.distance = distance;
        out.best = first + l;
      } else if (distance < out.runner_up) {
        out.runner_up = distance;
      } else if (std::isnan(distance)) {
        out.any_nan = true;
      }
    }
  }
  return out;
}

}  // namespace

Lloyd::Lloyd(const Matrix& x, Matrix centroids, bool prune)
    : x_(x), n_(x.rows()), p_(x.cols()), k_(centroids.rows()), prune_(prune), centroids_(std::move(centroids)),
      labels_(n_, 0), distance_(n_, 0.0), known_(n_, 1), sums_(k_, p_), counts_(k_, 0),
      stale_(k_), slack_(static_cast<double>(p_ + 16) * 0x1.0p-52), upper_(n_, kInf), lower_(n_, -kInf),
      shift_(k_, 0.0), others_shift_(k_, 0.0) {
  for (auto& flag : stale_) flag.store(1, std::memory_order_relaxed);
}

void Lloyd::run(std::size_t max_iter) {
  for (std::size_t iteration = 1; iteration <= max_iter; ++iteration) {
    bool changed = assign();
    accumulate();
    changed = repair_empty_clusters() || changed;
    update_centroids();
    if (!changed) break;
  }
}

double Lloyd::inertia() const {
  std::vector<double> squared(n_);
  for_row_ranges(n_, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      squared[i] = squared_distance(x_.row(i).data(), centroids_.row(labels_[i]).data(), p_);
    }
  });
  double total = 0.0;
  for (double s : squared) total += s;
  return total;
}

bool Lloyd::assign() {
  fill_panels(centroids_, panels_);
  const std::size_t tasks = (n_ + kRowsPerTask - 1) / kRowsPerTask;
  std::vector<char> changed_by_task(tasks, 0);
  for_row_ranges(n_, [&](std::size_t begin, std::size_t end) {
    bool changed = false;
    for (std::size_t i = begin; i < end; ++i) {
      if (prune_) {
        // Move the bounds with the centroids; most rows stop here.
        const std::size_t own = labels_[i];
        const double upper = (upper_[i] + shift_[own]) * (1.0 + kOutward);
        const double lower = (lower_[i] - others_shift_[own]) * (1.0 - kOutward);
        upper_[i] = upper;
        lower_[i] = lower;
        if (upper * (1.0 + slack_) + kTiny < lower * (1.0 - slack_) - kTiny) {
          known_[i] = 0;
          continue;
        }
      }
      assign_unsure_row(i, changed);
    }
    changed_by_task[begin / kRowsPerTask] = changed;
  });
  return std::find(changed_by_task.begin(), changed_by_task.end(), 1) != changed_by_task.end();
}

void Lloyd::assign_unsure_row(std::size_t i, bool& changed) {
  const double* row = x_.row(i).data();
  const std::size_t own = labels_[i];
  if (prune_) {
    const double beaten_below = lower_[i] * (1.0 - slack_) - kTiny;  // every other computed distance exceeds it
    const double own_distance = euclidean_distance(row, centroids_.row(own).data(), p_);
    if (own_distance < beaten_below) {
      upper_[i] = own_distance * (1.0 + slack_) + kTiny;
      distance_[i] = own_distance;
      known_[i] = 1;
      return;
    }
  }
  const Nearest found = nearest(row, panels_, k_, p_);
  distance_[i] = found.distance;
  known_[i] = 1;
  if (found.best != own) {
    labels_[i] = found.best;
    changed = true;
    stale_[own].store(1, std::memory_order_relaxed);
    stale_[found.best].store(1, std::memory_order_relaxed);
  }
  // Bounds only from finite distances: an overflowed or NaN distance says nothing exact.
  const bool alone = k_ == 1;
  if (!found.any_nan && std::isfinite(found.distance) && (alone || std::isfinite(found.runner_up))) {
    upper_[i] = found.distance * (1.0 + slack_) + kTiny;
    lower_[i] = alone ? kInf : found.runner_up * (1.0 - slack_) - kTiny;
  } else {
    upper_[i] = kInf;
    lower_[i] = -kInf;
  }
}

// Each cluster's sum of member rows in row order, and its member count. A cluster whose members are
// those of its last sum keeps that sum (the same additions would give the same bits); the others
// are summed side by side, their rows first grouped by cluster in row order (a counting sort).
void Lloyd::accumulate() {
  std::fill(counts_.begin(), counts_.end(), 0);
  for (std::size_t i = 0; i < n_; ++i) ++counts_[labels_[i]];
  constexpr std::size_t kKept = static_cast<std::size_t>(-1);
  std::vector<std::size_t> slot(k_, kKept);
  member_start_.assign(1, 0);
  std::vector<std::size_t> to_sum;
  for (std::size_t j = 0; j < k_; ++j) {
    if (!stale_[j].load(std::memory_order_relaxed)) continue;
    slot[j] = to_sum.size();
    to_sum.push_back(j);
    member_start_.push_back(member_start_.back() + counts_[j]);
  }
  if (to_sum.empty()) return;
  members_.resize(member_start_.back());
  std::vector<std::size_t> next(member_start_.begin(), member_start_.end() - 1);
  for (std::size_t i = 0; i < n_; ++i) {
    const std::size_t t = slot[labels_[i]];
    if (t != kKept) members_[next[t]++] = i;
  }
  parallel_run(to_sum.size(), [&](std::size_t t) {
    const std::size_t j = to_sum[t];
    double* __restrict__ sum = sums_.row_mut(j).data();
    std::fill(sum, sum + p_, 0.0);
    for (std::size_t m = member_start_[t]; m < member_start_[t + 1]; ++m) {
      const double* __restrict__ row = x_.row(members_[m]).data();
      for (std::size_t c = 0; c < p_; ++c) sum[c] += row[c];  // column by column: lanes never mix
    }
    stale_[j].store(0, std::memory_order_relaxed);
  });
}

// A skipped row's distance is the one the full assignment would have recorded: the same sum to the
// same centroid.
void Lloyd::fill_unknown_distances() {
  for_row_ranges(n_, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (known_[i]) continue;
      distance_[i] = euclidean_distance(x_.row(i).data(), centroids_.row(labels_[i]).data(), p_);
      known_[i] = 1;
    }
  });
}

// At most k passes: the lowest empty cluster takes the row of largest recorded distance (the highest
// row on ties). Recorded distances are never NaN (a row with no comparable centroid keeps +inf), so
// the scan always finds a row.
bool Lloyd::repair_empty_clusters() {
  if (std::find(counts_.begin(), counts_.end(), 0) == counts_.end()) return false;
  fill_unknown_distances();
  bool changed = false;
  for (std::size_t pass = 0; pass < k_; ++pass) {
    const auto empty = std::find(counts_.begin(), counts_.end(), 0);
    if (empty == counts_.end()) break;
    const auto target = static_cast<std::size_t>(empty - counts_.begin());
    std::size_t far = 0;
    double far_distance = -kInf;
    for (std::size_t i = 0; i < n_; ++i) {
      if (distance_[i] >= far_distance) {
        far_distance = distance_[i];
        far = i;
      }
    }
    const std::size_t old = labels_[far];
    const double* row = x_.row(far).data();
    double* old_sum = sums_.row_mut(old).data();
    double* new_sum = sums_.row_mut(target).data();
    for (std::size_t c = 0; c < p_; ++c) {
      old_sum[c] -= row[c];
      new_sum[c] = row[c];
    }
    --counts_[old];
    counts_[target] = 1;
    labels_[far] = target;
    distance_[far] = 0.0;
    stale_[old].store(1, std::memory_order_relaxed);  // both sums were patched, not summed in row order
    stale_[target].store(1, std::memory_order_relaxed);
    upper_[far] = kInf;  // its bounds referred to the old cluster
    lower_[far] = -kInf;
    changed = true;
  }
  return changed;
}

// Members' mean; a cluster still without members keeps its centroid. Records how far each moved.
void Lloyd::update_centroids() {
  std::vector<double> previous(p_);
  for (std::size_t j = 0; j < k_; ++j) {
    shift_[j] = kTiny;
    if (counts_[j] == 0) continue;
    const double count = static_cast<double>(counts_[j]);
    const double* sum = sums_.row(j).data();
    double* centroid = centroids_.row_mut(j).data();
    std::copy(centroid, centroid + p_, previous.begin());
    for (std::size_t c = 0; c < p_; ++c) centroid[c] = sum[c] / count;
    const double moved = euclidean_distance(previous.data(), centroid, p_);
    shift_[j] = std::isfinite(moved) ? moved * (1.0 + slack_) + kTiny : kInf;
  }
  // What the other centroids moved at most, for each cluster: the largest shift, or the second
  // largest for the cluster that moved most.
  double largest = 0.0, second = 0.0;
  std::size_t largest_at = 0;
  for (std::size_t j = 0; j < k_; ++j) {
    if (shift_[j] > largest) {
      second = largest;
      largest = shift_[j];
      largest_at = j;
    } else if (shift_[j] > second) {
      second = shift_[j];
    }
  }
  for (std::size_t j = 0; j < k_; ++j) others_shift_[j] = j == largest_at ? second : largest;
}

}  // namespace torvo
