// Page tables of large buffers filled and emptied by the pool. The kernel zeroes every new page on
// first touch; for a buffer of hundreds of megabytes that zeroing, done by one thread, costs more
// than the copy into it. Unmapping that many pages is likewise slow on one thread.
#pragma once

#include <cstddef>

namespace torvo {

// Asks the kernel to back [data, data + bytes) with writable pages, in parallel pieces. Only a hint:
// where the system cannot (another kernel, too little memory) nothing happens and the first write
// faults the pages in as usual. Small buffers are left alone.
void prefault_in_parallel(void* data, std::size_t bytes);

// Unmaps a whole mapping made with mmap (`region` page-aligned, `length` its length). The page
// tables of a large one are first emptied by the pool, in pieces: taking down hundreds of megabytes
// of mapped pages is otherwise the work of one thread.
void unmap_in_parallel(void* region, std::size_t length);

}  // namespace torvo
