// Lloyd iterations of k-means from given initial centroids: assignment to the strictly nearest
// centroid, member sums in row order, repair of empty clusters, centroid means.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/matrix.hpp"
#include "platform/parallel.hpp"

namespace torvo {

inline constexpr std::size_t kRowsPerTask = 512;  // rows one pool task assigns or measures

// Runs body(begin, end) over consecutive row ranges, in parallel.
template <class Body>
void for_row_ranges(std::size_t n, const Body& body) {
  const std::size_t tasks = (n + kRowsPerTask - 1) / kRowsPerTask;
  parallel_run(tasks, [&](std::size_t t) { body(t * kRowsPerTask, std::min(n, (t + 1) * kRowsPerTask)); },
               Grain::Fine);
}

class Lloyd {
 public:
  // `prune`: skip distances that provably cannot change a row's label (the result is the same).
  Lloyd(const Matrix& x, Matrix centroids, bool prune);

  // At most max_iter iterations; stops after an iteration that changed no label.
  void run(std::size_t max_iter);

  // Sum over rows, in row order, of the squared distance to the row's centroid.
  double inertia() const;
  std::vector<std::int32_t> labels() const { return {labels_.begin(), labels_.end()}; }
  Matrix take_centroids() { return std::move(centroids_); }

 private:
  bool assign();
  // A row whose bounds could not rule out a change: its own distance, then if need be all of them.
  void assign_unsure_row(std::size_t i, bool& changed);
  void accumulate();
  void fill_unknown_distances();
  bool repair_empty_clusters();
  void update_centroids();

  const Matrix& x_;
  std::size_t n_, p_, k_;
  bool prune_;
  Matrix centroids_;
  std::vector<std::size_t> labels_;
  // The row's distance to its nearest centroid in this iteration's assignment; known_[i] is 0 when
  // the row was skipped (the repair of empty clusters then fills it in).
  std::vector<double> distance_;
  std::vector<char> known_;
  Matrix sums_;
  std::vector<std::size_t> counts_;
  std::vector<std::size_t> members_;       // rows grouped by cluster, in row order within a cluster
  std::vector<std::size_t> member_start_;
  // 1 when the cluster's members changed since its sum was formed (or the sum was patched).
  std::vector<std::atomic<unsigned char>> stale_;  // cluster j's rows: members_[member_start_[j] .. member_start_[j + 1])
  std::vector<double> panels_;

  // Pruning (Hamerly's bounds): upper_[i] >= the exact distance of row i to its centroid, lower_[i]
  // <= the exact distance to every other centroid; +inf / -inf when unknown. shift_[j] >= the exact
  // distance centroid j moved in the last update.
  double slack_;  // relative error bound of one computed distance, with room to spare
  // others_shift_[j] >= the shift of every centroid other than j.
  std::vector<double> upper_, lower_, shift_, others_shift_;
};

}  // namespace torvo
