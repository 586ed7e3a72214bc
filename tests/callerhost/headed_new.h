// The test host's own global operator new and delete: every block carries a
// header just before the caller's bytes (a mark, the kind of new that made
// it, its size), which delete checks before it frees the block. A block made
// by another allocator, freed by the wrong form of delete or freed twice
// stops the process with a message naming the fault. While failures are
// armed, the Nth allocation from then on fails (std::bad_alloc, or null from
// the nothrow forms).
#pragma once

#include <cstddef>

namespace callerhost {

// Blocks made by this allocator and not yet freed.
long liveBlocks();

// From now on the allocation numbered `n` (1 for the next one) fails, and
// only that one; 0 counts allocations without failing any.
void armFailure(long n);
// Ends the counting; returns how many allocations were asked for since
// armFailure.
long disarmFailure();

}  // namespace callerhost
