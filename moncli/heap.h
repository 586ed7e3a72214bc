// Tuning of the C library's heap for one short run of the tool.
#pragma once

namespace moncli {

// Prepares the heap before the run allocates anything large. Large buffers
// come from the heap rather than from maps of their own, and freed heap is
// kept rather than handed back, so that later buffers reuse the pages of
// earlier ones. Where the kernel backs memory with transparent huge pages on
// request, the heap then goes on from a huge-page boundary in memory so
// marked: the few MiB that a large answer takes cost a few page faults
// instead of hundreds. (The GNU C library offers the like as its
// glibc.malloc.hugetlb tunable, but only through the environment.) Changes
// nothing where these do not apply.
void prepareHeap();

}  // namespace moncli
