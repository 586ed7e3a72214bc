#include "tests/fakehost/failalloc.h"

#include <dlfcn.h>
#include <link.h>

#include <cstddef>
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

bool counts(const void *caller) {
    if (!g_armed || fakehost::inHostCode()) return false;
    if (g_onlyEnd == 0) return true;
    auto address = reinterpret_cast<std::uintptr_t>(caller);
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

void *rawMalloc(std::size_t size) {
#if VED_REPLACE_MALLOC
    return __libc_malloc(size);
#else
    return std::malloc(size);
#endif
}

void rawFree(void *block) {
#if VED_REPLACE_MALLOC
    __libc_free(block);
#else
    std::free(block);
#endif
}

void *allocateObject(std::size_t size, const void *caller) {
    return allocate(caller, [size] { return rawMalloc(size == 0 ? 1 : size); });
}

void release(void *block) {
    forget(block);
    rawFree(block);
}

void arm(long failFrom, bool failLater) {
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
    return failalloc::allocate(__builtin_return_address(0), [size] { return __libc_malloc(size); });
}

void *calloc(std::size_t count, std::size_t size) {
    return failalloc::allocate(__builtin_return_address(0),
                               [count, size] { return __libc_calloc(count, size); });
}

void *realloc(void *old, std::size_t size) {
    return failalloc::allocate(__builtin_return_address(0), [old, size] {
        void *block = __libc_realloc(old, size);
        if (block != nullptr || size == 0) failalloc::forget(old);
        return block;
    });
}

void free(void *block) { failalloc::release(block); }

}  // extern "C"
#endif
