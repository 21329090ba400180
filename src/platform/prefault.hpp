// Page tables of a large fresh buffer filled by the pool before a single thread writes it. The kernel
// zeroes every new page on first touch; for a buffer of hundreds of megabytes that zeroing, done by
// one thread, costs more than the copy into it.
#pragma once

#include <cstddef>

namespace torvo {

// Asks the kernel to back [data, data + bytes) with writable pages, in parallel pieces. Only a hint:
// where the system cannot (another kernel, too little memory) nothing happens and the first write
// faults the pages in as usual. Small buffers are left alone.
void prefault_in_parallel(void* data, std::size_t bytes);

}  // namespace torvo
