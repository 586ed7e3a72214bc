// The trace client: how a traced function, in a module or in the host tool,
// reads its flags and reports through the trace facility.
//
//   RAS1_TRACE_UNIT(revision, buildInfo);            once per source file
//   RAS1_TRACE_DESCRIPTOR(d, "name", attributes);    at a function's entry
//   ras1::Trace trace(d, __LINE__);                  reads the flags once
//   RAS1_TRACE_DETAIL(trace, "text [%s]", value);    also RAS1_TRACE_ERROR
//   return trace.exit(__LINE__, result);             or trace.exit(__LINE__)
//
// Trace reads the flags once (the cached word while the stamp matches the
// sync counter, else RAS1_Sync) and sends the entry event when flow tracing
// is on; exit sends the exit event only if the entry event was sent. Line
// macros evaluate their arguments only when their level is on.
#pragma once

#include <cstdint>
#include <type_traits>

#include "host/vieweventdest.h"

// The build's date and time ("Dec 30 2026", "10:29:31"). The build system
// defines them once per configuration, from SOURCE_DATE_EPOCH when it is set,
// so that building the same sources twice gives the same objects.
#ifndef VED_BUILD_DATE
#define VED_BUILD_DATE __DATE__
#endif
#ifndef VED_BUILD_TIME
#define VED_BUILD_TIME __TIME__
#endif

// The unit record of the current source file, before any descriptor.
#define RAS1_TRACE_UNIT(revision, buildInfo)                                          \
    static RAS1_Unit ras1TraceUnit = {                                                \
        __FILE_NAME__,  static_cast<int>(sizeof(__FILE_NAME__) - 1),                  \
        VED_BUILD_DATE, static_cast<int>(sizeof(VED_BUILD_DATE) - 1),                 \
        VED_BUILD_TIME, static_cast<int>(sizeof(VED_BUILD_TIME) - 1),                 \
        revision,       static_cast<int>(sizeof(revision) - 1),                       \
        "*",            1,                                                            \
        buildInfo}

// A function's descriptor and its sync counter, placed at the function's entry.
#define RAS1_TRACE_DESCRIPTOR(var, name, attributes)                                  \
    static int var##SyncCounter = 1;                                                  \
    static RAS1_Descriptor var = {&ras1TraceUnit, name,                               \
                                  static_cast<int>(sizeof(name) - 1), __LINE__,       \
                                  &var##SyncCounter, attributes, 0, 0}

#define RAS1_TRACE_DETAIL(trace, ...)                                                 \
    do {                                                                              \
        if ((trace).detail()) RAS1_Printf((trace).descriptor(), __LINE__, __VA_ARGS__); \
    } while (0)

#define RAS1_TRACE_ERROR(trace, ...)                                                  \
    do {                                                                              \
        if ((trace).error()) RAS1_Printf((trace).descriptor(), __LINE__, __VA_ARGS__); \
    } while (0)

namespace ras1 {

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

}  // namespace ras1
