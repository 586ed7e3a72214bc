// Property lists written as name=value: splitting them into parallel arrays
// of names and values, and finding one property by either of its names.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/vieweventdest.h"
#include "module/common/ascii.h"
#include "module/common/cstr.h"
#include "module/common/msgref.h"
#include "module/common/trace.h"

namespace {

VED_TRACE_UNIT();

// The accepted property names. Positions 0 to 7 hold four properties under a
// short and a long name each; 8 to 15 the host entries.
constexpr const char *kPropertyNames[] = {
    "NAME",  "SERVERNAME", "DESC",  "DESCRIPTION", "TYPE",  "SERVERTYPE", "DEFAULT", "DEFAULTSERVER",
    "HOST1", "HOST2",      "HOST3", "HOST4",       "HOST5", "HOST6",      "HOST7",   "HOST8",
};

bool isPropertyName(const char *name) {
    for (const char *known : kPropertyNames)
        if (ved::equalsIgnoringCase(name, known)) return true;
    return false;
}

enum : int { kAccepted = 0, kRejected = 6 };

using TextPtr = std::unique_ptr<char, ved::FreeDeleter>;

// Stores copies of name and value at one position of the parallel arrays;
// false (and both entries null) when memory for them cannot be had.
bool storeProperty(char **name, char **value, const char *nameText, const char *valueText) {
    TextPtr nameCopy(ved::copyText(nameText));
    TextPtr valueCopy(ved::copyText(valueText));
    if (nameCopy == nullptr || valueCopy == nullptr) return false;
    *name = nameCopy.release();
    *value = valueCopy.release();
    return true;
}

}  // namespace

extern "C" {

int parsePropertiesIntoParallelArrays(int count, char **properties,
                                      const char *malformedKey,
                                      const char *invalidNameKey, char **names,
                                      char **values, char **messageBuffer) {
    VED_TRACE_DESCRIPTOR(descriptor, "parsePropertiesIntoParallelArrays", ved::kTraceAttributes);
    ved::Trace trace(descriptor, __LINE__);

    for (int i = 0; i < count; ++i) {
        const char *property = properties[i];
        // The text is split in place, so work on a private copy.
        TextPtr working(ved::copyText(property));
        names[i] = nullptr;
        values[i] = nullptr;
        if (working == nullptr) return trace.exit(__LINE__, int{kRejected});

        char *rest = nullptr;
        const char *name = strtok_r(working.get(), "=", &rest);
        if (name == nullptr) {
            VED_TRACE_ERROR(trace,
                            "ERROR - initial tokenization failed ('=' not found), property [%s] is "
                            "malformed",
                            property);
            ved::setMessage(messageBuffer, malformedKey, property);
            return trace.exit(__LINE__, int{kRejected});
        }

        const char *value = strtok_r(nullptr, "=", &rest);
        if (value == nullptr) {
            VED_TRACE_ERROR(trace, "WARNING value for property [%s] is empty", property);
            if (!storeProperty(&names[i], &values[i], name, ""))
                return trace.exit(__LINE__, int{kRejected});
        } else {
            if (!storeProperty(&names[i], &values[i], name, value))
                return trace.exit(__LINE__, int{kRejected});
            VED_TRACE_DETAIL(trace, "parsed property #[%d] (%s) into name [%s] and value [%s]", i,
                             property, name, value);
        }

        if (!isPropertyName(name)) {
            VED_TRACE_ERROR(trace, "ERROR - property name [%s] is invalid", name);
            ved::setMessage(messageBuffer, invalidNameKey, name);
            return trace.exit(__LINE__, int{kRejected});
        }
    }
    return trace.exit(__LINE__, int{kAccepted});
}

int getPropertyIndex(const char *name, const char *otherName, int count, char **names,
                     char **values, int *index, bool emptyAllowed) {
    VED_TRACE_DESCRIPTOR(descriptor, "getPropertyIndex", ved::kTraceAttributes);
    ved::Trace trace(descriptor, __LINE__);

    int result = VED_PROPERTY_ABSENT;
    for (int i = 0; i < count; ++i) {
        // A position that a parse could not fill holds nulls: no property
        // stands there.
        if (names[i] == nullptr || values[i] == nullptr) continue;
        if (!ved::equalsIgnoringCase(names[i], name) &&
            !ved::equalsIgnoringCase(names[i], otherName))
            continue;
        VED_TRACE_DETAIL(trace, "found [%s] or [%s] at index [%d]", name, otherName, i);
        if (!emptyAllowed && values[i][0] == '\0') {
            VED_TRACE_ERROR(trace, "ERROR - property [%s] cannot be empty", names[i]);
            *index = i;
            return trace.exit(__LINE__, int{VED_PROPERTY_EMPTY});
        }
        if (result == VED_PROPERTY_ABSENT) {
            VED_TRACE_DETAIL(trace, "setting return index to [%d]", i);
            *index = i;
            result = VED_PROPERTY_FOUND;
            continue;
        }
        // A second entry under either name: report where it stands.
        *index = i;
        return trace.exit(__LINE__, int{VED_PROPERTY_TWICE});
    }
    return trace.exit(__LINE__, result);
}

}  // extern "C"
