// Work over the rows of a large array in blocks spread over the shared pool: for copies and fills
// whose every row is written by one block only, so the outcome is the serial one.
#pragma once

#include <cstddef>
#include <functional>

namespace torvo {

// Calls work(begin, end) on consecutive blocks of rows covering [0, rows), blocks of about
// kRowBlockBytes; in parallel when there is more than one block, otherwise once on this thread.
void for_row_blocks(std::size_t rows, std::size_t row_bytes, const std::function<void(std::size_t, std::size_t)>& work);

// Below this many bytes a block is not worth a task of the pool.
inline constexpr std::size_t kRowBlockBytes = std::size_t{1} << 20;

}  // namespace torvo
