// Tracing through the host's facility, for the module's own functions.
//
// Each traced function defines its descriptor with VED_TRACE_DESCRIPTOR at
// its entry and constructs one ved::Trace, which reads the flags once (the
// cached word while the stamp matches the sync counter, else RAS1_Sync) and
// sends the entry event when flow tracing is on. Every way out goes through
// Trace::exit, which sends the exit event only if the entry event was sent.
// Line macros evaluate their arguments only when their level is on.
#pragma once

#include <cstdint>
#include <type_traits>

#include "host/buildinfo.h"
#include "host/ras1.h"

extern "C" const void *getBuildInfo(void);

#ifndef VED_VERSION
#define VED_VERSION "0"
#endif

// The unit record of the current source file; one per file, before any
// descriptor.
#define VED_TRACE_UNIT()                                                              \
    static RAS1_Unit vedTraceUnit = {                                                 \
        __FILE_NAME__, static_cast<int>(sizeof(__FILE_NAME__) - 1),                   \
        __DATE__,      static_cast<int>(sizeof(__DATE__) - 1),                        \
        __TIME__,      static_cast<int>(sizeof(__TIME__) - 1),                        \
        VED_VERSION,   static_cast<int>(sizeof(VED_VERSION) - 1),                     \
        "*",           1,                                                             \
        getBuildInfo}

// A function's descriptor, placed at the function's entry.
#define VED_TRACE_DESCRIPTOR(var, name, attributes)                                   \
    static int var##SyncCounter = 1;                                                  \
    static RAS1_Descriptor var = {&vedTraceUnit, name,                                \
                                  static_cast<int>(sizeof(name) - 1), __LINE__,       \
                                  &var##SyncCounter, attributes, 0, 0}

#define VED_TRACE_DETAIL(trace, ...)                                                  \
    do {                                                                              \
        if ((trace).detail()) RAS1_Printf((trace).descriptor(), __LINE__, __VA_ARGS__); \
    } while (0)

#define VED_TRACE_ERROR(trace, ...)                                                   \
    do {                                                                              \
        if ((trace).error()) RAS1_Printf((trace).descriptor(), __LINE__, __VA_ARGS__); \
    } while (0)

namespace ved {

enum : unsigned { kTraceAttributes = 0x800, kPromptTraceAttributes = 0x200 };

class Trace {
public:
    Trace(RAS1_Descriptor &descriptor, int line)
        : descriptor_(&descriptor),
          flags_(descriptor.stamp == *descriptor.syncCounter ? descriptor.flags
                                                             : RAS1_Sync(&descriptor)) {
        if (flow()) RAS1_Event(descriptor_, line, RAS1_EV_ENTRY);
    }
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

    bool detail() const { return (flags_ & RAS1_DETAIL) != 0; }
    bool error() const { return (flags_ & RAS1_ERROR) != 0; }
    bool flow() const { return (flags_ & RAS1_FLOW) != 0; }
    RAS1_Descriptor *descriptor() const { return descriptor_; }

    // Exit event carrying `result` (widened to long; a pointer as its address).
    template <class T>
    T exit(int line, T result) const {
        if (flow()) RAS1_Event(descriptor_, line, RAS1_EV_EXIT_VALUE, widen(result));
        return result;
    }
    // Exit event without a value.
    void exit(int line) const {
        if (flow()) RAS1_Event(descriptor_, line, RAS1_EV_EXIT);
    }

private:
    template <class T>
    static long widen(T value) {
        if constexpr (std::is_pointer_v<T>)
            return static_cast<long>(reinterpret_cast<std::intptr_t>(value));
        else
            return static_cast<long>(value);
    }

    RAS1_Descriptor *descriptor_;
    unsigned flags_;
};

}  // namespace ved
