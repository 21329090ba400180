#include "cluster/dbscan.hpp"

#include "cluster/range_index.hpp"

namespace torvo {

std::vector<std::size_t> DBSCAN::range_query(const Matrix& x, std::size_t i) const {
  std::vector<std::size_t> out;
  brute_force_range_query(x, i, eps, out);
  return out;
}

std::vector<std::int32_t> DBSCAN::fit_predict(const Matrix& x) const {
  const std::size_t n = x.rows();
  std::vector<std::int32_t> labels(n, -1);
  const RangeIndex index(x, eps);
  std::vector<std::size_t> neighbours;
  std::vector<std::size_t> seeds;            // grows while it is walked
  std::vector<char> in_seeds(n, 0);          // membership of the current cluster's seed list
  std::int32_t next_cluster = 0;
  for (std::size_t m = 0; m < n; ++m) {
    if (labels[m] != -1) continue;
    index.query(m, neighbours);
    if (neighbours.size() < min_pts) continue;  // noise for now; a later cluster may still reach it
    const std::int32_t cluster = next_cluster++;
    labels[m] = cluster;
    seeds.clear();
    for (std::size_t r : neighbours) {
      if (r == m) continue;
      seeds.push_back(r);
      in_seeds[r] = 1;
    }
    for (std::size_t position = 0; position < seeds.size(); ++position) {
      const std::size_t s = seeds[position];
      if (labels[s] == -1) {
        labels[s] = cluster;
      } else if (labels[s] != cluster) {
        continue;  // already another cluster's
      }
      index.query(s, neighbours);
      if (neighbours.empty() || neighbours.size() < min_pts) continue;  // s is not a core point
      for (std::size_t r : neighbours) {
        if (labels[r] == -1 && !in_seeds[r]) {
          seeds.push_back(r);
          in_seeds[r] = 1;
        }
      }
    }
    for (std::size_t s : seeds) in_seeds[s] = 0;
  }
  return labels;
}

}  // namespace torvo
