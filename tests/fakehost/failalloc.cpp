#include "tests/fakehost/failalloc.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "tests/fakehost/fakehost.h"

#if defined(__SANITIZE_ADDRESS__)
#define VED_REPLACE_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VED_REPLACE_MALLOC 0
#endif
#endif
#ifndef VED_REPLACE_MALLOC
#define VED_REPLACE_MALLOC 1
#endif

#if VED_REPLACE_MALLOC
extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *block, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void *block);
}
#endif

namespace failalloc {
namespace {

bool g_armed = false;
long g_failFrom = 0;      // index of the first counted allocation to fail
bool g_failLater = false;  // whether every one after it fails too
long g_seen = 0;
bool g_failed = false;
long g_allocations = 0;  // outside host code, armed or not

// Address range of the loaded segments of the object given to onlyFrom;
// empty while every allocation outside a HostScope counts.
std::uintptr_t g_onlyBegin = 0;
std::uintptr_t g_onlyEnd = 0;

// Set by malloc while onlyFrom checks that it is ours that runs.
[[maybe_unused]] bool g_probing = false;
[[maybe_unused]] bool g_probeSeen = false;

// Granted blocks not yet released; a fixed table, since following them must
// not allocate.
void *g_blocks[4096];
std::size_t g_blockCount = 0;
bool g_blocksOverflowed = false;

// Address range of the dynamic loader's segments, found when arming. What
// it allocates for itself (a module's block of thread-local data, made when
// the module first uses it in a thread) is the thread's and never counts:
// no module releases it, and the loader cannot do without it.
std::uintptr_t g_loaderBegin = 0;
std::uintptr_t g_loaderEnd = 0;

bool counts(const void *caller) {
    if (!g_armed || fakehost::inHostCode()) return false;
    auto address = reinterpret_cast<std::uintptr_t>(caller);
    if (address >= g_loaderBegin && address < g_loaderEnd) return false;
    if (g_onlyEnd == 0) return true;
    return address >= g_onlyBegin && address < g_onlyEnd;
}

// Whether the counted allocation being made must fail.
bool failNow() {
    long index = g_seen++;
    bool fail = g_failLater ? index >= g_failFrom : index == g_failFrom;
    g_failed |= fail;
    return fail;
}

void remember(void *block) {
    if (block == nullptr) return;
    if (g_blockCount == std::size(g_blocks)) {
        g_blocksOverflowed = true;
        return;
    }
    g_blocks[g_blockCount++] = block;
}

void forget(void *block) {
    if (block == nullptr) return;
    for (std::size_t i = 0; i < g_blockCount; ++i) {
        if (g_blocks[i] != block) continue;
        g_blocks[i] = g_blocks[--g_blockCount];
        return;
    }
}

// An allocation asked for by code at `caller`; `grant` makes it when it is
// not to fail.
template <class Grant>
void *allocate(const void *caller, Grant grant) {
    if (!fakehost::inHostCode()) ++g_allocations;
    if (!counts(caller)) return grant();
    if (failNow()) return nullptr;
    void *block = grant();
    remember(block);
    return block;
}

#if VED_REPLACE_MALLOC
// Every block handed out sits between a header and guard bytes:
//   [alignment padding] [Header] [the caller's bytes] [kGuardSize × kGuard]
// The guard is checked when the block is released or resized, so a write
// just past a block (a terminator one byte too far) ends the process there,
// in a plain build too. The header says how large the block is and where
// the underlying allocation starts.
struct Header {
    std::size_t size;
    std::uint32_t offset;  // from the underlying allocation to the caller's bytes
    std::uint32_t magic;
};
static_assert(sizeof(Header) == 16, "the caller's bytes stay 16-byte aligned");
constexpr std::uint32_t kMagic = 0x6a09e667;
constexpr std::size_t kGuardSize = 8;
constexpr unsigned char kGuard = 0xA5;  // not 0: a stray terminator must show

Header *headerOf(void *block) { return static_cast<Header *>(block) - 1; }

[[noreturn]] void corrupted(const void *block, const char *what) {
    char text[160];
    const int n = std::snprintf(text, sizeof text, "failalloc: block %p %s\n", block, what);
    if (n > 0) {
        const std::size_t length = static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n)
                                                                             : sizeof text - 1;
        (void)!::write(2, text, length);
    }
    std::abort();
}

// The header of a block handed out here, after checking it and its guard.
Header *checked(void *block) {
    Header *header = headerOf(block);
    if (header->magic != kMagic)
        corrupted(block, "was not handed out here, was released already, or its header was overwritten");
    const unsigned char *guard = static_cast<unsigned char *>(block) + header->size;
    for (std::size_t i = 0; i < kGuardSize; ++i) {
        if (guard[i] != kGuard) {
            char what[96];
            std::snprintf(what, sizeof what, "of %zu bytes was written past its end (guard byte %zu)",
                          header->size, i);
            corrupted(block, what);
        }
    }
    return header;
}

// Sets up the block at `raw + offset` for `size` bytes.
void *handOut(void *raw, std::size_t offset, std::size_t size) {
    if (raw == nullptr) return nullptr;
    void *block = static_cast<char *>(raw) + offset;
    *headerOf(block) = Header{size, static_cast<std::uint32_t>(offset), kMagic};
    std::memset(static_cast<char *>(block) + size, kGuard, kGuardSize);
    return block;
}

// The underlying size for `size` bytes after `offset`; 0 when it overflows.
std::size_t underlying(std::size_t offset, std::size_t size) {
    return size > SIZE_MAX - offset - kGuardSize ? 0 : offset + size + kGuardSize;
}

void *rawMalloc(std::size_t size) {
    const std::size_t total = underlying(sizeof(Header), size);
    return total == 0 ? nullptr : handOut(__libc_malloc(total), sizeof(Header), size);
}

void *rawCalloc(std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    const std::size_t total = underlying(sizeof(Header), count * size);
    return total == 0 ? nullptr : handOut(__libc_calloc(1, total), sizeof(Header), count * size);
}

// `alignment` a power of two.
void *rawAligned(std::size_t alignment, std::size_t size) {
    if (alignment <= alignof(std::max_align_t)) return rawMalloc(size);
    if (alignment > UINT32_MAX) return nullptr;
    const std::size_t total = underlying(alignment, size);
    return total == 0 ? nullptr : handOut(__libc_memalign(alignment, total), alignment, size);
}

void rawFree(void *block) {
    if (block == nullptr) return;
    Header *header = checked(block);
    header->magic = 0;
    __libc_free(reinterpret_cast<char *>(block) - header->offset);
}

void *rawRealloc(void *old, std::size_t size) {
    if (old == nullptr) return rawMalloc(size);
    if (size == 0) {
        rawFree(old);
        return nullptr;
    }
    Header *header = checked(old);
    if (header->offset == sizeof(Header)) {
        const std::size_t total = underlying(sizeof(Header), size);
        void *raw = total == 0 ? nullptr : __libc_realloc(header, total);
        return handOut(raw, sizeof(Header), size);
    }
    // An aligned block moves to a plain one.
    void *block = rawMalloc(size);
    if (block == nullptr) return nullptr;
    std::memcpy(block, old, header->size < size ? header->size : size);
    rawFree(old);
    return block;
}
#else
// AddressSanitizer guards the blocks itself.
void *rawMalloc(std::size_t size) { return std::malloc(size); }
void rawFree(void *block) { std::free(block); }
#endif

void *allocateObject(std::size_t size, const void *caller) {
    return allocate(caller, [size] { return rawMalloc(size == 0 ? 1 : size); });
}

void release(void *block) {
    forget(block);
    rawFree(block);
}

void findLoader() {
    if (g_loaderEnd != 0) return;
    const auto base = static_cast<std::uintptr_t>(getauxval(AT_BASE));
    if (base == 0) return;
    auto inLoader = [](dl_phdr_info *info, std::size_t, void *data) {
        if (info->dlpi_addr != *static_cast<std::uintptr_t *>(data)) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr) &segment = info->dlpi_phdr[i];
            if (segment.p_type != PT_LOAD) continue;
            const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
            const std::uintptr_t end = begin + segment.p_memsz;
            if (g_loaderBegin == 0 || begin < g_loaderBegin) g_loaderBegin = begin;
            if (end > g_loaderEnd) g_loaderEnd = end;
        }
        return 1;
    };
    std::uintptr_t wanted = base;
    dl_iterate_phdr(inLoader, &wanted);
}

void arm(long failFrom, bool failLater) {
    findLoader();
    g_failFrom = failFrom;
    g_failLater = failLater;
    g_seen = 0;
    g_failed = false;
    g_blockCount = 0;
    g_blocksOverflowed = false;
    g_armed = true;
}

#if VED_REPLACE_MALLOC
struct Segments {
    const link_map *object;
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};

int findSegments(dl_phdr_info *info, std::size_t, void *data) {
    auto &found = *static_cast<Segments *>(data);
    if (info->dlpi_addr != found.object->l_addr || info->dlpi_name == nullptr ||
        std::strcmp(info->dlpi_name, found.object->l_name) != 0)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
        std::uintptr_t end = begin + segment.p_memsz;
        if (found.begin == 0 || begin < found.begin) found.begin = begin;
        if (end > found.end) found.end = end;
    }
    return 1;
}

// Whether malloc calls reach the replacement below (valgrind, for one, puts
// its own in place).
bool mallocIsOurs() {
    void *(*volatile allocateBlock)(std::size_t) = std::malloc;
    g_probeSeen = false;
    g_probing = true;
    std::free(allocateBlock(1));
    g_probing = false;
    return g_probeSeen;
}
#endif

}  // namespace

bool onlyFrom(void *handle) {
#if VED_REPLACE_MALLOC
    link_map *object = nullptr;
    if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &object) != 0 || object == nullptr)
        return false;
    Segments found{object};
    dl_iterate_phdr(findSegments, &found);
    if (found.end == 0 || !mallocIsOurs()) return false;
    g_onlyBegin = found.begin;
    g_onlyEnd = found.end;
    return true;
#else
    (void)handle;
    return false;
#endif
}

void failOnly(long index) { arm(index, false); }

void failAfter(long successes) { arm(successes, true); }

bool disarm() {
    g_armed = false;
    return g_failed;
}

long outstanding() { return g_blocksOverflowed ? -1 : static_cast<long>(g_blockCount); }

long allocations() { return g_allocations; }

bool guarded() { return VED_REPLACE_MALLOC != 0; }

}  // namespace failalloc

void *operator new(std::size_t size) {
    void *block = failalloc::allocateObject(size, __builtin_return_address(0));
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void *operator new[](std::size_t size) {
    void *block = failalloc::allocateObject(size, __builtin_return_address(0));
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return failalloc::allocateObject(size, __builtin_return_address(0));
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return failalloc::allocateObject(size, __builtin_return_address(0));
}
void operator delete(void *block) noexcept { failalloc::release(block); }
void operator delete[](void *block) noexcept { failalloc::release(block); }
void operator delete(void *block, std::size_t) noexcept { failalloc::release(block); }
void operator delete[](void *block, std::size_t) noexcept { failalloc::release(block); }

#if VED_REPLACE_MALLOC
extern "C" {

void *malloc(std::size_t size) {
    if (failalloc::g_probing) failalloc::g_probeSeen = true;
    return failalloc::allocate(__builtin_return_address(0), [size] { return failalloc::rawMalloc(size); });
}

void *calloc(std::size_t count, std::size_t size) {
    return failalloc::allocate(__builtin_return_address(0),
                               [count, size] { return failalloc::rawCalloc(count, size); });
}

void *realloc(void *old, std::size_t size) {
    return failalloc::allocate(__builtin_return_address(0), [old, size] {
        void *block = failalloc::rawRealloc(old, size);
        if (block != nullptr || size == 0) failalloc::forget(old);
        return block;
    });
}

void *reallocarray(void *old, std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return failalloc::allocate(__builtin_return_address(0), [old, count, size] {
        void *block = failalloc::rawRealloc(old, count * size);
        if (block != nullptr || count * size == 0) failalloc::forget(old);
        return block;
    });
}

void free(void *block) { failalloc::release(block); }

// The aligned allocations are not counted, but they carry the same header
// and guard, since free cannot tell them apart.
void *aligned_alloc(std::size_t alignment, std::size_t size) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    return failalloc::rawAligned(alignment, size);
}

void *memalign(std::size_t alignment, std::size_t size) { return aligned_alloc(alignment, size); }

int posix_memalign(void **out, std::size_t alignment, std::size_t size) {
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void *block = failalloc::rawAligned(alignment, size);
    if (block == nullptr) return ENOMEM;
    *out = block;
    return 0;
}

void *valloc(std::size_t size) {
    return failalloc::rawAligned(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size);
}

void *pvalloc(std::size_t size) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (size > SIZE_MAX - page) return nullptr;
    return failalloc::rawAligned(page, (size + page - 1) / page * page);
}

// What the caller asked for: the guard is not theirs to use.
std::size_t malloc_usable_size(void *block) {
    return block == nullptr ? 0 : failalloc::checked(block)->size;
}

}  // extern "C"
#endif
