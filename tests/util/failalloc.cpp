/*
 * Puts its own malloc and free in front of the C library's and, while armed, refuses memory to the
 * module after a set number of successes. available() comes first, since it loads the module,
 * finds its address range and probes whether this malloc is in use. failAfter() then starts a
 * fresh count and block table, and disarm() ends the failures. free() goes on removing blocks from
 * the table afterwards, so outstanding() can be read once the module's results are released.
 */
#include "tests/util/failalloc.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "tests/fakehost/module.h"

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

namespace {

// Address range of the module's loaded segments.
std::uintptr_t g_moduleBegin = 0;
// One past the last byte; while it is 0, no caller counts as the module.
std::uintptr_t g_moduleEnd = 0;

bool g_armed = false;
int g_successes = 0;
int g_requests = 0;
bool g_probing = false;
bool g_probeSeen = false;

// Module blocks not yet freed; a fixed table, since malloc cannot use malloc.
[[maybe_unused]] void *g_blocks[256];
int g_blockCount = 0;
bool g_blocksOverflowed = false;

int findModule(dl_phdr_info *info, std::size_t, void *) {
    if (info->dlpi_name == nullptr || std::strcmp(info->dlpi_name, fakehost::modulePath()) != 0)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
        std::uintptr_t end = begin + segment.p_memsz;
        // Segments at 0x1000-0x1800 and 0x3000-0x3400 give the single range 0x1000-0x3400, gap
        // included.
        if (g_moduleBegin == 0 || begin < g_moduleBegin) g_moduleBegin = begin;
        if (end > g_moduleEnd) g_moduleEnd = end;
    }
    return 1;
}

#if VED_REPLACE_MALLOC
bool fromModule(const void *caller) {
    auto address = reinterpret_cast<std::uintptr_t>(caller);
    return address >= g_moduleBegin && address < g_moduleEnd;
}

void remember(void *block) {
    if (block == nullptr) return;
    if (g_blockCount == static_cast<int>(std::size(g_blocks))) {
        g_blocksOverflowed = true;
        return;
    }
    g_blocks[g_blockCount++] = block;
}

void forget(void *block) {
    for (int i = 0; i < g_blockCount; ++i) {
        if (g_blocks[i] != block) continue;
        // The last entry fills the hole, so freeing A from A, B, C leaves C, B.
        g_blocks[i] = g_blocks[--g_blockCount];
        return;
    }
}
#endif

}  // namespace

#if VED_REPLACE_MALLOC
extern "C" void *__libc_malloc(std::size_t size);
extern "C" void __libc_free(void *block);

extern "C" void *malloc(std::size_t size) {
    if (g_probing) g_probeSeen = true;
    if (!g_armed || !fromModule(__builtin_return_address(0))) return __libc_malloc(size);
    // With g_successes at 2, the first two requests pass and the third gets null. Refused requests
    // raise the counter too.
    if (g_requests++ >= g_successes) return nullptr;
    void *block = __libc_malloc(size);
    remember(block);
    return block;
}

extern "C" void free(void *block) {
    if (g_blockCount > 0) forget(block);
    __libc_free(block);
}
#endif

namespace failalloc {

bool available() {
    static const bool replaced = [] {
        fakehost::module();
        dl_iterate_phdr(findModule, nullptr);
        // Another malloc (valgrind's) may have been put in place of ours.
        void *(*volatile allocate)(std::size_t) = std::malloc;
        g_probing = true;
        // The volatile pointer keeps the compiler from dropping this malloc and free pair, which
        // would leave the probe unseen.
        std::free(allocate(1));
        g_probing = false;
        return g_probeSeen && g_moduleEnd != 0;
    }();
    return replaced;
}

void failAfter(int successes) {
    g_successes = successes;
    g_requests = 0;
    g_blockCount = 0;
    g_blocksOverflowed = false;
    g_armed = true;
}

int disarm() {
    g_armed = false;
    return g_requests;
}

int outstanding() { return g_blocksOverflowed ? -1 : g_blockCount; }

}  // namespace failalloc
