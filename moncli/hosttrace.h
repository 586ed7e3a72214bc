// Tracing of moncli's own services through the same facility and trace
// client (host/trace.h) as the modules, so that one trace setting shows both
// sides of every call.
//
//   MONCLI_TRACE_UNIT();                       once per source file
//   MONCLI_TRACE_SCOPE(t, "issueSoapRequest"); at a function's entry
//   MONCLI_TRACE_DETAIL(t, "sent [%s]", text); MONCLI_TRACE_ERROR(...)
//   return t.exit(__LINE__, result);
#pragma once

#include "host/trace.h"

// moncli's unit records name it as their revision and point to no build record.
#define MONCLI_TRACE_UNIT() RAS1_TRACE_UNIT("moncli", nullptr)

#define MONCLI_TRACE_SCOPE(var, name)                                              \
    RAS1_TRACE_DESCRIPTOR(var##Descriptor, name, 0x800);                           \
    const ras1::Trace var(var##Descriptor, __LINE__)

#define MONCLI_TRACE_DETAIL(var, ...) RAS1_TRACE_DETAIL(var, __VA_ARGS__)
#define MONCLI_TRACE_ERROR(var, ...) RAS1_TRACE_ERROR(var, __VA_ARGS__)
