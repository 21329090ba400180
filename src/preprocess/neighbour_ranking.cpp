#include "preprocess/neighbour_ranking.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <span>

#include "platform/parallel.hpp"

namespace torvo::oversampling {

namespace {

// Up to this many neighbours are kept by insertion; more go through a partial sort.
constexpr std::size_t kInsertionLimit = 16;

// The class's rows column by column (column j of the members at cols[j * n_c ...]), so that the
// distances from one base to every member are built one column at a time across members: each
// member's sum still runs over the columns in order, and the loop over members vectorises.
std::vector<double> member_columns(const Matrix& x, const std::vector<std::size_t>& members) {
  const std::size_t n_c = members.size(), p = x.cols();
  std::vector<double> cols(n_c * p);
  for (std::size_t m = 0; m < n_c; ++m) {
    const double* row = x.data() + members[m] * p;
    for (std::size_t j = 0; j < p; ++j) cols[j * n_c + m] = row[j];
  }
  return cols;
}

// Distances from member `base` to every member (the base's own entry is 0 and never used).
void distances_from(const std::vector<double>& cols, std::size_t n_c, std::size_t p, std::span<const double> base_row,
                    std::vector<double>& dist) {
  std::fill(dist.begin(), dist.end(), 0.0);
  double* acc = dist.data();
  for (std::size_t j = 0; j < p; ++j) {
    const double b = base_row[j];
    const double* col = cols.data() + j * n_c;
    for (std::size_t m = 0; m < n_c; ++m) {
      const double d = col[m] - b;
      acc[m] += d * d;
    }
  }
  for (std::size_t m = 0; m < n_c; ++m) acc[m] = std::sqrt(acc[m]);
}

// The first `need` candidates (every member but `base` that `within` admits) in the order of a stable sort by distance,
// that is by (distance, member position). Distances are never NaN (features are finite), so this
// is a strict weak order and its prefix equals the stable sort's.
void nearest_candidates(const std::vector<double>& dist, std::size_t base, std::size_t need,
                        const WithinRadius* within, std::vector<std::size_t>& out) {
  out.clear();
  for (std::size_t m = 0; m < dist.size(); ++m)
    if (m != base && (!within || within->admits(base, m))) out.push_back(m);
  auto before = [&](std::size_t a, std::size_t b) { return dist[a] < dist[b] || (dist[a] == dist[b] && a < b); };
  std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(need - 1), out.end(), before);
  out.resize(need);
  std::sort(out.begin(), out.end(), before);
}

// The nearest few candidates of one base, fed in member order. Kept sorted by (distance, member
// position); a later member never displaces an equal distance, as in the stable sort. The square
// root is taken only for a squared sum that could enter: sqrt is monotone, so a squared sum above
// the worst kept one has a root at least as large, and a later member needs a strictly smaller one.
class NearestFew {
 public:
  void reset(std::size_t need) {
    need_ = need;
    size_ = 0;
  }
  void offer(std::size_t member, double squared) {
    if (size_ == need_) {
      if (squared > bound_) return;
      const double d = std::sqrt(squared);
      if (!(d < dist_[size_ - 1])) return;
      insert(member, squared, d, size_ - 1);
    } else {
      insert(member, squared, std::sqrt(squared), size_++);
    }
    if (size_ == need_) bound_ = squared_[size_ - 1];
  }
  std::size_t operator[](std::size_t rank) const { return member_[rank]; }

 private:
  void insert(std::size_t member, double squared, double d, std::size_t pos) {
    while (pos > 0 && d < dist_[pos - 1]) {
      member_[pos] = member_[pos - 1];
      squared_[pos] = squared_[pos - 1];
      dist_[pos] = dist_[pos - 1];
      --pos;
    }
    member_[pos] = member;
    squared_[pos] = squared;
    dist_[pos] = d;
  }

  std::size_t need_ = 0, size_ = 0;
  double bound_ = 0.0;
  std::array<std::size_t, kInsertionLimit> member_{};
  std::array<double, kInsertionLimit> squared_{};
  std::array<double, kInsertionLimit> dist_{};
};

// Squared distances from a group of bases to a tile of members, column by column: every member's
// sum still runs over the columns in order, the loop over members vectorises, and the tile stays
// in the first-level cache while each of its columns serves every base of the group.
constexpr std::size_t kGroup = 8;
constexpr std::size_t kTile = 256;

struct GroupWork {
  std::array<double, kGroup * kTile> acc;
  std::array<NearestFew, kGroup> nearest;
};

void rank_group(const std::vector<double>& cols, std::size_t n_c, std::size_t p, const Matrix& x,
                const std::vector<std::size_t>& members, const std::size_t* bases, std::size_t count,
                const std::vector<std::size_t>& depth, GroupWork& work, const WithinRadius* within) {
  std::array<const double*, kGroup> base_rows{};
  for (std::size_t g = 0; g < count; ++g) {
    base_rows[g] = x.data() + members[bases[g]] * p;
    work.nearest[g].reset(depth[bases[g]]);
  }
  for (std::size_t lo = 0; lo < n_c; lo += kTile) {
    const std::size_t len = std::min(kTile, n_c - lo);
    std::fill(work.acc.begin(), work.acc.begin() + static_cast<std::ptrdiff_t>(count * kTile), 0.0);
    for (std::size_t j = 0; j < p; ++j) {
      const double* col = cols.data() + j * n_c + lo;
      for (std::size_t g = 0; g < count; ++g) {
        const double b = base_rows[g][j];
        double* acc = work.acc.data() + g * kTile;
        for (std::size_t m = 0; m < len; ++m) {
          const double d = col[m] - b;
          acc[m] += d * d;
        }
      }
    }
    for (std::size_t g = 0; g < count; ++g) {
      const double* acc = work.acc.data() + g * kTile;
      for (std::size_t m = 0; m < len; ++m)
        if (lo + m != bases[g] && (!within || within->admits(bases[g], lo + m))) work.nearest[g].offer(lo + m, acc[m]);
    }
  }
}

}  // namespace

// The neighbour (member position) of every interpolated row. Only the draws decide which bases and
// ranks are needed, so each drawn base's candidates are ranked once, bases in parallel.
std::vector<std::size_t> neighbours_of(const Matrix& x, const std::vector<std::size_t>& members,
                                       const ClassDraws& draws, const WithinRadius* within) {
  const std::size_t n_c = members.size(), p = x.cols(), rows = draws.base.size();
  // Rows grouped by base (counting sort), and how deep each base's ranking must go.
  std::vector<std::size_t> start(n_c + 1, 0), depth(n_c, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    ++start[draws.base[r] + 1];
    depth[draws.base[r]] = std::max(depth[draws.base[r]], draws.rank[r] + 1);
  }
  for (std::size_t m = 0; m < n_c; ++m) start[m + 1] += start[m];
  std::vector<std::size_t> by_base(rows), fill(start.begin(), start.end() - 1);
  for (std::size_t r = 0; r < rows; ++r) by_base[fill[draws.base[r]]++] = r;
  // Bases ranked a few deep go in groups through the tiles; deep rankings take a full sort.
  std::vector<std::size_t> shallow, deep;
  for (std::size_t m = 0; m < n_c; ++m) {
    if (depth[m] == 0) continue;
    (depth[m] <= kInsertionLimit ? shallow : deep).push_back(m);
  }

  const std::vector<double> cols = member_columns(x, members);
  std::vector<std::size_t> neighbour(rows);
  const std::size_t groups = (shallow.size() + kGroup - 1) / kGroup;
  parallel_run(groups, [&](std::size_t group) {
    auto work = std::make_unique<GroupWork>();
    const std::size_t first = group * kGroup, count = std::min(kGroup, shallow.size() - first);
    rank_group(cols, n_c, p, x, members, shallow.data() + first, count, depth, *work, within);
    for (std::size_t g = 0; g < count; ++g) {
      const std::size_t base = shallow[first + g];
      for (std::size_t k = start[base]; k < start[base + 1]; ++k) neighbour[by_base[k]] = work->nearest[g][draws.rank[by_base[k]]];
    }
  }, Grain::Fine);
  parallel_run(deep.size(), [&](std::size_t b) {
    const std::size_t base = deep[b];
    std::vector<double> dist(n_c);
    std::vector<std::size_t> ranked;
    distances_from(cols, n_c, p, x.row(members[base]), dist);
    nearest_candidates(dist, base, depth[base], within, ranked);
    for (std::size_t k = start[base]; k < start[base + 1]; ++k) neighbour[by_base[k]] = ranked[draws.rank[by_base[k]]];
  }, Grain::Fine);
  return neighbour;
}

}  // namespace torvo::oversampling
