#include "preprocess/smote.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "platform/parallel.hpp"
#include "platform/random_stream.hpp"
#include "preprocess/oversampling.hpp"

namespace torvo {

namespace {

constexpr const char* kWeightedRefusal =
    "resampling a weighted task is not supported; the synthetic samples' weights are undefined \u2014 remove "
    "with_weights() before SMOTE";
constexpr const char* kNanRefusal =
    "resampling requires NaN-free features: SMOTE/ADASYN interpolate between k-nearest neighbours, and NaN "
    "corrupts both the distances and the synthetic samples -- impute missing values BEFORE resampling (note: a "
    "Pipeline's resampler stage runs before its transformers, so put the Imputer in its own earlier step)";
constexpr const char* kInfinityRefusal =
    "resampling requires finite features: an infinite value makes the synthetic samples NaN -- replace or clip "
    "infinite values before resampling";

// Output rows written by one parallel task.
constexpr std::size_t kRowsPerTask = 2048;
// Up to this many neighbours are kept by insertion; more go through a partial sort.
constexpr std::size_t kInsertionLimit = 16;

// One class's draws for its interpolated rows, in draw order.
struct ClassDraws {
  std::vector<std::size_t> base;      // member position of the base
  std::vector<std::size_t> rank;      // neighbour position t in the base's sorted candidates
  std::vector<double> factor;         // interpolation factor u
};

ClassDraws draw_interpolations(RandomStream& stream, std::size_t n_c, std::size_t k_eff, std::size_t deficit) {
  ClassDraws draws;
  draws.base.resize(deficit);
  draws.rank.resize(deficit);
  draws.factor.resize(deficit);
  const std::size_t ranks = std::min(k_eff, n_c - 1);
  for (std::size_t r = 0; r < deficit; ++r) {
    draws.base[r] = static_cast<std::size_t>(stream.index_in(0, n_c));
    draws.rank[r] = static_cast<std::size_t>(stream.index_in(0, ranks));
    draws.factor[r] = stream.double_in(0.0, 1.0);
  }
  return draws;
}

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

// The first `need` candidates (every member but `base`) in the order of a stable sort by distance,
// that is by (distance, member position). Distances are never NaN (features are finite), so this
// is a strict weak order and its prefix equals the stable sort's.
void nearest_candidates(const std::vector<double>& dist, std::size_t base, std::size_t need,
                        std::vector<std::size_t>& out) {
  out.clear();
  for (std::size_t m = 0; m < dist.size(); ++m)
    if (m != base) out.push_back(m);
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
                const std::vector<std::size_t>& depth, GroupWork& work) {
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
        if (lo + m != bases[g]) work.nearest[g].offer(lo + m, acc[m]);
    }
  }
}

// The neighbour (member position) of every interpolated row. Only the draws decide which bases and
// ranks are needed, so each drawn base's candidates are ranked once, bases in parallel.
std::vector<std::size_t> neighbours_of(const Matrix& x, const std::vector<std::size_t>& members,
                                       const ClassDraws& draws) {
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
    rank_group(cols, n_c, p, x, members, shallow.data() + first, count, depth, *work);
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
    nearest_candidates(dist, base, depth[base], ranked);
    for (std::size_t k = start[base]; k < start[base + 1]; ++k) neighbour[by_base[k]] = ranked[draws.rank[by_base[k]]];
  }, Grain::Fine);
  return neighbour;
}

}  // namespace

Result<ClassificationTask> Smote::balance(const ClassificationTask& task) const {
  if (task.weights()) return TorvoError::invalid_parameter(kWeightedRefusal);
  const Matrix& x = task.x();
  if (oversampling::has_nan(x)) return TorvoError::invalid_parameter(kNanRefusal);
  if (oversampling::has_infinity(x)) return TorvoError::invalid_parameter(kInfinityRefusal);

  const auto members = oversampling::class_members(task.y(), task.n_classes());
  const std::size_t largest = oversampling::largest_class(members);
  const std::size_t n = x.rows(), p = x.cols();
  std::size_t synthetic = 0;
  for (const auto& m : members)
    if (!m.empty()) synthetic += largest - m.size();

  std::vector<double> values(x.values());
  values.resize((n + synthetic) * p);
  std::vector<std::uint64_t> labels(task.y());
  labels.reserve(n + synthetic);

  RandomStream stream = RandomStream::seeded(seed_);
  std::size_t next_row = n;
  for (std::size_t c = 0; c < members.size(); ++c) {
    const std::vector<std::size_t>& mem = members[c];
    const std::size_t n_c = mem.size();
    if (n_c == 0 || n_c == largest) continue;
    const std::size_t deficit = largest - n_c;
    labels.insert(labels.end(), deficit, c);
    if (n_c == 1) {
      for (std::size_t r = 0; r < deficit; ++r, ++next_row) {
        (void)stream.index_in(0, 1);
        oversampling::jitter_row(stream, x.row(mem[0]), values.data() + next_row * p);
      }
      continue;
    }
    const std::size_t k_eff = std::max<std::size_t>(std::min(n_c - 1, k_neighbors_), 1);
    const ClassDraws draws = draw_interpolations(stream, n_c, k_eff, deficit);
    const std::vector<std::size_t> neighbour = neighbours_of(x, mem, draws);
    const std::size_t first = next_row;
    parallel_run((deficit + kRowsPerTask - 1) / kRowsPerTask, [&](std::size_t task_index) {
      const std::size_t end = std::min(deficit, (task_index + 1) * kRowsPerTask);
      for (std::size_t r = task_index * kRowsPerTask; r < end; ++r) {
        oversampling::interpolate_row(x.row(mem[draws.base[r]]), x.row(mem[neighbour[r]]), draws.factor[r],
                                      values.data() + (first + r) * p);
      }
    }, Grain::Fine);
    next_row += deficit;
  }
  return oversampling::rebuild_task(task, Matrix(n + synthetic, p, std::move(values)), std::move(labels));
}

}  // namespace torvo
