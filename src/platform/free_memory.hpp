// Hands freed heap memory back to the system.
#pragma once

namespace torvo {

// Returns the free pages the allocator still holds (inside every thread's heap, not only at the
// top) to the system. Concurrent builds free large buffers in different heaps; without this the
// freed pages stay resident and a fit's peak grows with its tree count. A no-op where the C
// library offers no such call.
void release_free_memory();

}  // namespace torvo
