// Tracing of moncli's own services through the same facility as the modules,
// so that one trace setting shows both sides of every call.
//
//   MONCLI_TRACE_UNIT();                       once per source file
//   MONCLI_TRACE_SCOPE(t, "issueSoapRequest"); at a function's entry
//   MONCLI_TRACE_DETAIL(t, "sent [%s]", text); MONCLI_TRACE_ERROR(...)
//   return t.exit(__LINE__, result);
#pragma once

#include <cstdint>
#include <type_traits>

#include "host/ras1.h"

#define MONCLI_TRACE_UNIT()                                                        \
    static RAS1_Unit moncliTraceUnit = {                                           \
        __FILE_NAME__, static_cast<int>(sizeof(__FILE_NAME__) - 1),                \
        __DATE__,      static_cast<int>(sizeof(__DATE__) - 1),                     \
        __TIME__,      static_cast<int>(sizeof(__TIME__) - 1),                     \
        "moncli",      6,                                                          \
        "*",           1,                                                          \
        nullptr}

#define MONCLI_TRACE_SCOPE(var, name)                                              \
    static int var##Counter = 1;                                                   \
    static RAS1_Descriptor var##Descriptor = {&moncliTraceUnit, name,              \
                                              static_cast<int>(sizeof(name) - 1),  \
                                              __LINE__, &var##Counter, 0x800, 0, 0}; \
    const moncli::TraceScope var(var##Descriptor, __LINE__)

#define MONCLI_TRACE_DETAIL(var, ...)                                              \
    do {                                                                           \
        if ((var).on(RAS1_DETAIL)) RAS1_Printf((var).descriptor(), __LINE__, __VA_ARGS__); \
    } while (0)

#define MONCLI_TRACE_ERROR(var, ...)                                               \
    do {                                                                           \
        if ((var).on(RAS1_ERROR)) RAS1_Printf((var).descriptor(), __LINE__, __VA_ARGS__); \
    } while (0)

namespace moncli {

class TraceScope {
public:
    TraceScope(RAS1_Descriptor &d, int line)
        : d_(&d), flags_(d.stamp == *d.syncCounter ? d.flags : RAS1_Sync(&d)) {
        if (on(RAS1_FLOW)) RAS1_Event(d_, line, RAS1_EV_ENTRY);
    }
    TraceScope(const TraceScope &) = delete;
    TraceScope &operator=(const TraceScope &) = delete;

    bool on(unsigned bit) const { return (flags_ & bit) != 0; }
    RAS1_Descriptor *descriptor() const { return d_; }

    template <class T>
    T exit(int line, T result) const {
        if (on(RAS1_FLOW)) {
            long value;
            if constexpr (std::is_pointer_v<T>)
                value = static_cast<long>(reinterpret_cast<std::intptr_t>(result));
            else
                value = static_cast<long>(result);
            RAS1_Event(d_, line, RAS1_EV_EXIT_VALUE, value);
        }
        return result;
    }

private:
    RAS1_Descriptor *d_;
    unsigned flags_;
};

}  // namespace moncli
