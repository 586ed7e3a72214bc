// The replaced global operator new and delete (see headed_new.h). Blocks come
// from malloc with room for the header in front; an over-aligned block keeps
// malloc's own address in its header.
#include "headed_new.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// Recorded in each block's header so that release() can tell memory from new[] handed to plain
// delete, or the reverse.
enum class Kind : std::uint32_t { Scalar = 1, Array = 2 };

constexpr std::uint64_t kLiveMark = 0x6c6976655f626c6bULL;
constexpr std::uint64_t kFreedMark = 0x667265655f626c6bULL;

// The alignment makes sizeof(Header) a multiple of alignof(std::max_align_t), so a header placed
// directly before a suitably aligned user address is itself aligned.
struct alignas(std::max_align_t) Header {
    std::uint64_t mark;
    Kind kind;
    std::size_t size;
    void *base;  // what malloc returned
};

// Blocks handed out and not yet released. The atomics here are constant-initialized, so
// allocations made by other static initializers can already use them.
std::atomic<long> g_live{0};
std::atomic<bool> g_armed{false};
std::atomic<long> g_count{0};
std::atomic<long> g_failAt{0};

[[noreturn]] void fault(const char *what, const void *p) {
    std::fprintf(stderr, "headed operator delete: %s (%p)\n", what, p);
    std::abort();
}

// True when this allocation is the one chosen to fail.
bool failsNow() {
    // Unarmed allocations are not counted, so g_count numbers only those made between armFailure()
    // and disarmFailure().
    if (!g_armed.load(std::memory_order_relaxed)) return false;
    const long n = ++g_count;
    // Equality makes exactly one allocation fail: with g_failAt 3 the first two succeed, the third
    // fails and the fourth succeeds again. The count starts at 1, so 0 fails none and merely
    // counts.
    return n == g_failAt.load(std::memory_order_relaxed);
}

void *allocate(std::size_t size, std::size_t align, Kind kind) noexcept {
    if (failsNow()) return nullptr;
    // The forms without an alignment pass 0 and get the header's own.
    if (align < alignof(Header)) align = alignof(Header);
    // Room for the header, and for moving the caller's bytes up to `align`.
    const std::size_t room = sizeof(Header) + (align - alignof(Header));
    // Without this check a huge size would wrap the sum below and malloc would return a block far
    // too small.
    if (size > SIZE_MAX - room) return nullptr;
    auto *base = static_cast<unsigned char *>(std::malloc(room + (size == 0 ? 1 : size)));
    if (base == nullptr) return nullptr;
    auto user = reinterpret_cast<std::uintptr_t>(base) + sizeof(Header);
    // Rounds up to the next multiple of `align`. With a 32-byte header aligned to 16 and `align`
    // 64, room is 32 + 48 = 80; base 0x1010 gives 0x1030, rounded to 0x1040, and the header sits
    // at 0x1020.
    user = (user + align - 1) / align * align;
    auto *header = reinterpret_cast<Header *>(user) - 1;
    *header = Header{kLiveMark, kind, size, base};
    ++g_live;
    return reinterpret_cast<void *>(user);
}

// Throws on the first failure without calling a new-handler; a retry would take the next number in
// failsNow() and hide the chosen failure.
void *allocateOrThrow(std::size_t size, std::size_t align, Kind kind) {
    void *p = allocate(size, align, kind);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

// `size` 0: the unsized forms of delete.
void release(void *p, Kind kind, std::size_t size) noexcept {
    if (p == nullptr) return;
    auto *header = static_cast<Header *>(p) - 1;
    if (header->mark == kFreedMark) fault("block freed twice", p);
    if (header->mark != kLiveMark) fault("block not made by this operator new", p);
    if (header->kind != kind) fault("new and delete of different forms", p);
    // A size of 0 skips this comparison, so a sized delete that passes 0 is not compared either.
    if (size != 0 && size != header->size) fault("sized delete of another size", p);
    header->mark = kFreedMark;
    --g_live;
    // For an over-aligned block the header may lie past the start of the malloc block, so only the
    // saved base can be freed.
    std::free(header->base);
}

}  // namespace

namespace callerhost {

long liveBlocks() { return g_live.load(); }

// Restarts the count before arming, so `n` is relative to this call.
void armFailure(long n) {
    g_count = 0;
    g_failAt = n;
    g_armed = true;
}

// The count includes the failed allocation and those after it; armed with 0, it gives the total to
// step through.
long disarmFailure() {
    g_armed = false;
    return g_count.load();
}

}  // namespace callerhost

// Every replaceable form; the aligned ones too, which std::pmr resources use.
void *operator new(std::size_t n) { return allocateOrThrow(n, 0, Kind::Scalar); }
void *operator new[](std::size_t n) { return allocateOrThrow(n, 0, Kind::Array); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return allocate(n, 0, Kind::Scalar); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return allocate(n, 0, Kind::Array); }
void *operator new(std::size_t n, std::align_val_t a) {
    return allocateOrThrow(n, static_cast<std::size_t>(a), Kind::Scalar);
}
void *operator new[](std::size_t n, std::align_val_t a) {
    return allocateOrThrow(n, static_cast<std::size_t>(a), Kind::Array);
}
void *operator new(std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
    return allocate(n, static_cast<std::size_t>(a), Kind::Scalar);
}
void *operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
    return allocate(n, static_cast<std::size_t>(a), Kind::Array);
}

void operator delete(void *p) noexcept { release(p, Kind::Scalar, 0); }
void operator delete[](void *p) noexcept { release(p, Kind::Array, 0); }
void operator delete(void *p, std::size_t n) noexcept { release(p, Kind::Scalar, n); }
void operator delete[](void *p, std::size_t n) noexcept { release(p, Kind::Array, n); }
void operator delete(void *p, const std::nothrow_t &) noexcept { release(p, Kind::Scalar, 0); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { release(p, Kind::Array, 0); }
// The alignment is not needed here, since the header already holds the address to free.
void operator delete(void *p, std::align_val_t) noexcept { release(p, Kind::Scalar, 0); }
void operator delete[](void *p, std::align_val_t) noexcept { release(p, Kind::Array, 0); }
void operator delete(void *p, std::size_t n, std::align_val_t) noexcept { release(p, Kind::Scalar, n); }
void operator delete[](void *p, std::size_t n, std::align_val_t) noexcept { release(p, Kind::Array, n); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept {
    release(p, Kind::Scalar, 0);
}
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept {
    release(p, Kind::Array, 0);
}
