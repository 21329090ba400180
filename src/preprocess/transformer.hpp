// A fitted column transform: statistics learned once by fit, applied by transform.
#pragma once

#include "error.hpp"
#include "platform/matrix.hpp"

namespace torvo {

class Transformer {
 public:
  virtual ~Transformer() = default;
  virtual Status fit(const Matrix& x) = 0;
  virtual Result<Matrix> transform(const Matrix& x) const = 0;
};

}  // namespace torvo
