// Pages of large buffers given back by the pool. Taking down hundreds of megabytes of mapped pages
// is slow on one thread; emptied in parallel pieces first, a buffer's free or unmap that follows has
// little left to do.
#pragma once

#include <cstddef>

namespace torvo {

// Gives the whole pages inside a large buffer that is about to be freed back to the system, in
// parallel pieces. The buffer's content is lost at once. Only a hint: where the system cannot,
// nothing happens. Small buffers are left alone.
void release_pages_in_parallel(void* data, std::size_t bytes);

// Unmaps a whole mapping made with mmap (`region` page-aligned, `length` its length), its pages
// released by the pool first.
void unmap_in_parallel(void* region, std::size_t length);

}  // namespace torvo
