/*
 * Replaces the global allocation functions so that a test can make one chosen allocation fail and
 * see what stays unreleased. Each replacement first asks failNow(), then takes memory from the
 * underlying allocator and records the pointer in a fixed table; the releasing functions clear
 * that entry again. Counting and recording happen only between arm() and disarm() and outside any
 * HostScope, while releases are matched at any time.
 */
#include "tests/module/failing_alloc.h"

#include <cstdlib>
#include <new>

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
// The C library's own entry points, under which the replacements below reach the real allocator
// without calling themselves.
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *p, std::size_t size);
void __libc_free(void *p);
}
#endif

namespace failalloc {
namespace {

bool g_armed = false;
long g_failAt = -1;
long g_seen = 0;
bool g_failed = false;
int g_hostDepth = 0;

// Granted allocations, in a fixed table: tracking must not allocate.
constexpr std::size_t kSlots = 1 << 16;
void *g_live[kSlots];
std::size_t g_liveCount = 0;

bool counting() { return g_armed && g_hostDepth == 0; }

// True when the allocation being made must fail.
bool failNow() {
    if (!counting()) return false;
    // The index is compared before it is raised, so with g_failAt 2 the third counted allocation
    // fails, and only that one; later ones are granted again.
    if (g_seen++ != g_failAt) return false;
    g_failed = true;
    return true;
}

void track(void *p) {
    if (p == nullptr || !counting()) return;
    for (void *&slot : g_live)
        if (slot == nullptr) {
            slot = p;
            ++g_liveCount;
            return;
        }
    std::abort();  // more live allocations than a test run should ever have
}

// Does not ask counting(): a block granted while armed may be released after disarm() or by host
// code, and must still leave the table.
void untrack(void *p) {
    if (p == nullptr || g_liveCount == 0) return;
    for (void *&slot : g_live)
        if (slot == p) {
            slot = nullptr;
            --g_liveCount;
            return;
        }
}

void *rawMalloc(std::size_t size) {
#if VED_REPLACE_MALLOC
    return __libc_malloc(size);
#else
    return std::malloc(size);
#endif
}

void rawFree(void *p) {
#if VED_REPLACE_MALLOC
    __libc_free(p);
#else
    std::free(p);
#endif
}

void *allocate(std::size_t size) {
    if (failNow()) return nullptr;
    // A request for zero bytes asks for one, so a null pointer from here means failure and nothing
    // else.
    void *p = rawMalloc(size == 0 ? 1 : size);
    track(p);
    return p;
}

void release(void *p) {
    untrack(p);
    rawFree(p);
}

}  // namespace

void arm(long failAt) {
    // The table of live blocks is not emptied here, so live() still includes blocks left from an
    // earlier arming.
    g_failAt = failAt;
    g_seen = 0;
    g_failed = false;
    g_armed = true;
}

bool disarm() {
    g_armed = false;
    return g_failed;
}

std::size_t live() { return g_liveCount; }

bool replacesMalloc() { return VED_REPLACE_MALLOC != 0; }

HostScope::HostScope() { ++g_hostDepth; }
HostScope::~HostScope() { --g_hostDepth; }

}  // namespace failalloc

void *operator new(std::size_t size) {
    void *p = failalloc::allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void *operator new[](std::size_t size) { return operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return failalloc::allocate(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return failalloc::allocate(size);
}
void operator delete(void *p) noexcept { failalloc::release(p); }
void operator delete[](void *p) noexcept { failalloc::release(p); }
void operator delete(void *p, std::size_t) noexcept { failalloc::release(p); }
void operator delete[](void *p, std::size_t) noexcept { failalloc::release(p); }

#if VED_REPLACE_MALLOC
extern "C" {

void *malloc(std::size_t size) {
    if (failalloc::failNow()) return nullptr;
    void *p = __libc_malloc(size);
    failalloc::track(p);
    return p;
}

void *calloc(std::size_t count, std::size_t size) {
    if (failalloc::failNow()) return nullptr;
    void *p = __libc_calloc(count, size);
    failalloc::track(p);
    return p;
}

void *realloc(void *old, std::size_t size) {
    if (failalloc::failNow()) return nullptr;
    void *p = __libc_realloc(old, size);
    // When realloc fails, the old block remains valid and stays recorded. With size 0 a null
    // result means the old block was freed, so its entry goes.
    if (p != nullptr || size == 0) failalloc::untrack(old);
    failalloc::track(p);
    return p;
}

void free(void *p) {
    failalloc::untrack(p);
    __libc_free(p);
}

}  // extern "C"
#endif
