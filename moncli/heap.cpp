#include "moncli/heap.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>  // defines __GLIBC__ on the GNU C library

#if defined(__GLIBC__) && defined(__linux__)
#if __GLIBC_PREREQ(2, 33)  // mallinfo2
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#define MONCLI_GLIBC_HEAP 1
#endif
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

#if defined(MONCLI_GLIBC_HEAP) && !defined(MONCLI_OWN_ALLOCATOR)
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
    char *const brk = static_cast<char *>(sbrk(0));
    const std::size_t top = mallinfo2().keepcost;
    const auto at = reinterpret_cast<std::uintptr_t>(brk);
    char *const boundary = brk + (kHugePage - at % kHugePage);
    mallopt(M_TOP_PAD, static_cast<int>(kHugeRoom));
    // The filler ends one chunk header short of the boundary, so that the
    // header of the free top lands below it and no page above the boundary
    // is written before it is marked (a written one would keep the rest of
    // its huge page in small pages).
    const auto below = static_cast<std::size_t>(boundary - brk) + top;
    belowBoundary = std::malloc(below - 3 * sizeof(std::size_t));
    char *const end = static_cast<char *>(sbrk(0));
    if (belowBoundary == nullptr || end <= boundary) return;
    const std::size_t room = static_cast<std::size_t>(end - boundary) / kHugePage * kHugePage;
    if (room > 0) madvise(boundary, room, MADV_HUGEPAGE);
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
