// Option values and string arrays: collecting the values that follow an
// option on the command line, and releasing heap arrays of heap strings.
#include "host/vieweventdest.h"

#include <cstdlib>

#include "module/common/ascii.h"
#include "module/common/cstr.h"
#include "module/common/trace.h"

VED_TRACE_UNIT();

namespace {

bool isOption(const char *argument, const char **optionNames, int optionCount) {
    for (int n = 0; n < optionCount; ++n)
        if (ved::equalsIgnoringCase(argument, optionNames[n])) return true;
    return false;
}

// Position of the first argument in argv[2 .. argc-2] that names an option,
// or 0 when there is none. The last argument is never taken as an option.
int findOption(int argc, char **argv, const char **optionNames, int optionCount) {
    for (int p = 2; p < argc - 1; ++p)
        if (isOption(argv[p], optionNames, optionCount)) return p;
    return 0;
}

void freeStrings(char **values, int count) {
    for (int i = 0; i < count; ++i) std::free(values[i]);
    std::free(values);
}

}  // namespace

extern "C" {

void getCmdLineArgsArray(int argc, char **argv, const char **optionNames,
                         int optionCount, char ***values, int *valueCount) {
    *valueCount = 0;
    *values = nullptr;
    int p = findOption(argc, argv, optionNames, optionCount);
    if (p == 0) return;

    // Values run up to the next argument that looks like an option.
    for (int i = p + 1; i < argc && argv[i][0] != '-'; ++i) ++*valueCount;

    // Zero-filled, so that a partly filled array can be released as it is.
    auto **array = static_cast<char **>(std::calloc(static_cast<std::size_t>(*valueCount),
                                                   sizeof(char *)));
    if (array == nullptr && *valueCount > 0) {
        *valueCount = 0;
        return;
    }
    for (int m = 0; m < *valueCount; ++m) {
        array[m] = ved::copyText(argv[p + 1 + m]);
        if (array[m] == nullptr) {  // no memory: hand back nothing rather than a hole
            freeStrings(array, m);
            *valueCount = 0;
            return;
        }
    }
    *values = array;
}

void freeCmdLineArgsArray(char ***values, int valueCount) {
    if (values == nullptr) return;
    char **array = *values;
    if (array != nullptr)
        for (int i = 0; i < valueCount; ++i) std::free(array[i]);
    std::free(array);
}

int deleteValuesArray(char **values, int count) {
    VED_TRACE_DESCRIPTOR(descriptor, "deleteValuesArray", ved::kTraceAttributes);
    ved::Trace trace(descriptor, __LINE__);
    VED_TRACE_DETAIL(trace, "arraySize [%d] elements", count);
    if (values != nullptr) {
        for (int i = 0; i < count; ++i) {
            if (values[i] == nullptr) continue;
            std::free(values[i]);
            values[i] = nullptr;
        }
        VED_TRACE_DETAIL(trace, "freed [%d] elements", count);
        std::free(values);
        VED_TRACE_DETAIL(trace, "array ptr freed");
    }
    return trace.exit(__LINE__, 0);
}

}  // extern "C"
