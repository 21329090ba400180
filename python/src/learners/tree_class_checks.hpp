// Checks shared by the Python tree and forest classes at fit.
#pragma once

#include <cstdint>
#include <optional>

#include "common/errors.hpp"

namespace torvo::bind {

// A tree class refuses a depth of 0 at fit: every tree would only ever grow the root.
inline void refuse_zero_depth(const std::optional<std::uint64_t>& max_depth) {
  if (max_depth && *max_depth == 0)
    raise_py(PyExc_ValueError,
             "max_depth=0 would build a constant (root-only) tree; use max_depth=None for unlimited depth or a "
             "positive integer");
}

}  // namespace torvo::bind
