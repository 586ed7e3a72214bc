// A lean fake host for the benchmarks: every service the module binds to,
// answering from prepared data and recording nothing, so that what is timed
// is the module plus the least a host has to do. It also counts the heap
// allocations made outside host code.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "host/module.h"

namespace benchhost {

struct Host {
    // What GetEventID appends: its nodes are spliced into the module's list,
    // so a benchmark refills it (untimed) before each call.
    std::list<std::string> existingIds;
    int rows = 0;                          // rows of the parsed answer
    std::vector<std::string> rowValues;    // one row of seven values, repeated `rows` times
    long printedCells = 0;                 // cells handed to vOutputResourceData
};

Host &host();

// Allocations (malloc, calloc, realloc, and operator new through them) made
// outside host code since the process started.
long allocations();

// The loaded module's exports.
struct Module {
    decltype(&::vieweventdest) vieweventdest = nullptr;
    decltype(&::displayInfo) displayInfo = nullptr;
};
const Module &module();

}  // namespace benchhost
