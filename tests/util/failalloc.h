// Makes the module's own calls to malloc fail on demand, so that tests can
// reach the paths where memory for a copy cannot be had.
//
// The test executable replaces malloc; calls whose return address lies in
// the loaded vieweventdest.so are counted while a failure is armed, every
// other caller is served as usual. Where malloc cannot be replaced (under
// AddressSanitizer, or when valgrind puts its own in place) available() is
// false and the tests that need it skip.
#pragma once

namespace failalloc {

bool available();

// From now on the module's first `successes` allocations succeed and every
// later one fails, until disarm(). The blocks it does get are remembered
// until they are freed, by whoever frees them.
void failAfter(int successes);
// Stops failing; returns how many module allocations were asked for since
// failAfter (the failed ones included).
int disarm();
// How many of the blocks handed to the module since failAfter are not yet
// freed (-1 when too many to follow); call it once everything the module
// handed out has been released.
int outstanding();

}  // namespace failalloc
