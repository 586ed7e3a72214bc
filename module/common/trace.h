// Tracing of the module's own functions, through the trace client of
// host/trace.h: the module's unit records carry its version and point to its
// build record; every function but the prompt has the attribute word 0x800.
#pragma once

#include "host/trace.h"

#ifndef VED_VERSION
#define VED_VERSION "0"
#endif

#define VED_TRACE_UNIT() RAS1_TRACE_UNIT(VED_VERSION, getBuildInfo)
#define VED_TRACE_DESCRIPTOR(var, name, attributes) RAS1_TRACE_DESCRIPTOR(var, name, attributes)
#define VED_TRACE_DETAIL(trace, ...) RAS1_TRACE_DETAIL(trace, __VA_ARGS__)
#define VED_TRACE_ERROR(trace, ...) RAS1_TRACE_ERROR(trace, __VA_ARGS__)

namespace ved {

using Trace = ras1::Trace;

enum : unsigned { kTraceAttributes = 0x800, kPromptTraceAttributes = 0x200 };

}  // namespace ved
