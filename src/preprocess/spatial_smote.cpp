/*
 * Spatially restricted SMOTE. One serial pass over the classes draws everything from a single
 * seeded stream into ClassPlans. In that pass a one-member class gets jitter rows immediately,
 * while for other classes each attempt draws a base and keeps it only when CandidateCounts finds
 * at least one admissible neighbour. A second pass over the plans writes labels, feature rows and
 * locations: jitter rows copy the lone member's location, and interpolated rows get a location
 * interpolated with the same factor as their features. Only the row filling runs in parallel, over
 * disjoint rows.
 */
#include "preprocess/spatial_smote.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "platform/number_text.hpp"
#include "platform/parallel.hpp"
#include "platform/random_stream.hpp"
#include "platform/saturating.hpp"
#include "preprocess/neighbour_ranking.hpp"
#include "preprocess/oversampling.hpp"

namespace torvo {

namespace {

constexpr const char* kWeightedRefusal =
    "resampling a weighted task is not supported; the synthetic samples' weights are undefined \u2014 remove "
    "with_weights() before SpatialSmote";
constexpr const char* kNanRefusal =
    "resampling requires NaN-free features -- impute missing values before SpatialSmote (its neighbour search and "
    "interpolation cannot handle NaN)";

// Output rows written by one parallel task.
constexpr std::size_t kRowsPerTask = 2048;
// Marks a count not yet computed. A real count is at most n_c - 1, so it can never equal this.
constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();

// What one class makes: the jitter rows of a one-member class (made while drawing, since they use
// the stream), or the draws of its interpolated rows.
struct ClassPlan {
  std::size_t label = 0;
  // Rows actually made, which may fall short of the deficit when attempts run out.
  std::size_t made = 0;
  std::vector<double> jitter;  // made rows, one after another
  oversampling::ClassDraws draws;
};

// How many other members each member admits as neighbours. Found on first use; when the attempts
// will likely visit most members, all at once in parallel.
class CandidateCounts {
 public:
  // Counts are precomputed in parallel, each base writing its own slot, when the class has no more
  // than four times as many members as rows missing. For example, n_c = 100 with deficit 30 gives
  // 100 ≤ 120, so they are precomputed; with deficit 20 (limit 80) they are found lazily. Without
  // a radius, counts_ stays empty.
  CandidateCounts(const oversampling::WithinRadius* within, std::size_t n_c, std::size_t deficit)
      : within_(within), counts_(within ? n_c : 0, kUnknown) {
    if (within_ && n_c <= saturating_u64(4.0 * static_cast<double>(deficit))) {
      parallel_run(n_c, [&](std::size_t base) { counts_[base] = count(base); }, Grain::Batched);
    }
  }
  // With no radius, every other member is admitted, giving n_c - 1. Otherwise a count is computed
  // once and cached.
  std::size_t operator()(std::size_t base, std::size_t n_c) {
    if (!within_) return n_c - 1;
    if (counts_[base] == kUnknown) counts_[base] = count(base);
    return counts_[base];
  }

 private:
  // counts_ has n_c entries whenever within_ is set, so this scans every other member of the
  // class.
  std::size_t count(std::size_t base) const {
    std::size_t admitted = 0;
    for (std::size_t m = 0; m < counts_.size(); ++m) admitted += m != base && within_->admits(base, m);
    return admitted;
  }

  const oversampling::WithinRadius* within_;
  std::vector<std::size_t> counts_;
};

// Reports the first index whose x or y is NaN or infinite, with both coordinates in the message.
std::optional<TorvoError> find_non_finite(std::span<const Location> locations) {
  for (std::size_t i = 0; i < locations.size(); ++i) {
    const auto [x, y] = locations[i];
    if (std::isfinite(x) && std::isfinite(y)) continue;
    return TorvoError::invalid_parameter("non-finite coordinate at index " + std::to_string(i) + ": (" +
                                         number_text(x) + ", " + number_text(y) +
                                         ") \u2014 every sample needs a finite georeference");
  }
  return std::nullopt;
}

}  // namespace

Result<SpatialBalance> SpatialSmote::balance(const ClassificationTask& task, std::span<const Location> locations) const {
  if (task.weights()) return TorvoError::invalid_parameter(kWeightedRefusal);
  const Matrix& x = task.x();
  const std::size_t n = x.rows(), p = x.cols();
  if (locations.size() != n) return TorvoError::dimension_mismatch(n, locations.size());
  if (oversampling::has_nan(x)) return TorvoError::invalid_parameter(kNanRefusal);
  if (oversampling::has_infinity(x)) return TorvoError::invalid_parameter(oversampling::kInfinityRefusal);
  if (auto problem = find_non_finite(locations)) return *problem;

  const auto members = oversampling::class_members(task.y(), task.n_classes());
  const std::size_t largest = oversampling::largest_class(members);

  // Draw every class's rows in class order from the one stream.
  RandomStream stream = RandomStream::seeded(seed_);
  std::vector<ClassPlan> plans;
  // Sized once for all classes and never resized, so each class's vector stays at one address
  // while `radius` points into it and the second pass reuses it.
  std::vector<std::vector<Location>> member_locations(members.size());
  std::size_t synthetic = 0;
  for (std::size_t c = 0; c < members.size(); ++c) {
    const std::vector<std::size_t>& mem = members[c];
    const std::size_t n_c = mem.size();
    if (n_c == 0 || n_c == largest) continue;
    const std::size_t deficit = largest - n_c;
    ClassPlan plan;
    plan.label = c;
    if (n_c == 1) {
      plan.jitter.resize(deficit * p);
      for (std::size_t r = 0; r < deficit; ++r) {
        (void)stream.index_in(0, 1);
        oversampling::jitter_row(stream, x.row(mem[0]), plan.jitter.data() + r * p);
      }
      plan.made = deficit;
    } else {
      std::vector<Location>& at = member_locations[c];
      at.reserve(n_c);
      for (std::size_t m : mem) at.push_back(locations[m]);
      // The 0.0 fallback is only a placeholder, because the filter is passed on only when a
      // distance is set.
      const oversampling::WithinRadius radius{&at, max_spatial_distance_.value_or(0.0)};
      CandidateCounts candidates(max_spatial_distance_ ? &radius : nullptr, n_c, deficit);
      const std::size_t k_eff = std::max<std::size_t>(std::min(n_c - 1, k_neighbors_), 1);
      // Caps attempts at ten per missing row, so a deficit of 5 allows at most 50 base draws.
      const std::uint64_t max_attempts = saturating_u64(10.0 * static_cast<double>(deficit));
      std::uint64_t attempts = 0;
      while (plan.made < deficit && attempts < max_attempts) {
        const auto base = static_cast<std::size_t>(stream.index_in(0, n_c));
        ++attempts;
        const std::size_t admitted = candidates(base, n_c);
        // A rejected base consumes only its base draw and adds no row.
        if (admitted == 0) continue;
        plan.draws.base.push_back(base);
        // The rank stays below both k_eff and the admitted count. For example, k_eff 5 with 2
        // admitted allows ranks 0 and 1 only, which keeps neighbours_of's rank bound.
        plan.draws.rank.push_back(static_cast<std::size_t>(stream.index_in(0, std::min(k_eff, admitted))));
        plan.draws.factor.push_back(stream.double_in(0.0, 1.0));
        ++plan.made;
      }
    }
    // Adds the rows actually made rather than the deficit, so the output is sized exactly.
    synthetic += plan.made;
    plans.push_back(std::move(plan));
  }

  // The original rows, then room for the synthetic ones: every class below writes each row it makes.
  MatrixValues values((n + synthetic) * p);
  std::copy(x.cells().begin(), x.cells().end(), values.begin());
  std::vector<std::uint64_t> labels(task.y());
  labels.reserve(n + synthetic);
  // Input locations come first; every synthetic slot after them is overwritten below.
  std::vector<Location> out_locations(locations.begin(), locations.end());
  out_locations.resize(n + synthetic);
  std::size_t next_row = n;
  for (const ClassPlan& plan : plans) {
    const std::vector<std::size_t>& mem = members[plan.label];
    labels.insert(labels.end(), plan.made, plan.label);
    // When no row was made, the copy and the fill have nothing to do. For a one-member class,
    // mem[0] is that member, whose location each jitter row copies.
    if (mem.size() == 1 || plan.made == 0) {
      std::copy(plan.jitter.begin(), plan.jitter.end(), values.begin() + static_cast<std::ptrdiff_t>(next_row * p));
      std::fill_n(out_locations.begin() + static_cast<std::ptrdiff_t>(next_row), plan.made, locations[mem[0]]);
      next_row += plan.made;
      continue;
    }
    const std::vector<Location>& at = member_locations[plan.label];
    const oversampling::WithinRadius radius{&at, max_spatial_distance_.value_or(0.0)};
    // The same radius test that produced the admitted counts filters the candidates here, so every
    // drawn rank lies within the base's candidate list.
    const std::vector<std::size_t> neighbour =
        oversampling::neighbours_of(x, mem, plan.draws, max_spatial_distance_ ? &radius : nullptr);
    const std::size_t first = next_row;
    parallel_run((plan.made + kRowsPerTask - 1) / kRowsPerTask, [&](std::size_t task_index) {
      const std::size_t end = std::min(plan.made, (task_index + 1) * kRowsPerTask);
      for (std::size_t r = task_index * kRowsPerTask; r < end; ++r) {
        const std::size_t base = plan.draws.base[r], other = neighbour[r];
        const double u = plan.draws.factor[r];
        oversampling::interpolate_row(x.row(mem[base]), x.row(mem[other]), u, values.data() + (first + r) * p);
        const Location from = at[base], to = at[other];
        // Interpolates the location with the feature factor u. For example, from (0, 0) to (4, 2)
        // with u = 0.5 gives (2, 1).
        out_locations[first + r] = {u * (to.first - from.first) + from.first,
                                    u * (to.second - from.second) + from.second};
      }
    }, Grain::Fine);
    next_row += plan.made;
  }
  // An error from rebuilding the task is returned without locations.
  TORVO_TRY_ASSIGN(ClassificationTask out, oversampling::rebuild_task(task, Matrix(n + synthetic, p, std::move(values)),
                                                                      std::move(labels)));
  return SpatialBalance{std::move(out), std::move(out_locations)};
}

}  // namespace torvo
