#pragma once
// The memory allocator's settings and its giving back of freed memory. The gateway links
// mimalloc: its per-thread free lists suit thousands of requests held at once, and it keeps
// blocks of one size together, so that the few small blocks that outlive a burst of connections
// (the event loop keeps one per socket it has seen) do not pin the pages their buffers were in.
// Sanitizer builds keep their sanitizer's allocator, and these do nothing there.

namespace allocator {

// Before anything is allocated on the io threads.
void configure();
// Returns to the system what this thread's heap holds free. Each io thread calls it after a
// burst has ended: an idle thread's heap would otherwise keep its freed pages.
void giveBackFreeMemory();

}  // namespace allocator
