// The element of a given rank in the union of several sorted runs, without merging them. The
// union is ordered as a stable sort (NaN last) of the runs laid end to end would order it: by
// value, then run, then position in the run. So when each run is a stable sort of a leaf's
// targets, the answer is the element a stable sort of the pooled targets puts at that rank.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace torvo {

class SortedRunsSelect {
 public:
  // Starts a new union (the runs of one row); runs are added in pool order.
  void clear() { runs_.clear(); }
  void add_run(const double* values, std::size_t count) {
    if (count > 0) runs_.push_back({values, static_cast<std::uint32_t>(runs_.size()), 0, count, 0});
  }
  // The element at 0-based rank `k` (below the union's size). The runs are kept for further calls.
  double select(std::size_t k);

 private:
  struct Run {
    const double* values;
    std::uint32_t order;  // place among the runs: breaks ties between equal values
    std::size_t lo, hi;   // the window still holding candidates
    std::size_t cut;      // where the current pivot splits the window
  };
  struct Candidate {
    double value;
    std::uint32_t order;
    std::size_t at;
    std::size_t weight;
  };

  std::vector<Run> runs_, active_;
  std::vector<Candidate> candidates_;
};

}  // namespace torvo
