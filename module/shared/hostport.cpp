// Host entries written as host[:port]: testing the port, splitting an entry
// into host and port, and joining a list of texts with a delimiter.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/vieweventdest.h"
#include "module/common/cstr.h"
#include "module/common/trace.h"

namespace {

VED_TRACE_UNIT();

constexpr const char *kDefaultPort = "0";
constexpr long long kHighestPort = 65535;

using TextPtr = std::unique_ptr<char, ved::FreeDeleter>;

// The pieces of a host entry, pointing into a private copy that the split
// has cut with NULs. Leading ':' are skipped, runs of ':' separate, and
// anything after the port is ignored; either piece is null when missing.
struct HostEntry {
    TextPtr copy;
    char *host = nullptr;
    char *port = nullptr;
};

// False when memory for the copy cannot be had.
bool splitHostEntry(const char *entry, HostEntry &out) {
    out.copy.reset(ved::copyText(entry));
    if (out.copy == nullptr) return false;
    char *rest = nullptr;
    out.host = strtok_r(out.copy.get(), ":", &rest);
    if (out.host != nullptr) out.port = strtok_r(nullptr, ":", &rest);
    return true;
}

// The port's value read as atol reads it (white space, sign, digits up to
// the first non-digit, 0 without digits); strtoll saturates where atol's
// behaviour would be undefined, so a huge number stays out of range.
long long portValue(const char *port) { return std::strtoll(port, nullptr, 10); }

// Whether a port text that is not the single "0" is acceptable, writing the
// error lines for one that is not.
bool checkPort(const ved::Trace &trace, const char *port, const char *entry) {
    bool accepted = true;
    long long value = portValue(port);
    if (value == 0) {
        VED_TRACE_ERROR(trace,
                        "ERROR, port value [%s] for host entry [%s] doesn't appear to be a "
                        "numeric value",
                        port, entry);
        accepted = false;
    }
    if (value < 1 || value > kHighestPort) {
        VED_TRACE_ERROR(trace,
                        "ERROR, port value [%s] for host entry [%s] out of range (0 to 65535, "
                        "inclusive)",
                        port, entry);
        accepted = false;
    }
    return accepted;
}

// A fresh buffer holding `joined`, the delimiter and `entry`; `joined` may be
// null (then only `entry`). Null when memory cannot be had.
char *appendEntry(const char *joined, std::size_t joinedLength, char delimiter,
                  const char *entry, std::size_t entryLength) {
    std::size_t length = joined == nullptr ? entryLength : joinedLength + 1 + entryLength;
    auto *buffer = static_cast<char *>(std::malloc(length + 1));
    if (buffer == nullptr) return nullptr;
    char *end = buffer;
    if (joined != nullptr) {
        std::memcpy(end, joined, joinedLength);
        end += joinedLength;
        *end++ = delimiter;
    }
    std::memcpy(end, entry, entryLength);
    end[entryLength] = '\0';
    return buffer;
}

}  // namespace

extern "C" {

bool validateHostArgument(const char *entry) {
    VED_TRACE_DESCRIPTOR(descriptor, "validateHostArgument", ved::kTraceAttributes);
    ved::Trace trace(descriptor, __LINE__);

    bool accepted = true;
    HostEntry split;
    if (!splitHostEntry(entry, split)) {
        accepted = false;
    } else if (split.host == nullptr) {
        // Nothing but ':' (or nothing at all): there is no port to test.
    } else if (split.port == nullptr) {
        // The copy is cut just after the host, leading ':' included.
        VED_TRACE_DETAIL(trace, "No port supplied for hostname [%s]", split.copy.get());
    } else {
        VED_TRACE_DETAIL(trace, "Host port arg is [%s]", split.port);
        if (std::strcmp(split.port, kDefaultPort) != 0)
            accepted = checkPort(trace, split.port, entry);
    }
    split.copy.reset();

    VED_TRACE_DETAIL(trace, "returning [%s]", accepted ? "true" : "false");
    return trace.exit(__LINE__, accepted);
}

void parseHostAndPort(const char *entry, char **host, char **port) {
    VED_TRACE_DESCRIPTOR(descriptor, "parseHostAndPort", ved::kTraceAttributes);
    ved::Trace trace(descriptor, __LINE__);

    *host = nullptr;
    *port = nullptr;
    HostEntry split;
    if (splitHostEntry(entry, split)) {
        // An entry without a host is handed back whole.
        TextPtr hostCopy(ved::copyText(split.host != nullptr ? split.host : entry));
        TextPtr portCopy(ved::copyText(split.port != nullptr ? split.port : kDefaultPort));
        if (hostCopy != nullptr && portCopy != nullptr) {
            *host = hostCopy.release();
            *port = portCopy.release();
        }
    }
    trace.exit(__LINE__);
}

char *getDelimitedStringFromArray(char **entries, int count, char delimiter) {
    VED_TRACE_DESCRIPTOR(descriptor, "getDelimitedStringFromArray", ved::kTraceAttributes);
    ved::Trace trace(descriptor, __LINE__);

    TextPtr joined;
    std::size_t length = 0;
    for (int i = 0; i < count; ++i) {
        if (entries[i] == nullptr) continue;
        std::size_t entryLength = std::strlen(entries[i]);
        // Rebuilt for every entry, so the result always fits its text exactly.
        TextPtr next(appendEntry(joined.get(), length, delimiter, entries[i], entryLength));
        if (next == nullptr) return trace.exit(__LINE__, static_cast<char *>(nullptr));
        length = joined == nullptr ? entryLength : length + 1 + entryLength;
        joined = std::move(next);
    }
    return trace.exit(__LINE__, joined.release());
}

}  // extern "C"
