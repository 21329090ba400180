// The NaN guard of the learners without missing-value support.
#pragma once

#include <optional>

#include "error.hpp"
#include "platform/matrix.hpp"

namespace torvo {

// The first NaN of the matrix in row order (rows outer, columns inner), as InvalidParameter
// "NaN found at row {}, column {}"; infinities pass.
std::optional<TorvoError> find_nan(const Matrix& x);

}  // namespace torvo
