/*
 * Runs rows in blocks of about kRowBlockBytes as pool tasks, or inline when one block covers them
 * all.
 */
#include "platform/row_blocks.hpp"

#include <algorithm>

#include "platform/parallel.hpp"

namespace torvo {

void for_row_blocks(std::size_t rows, std::size_t row_bytes, const std::function<void(std::size_t, std::size_t)>& work) {
  // A wide row still gets a block of its own: rows of 300 KiB give 3 rows per block.
  const std::size_t per_block = std::max<std::size_t>(1, kRowBlockBytes / std::max<std::size_t>(1, row_bytes));
  const std::size_t blocks = (rows + per_block - 1) / per_block;
  if (blocks < 2) {
    if (rows > 0) work(0, rows);
    return;
  }
  parallel_run(blocks, [&](std::size_t b) { work(b * per_block, std::min(rows, (b + 1) * per_block)); },
               Grain::Fine);
}

}  // namespace torvo
