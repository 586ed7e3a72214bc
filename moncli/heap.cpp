#include "moncli/heap.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>  // defines __GLIBC__ on the GNU C library

#if defined(__GLIBC__) && defined(__linux__) && __GLIBC_PREREQ(2, 33)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#define MONCLI_GLIBC_HEAP 1
#endif

// A sanitizer brings an allocator of its own, which the break does not show.
#if defined(__SANITIZE_ADDRESS__)
#define MONCLI_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define MONCLI_OWN_ALLOCATOR 1
#endif
#endif

namespace moncli {

#if defined(MONCLI_GLIBC_HEAP)
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
constexpr std::size_t kHugeRoom = 2 * kHugePage;  // heap marked for huge pages

// The heap below the boundary: held for the run and never written, so that
// it takes address space only.
void *belowBoundary = nullptr;

void startOnHugePages() {
    // The free top of the heap ends at the break; the next allocation that
    // it serves starts where it starts. The boundary lies beyond the break,
    // so that the filler grows the heap, and growing it adds the room above.
    const auto brk = reinterpret_cast<std::uintptr_t>(sbrk(0));
    const std::uintptr_t top = brk - mallinfo2().keepcost;
    const std::uintptr_t boundary = (brk + kHugePage) & ~(kHugePage - 1);
    mallopt(M_TOP_PAD, static_cast<int>(kHugeRoom));
    // The filler ends one chunk header short of the boundary, so that the
    // header of the free top lands below it and no page above the boundary
    // is written before it is marked (a written one would keep the rest of
    // its huge page in small pages).
    belowBoundary = std::malloc(boundary - top - 3 * sizeof(std::size_t));
    const auto end = reinterpret_cast<std::uintptr_t>(sbrk(0)) & ~(kHugePage - 1);
    if (belowBoundary != nullptr && end > boundary)
        madvise(reinterpret_cast<void *>(boundary), end - boundary, MADV_HUGEPAGE);
}

}  // namespace
#endif

void prepareHeap() {
#if defined(MONCLI_GLIBC_HEAP)
    mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
#if !defined(MONCLI_OWN_ALLOCATOR)
    startOnHugePages();
#endif
#endif
}

}  // namespace moncli
