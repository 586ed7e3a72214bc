// The allocation counter of the test and benchmark processes, and a failing
// allocator, so that tests can reach the paths where memory cannot be had.
// It always counts the allocations made outside host code. While armed it
// also fails the chosen ones and follows the blocks it granted until they
// are released, by whoever releases them.
//
// operator new is always replaced; malloc, calloc, realloc and the aligned
// allocations only in builds without AddressSanitizer, whose own allocator
// has to stay in place. There every block also gets guard bytes just past
// its end, checked when it is released or resized: a write past a block
// aborts the process with a message naming the block, as the sanitizer
// build would.
//
// What is counted (and so may fail):
//  - by default every allocation made outside host code (while no
//    fakehost::HostScope lives), for a host whose own services must never see
//    a failure;
//  - after onlyFrom(handle), only the calls made directly from the code of
//    that loaded object, for a host that allocates freely around the calls.
#pragma once

namespace failalloc {

// From now on counts only the calls made directly from the code of the
// object that dlopen returned `handle` for. False where that cannot work:
// malloc is not replaced in this build, another malloc (valgrind's) is in
// place of ours, or the handle names no loaded object; tests that need it
// skip then.
bool onlyFrom(void *handle);

// Arms the allocator: counted allocation number `index` (from 0) fails, every
// other one succeeds.
void failOnly(long index);
// Arms the allocator: the first `successes` counted allocations succeed, every
// later one fails.
void failAfter(long successes);
// Disarms it; true when a counted allocation was failed while armed.
bool disarm();
// How many blocks granted to counted allocations since arming are not yet
// released, or -1 when there were too many to follow.
long outstanding();

// Allocations (malloc, calloc, realloc, operator new) made outside host code
// since the process started, armed or not.
long allocations();

// Whether blocks carry the guard bytes (builds without AddressSanitizer).
bool guarded();

}  // namespace failalloc
