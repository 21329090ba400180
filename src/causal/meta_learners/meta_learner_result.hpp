// What every causal estimate returns: one effect per unit and their average.
#pragma once

#include <vector>

namespace torvo {

struct MetaLearnerResult {
  std::vector<double> cate;  // one per row of x, in row order
  double ate = 0.0;          // the mean of cate
};

}  // namespace torvo
