// A failing allocator for the test process. While armed, it counts the
// allocations made outside host code (operator new, and in builds without
// AddressSanitizer also malloc, calloc and realloc), fails the one with the
// chosen index, and tracks those it granted until they are released.
#pragma once

#include <cstddef>

namespace failalloc {

// Arms the allocator: allocation number `failAt` (from 0) will fail.
void arm(long failAt);
// Disarms it; true when an allocation was failed while armed.
bool disarm();
// Allocations granted while armed and not released since.
std::size_t live();
// Whether malloc and friends are replaced too, or only operator new.
bool replacesMalloc();

// Host code runs inside a HostScope: its allocations are never failed nor
// tracked, since a host's own allocation failures are not the module's.
struct HostScope {
    HostScope();
    ~HostScope();
    HostScope(const HostScope &) = delete;
    HostScope &operator=(const HostScope &) = delete;
};

}  // namespace failalloc
