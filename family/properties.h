// The -p NAME=VALUE properties of createeventdest and editeventdest, read
// through the shared routines (parsePropertiesIntoParallelArrays,
// getPropertyIndex, validateHostArgument, parseHostAndPort) and checked.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "family/common.h"

namespace family {

inline constexpr int kMaxHosts = 8;

struct HostEntry {
    std::string host, port;
};

// The properties a command line gives, each already checked and normalised
// (TYPE as its letter, DEFAULT as Y or N).
struct PropertyChanges {
    std::optional<std::string> name, type, description, isDefault;
    // Per position: not given; given empty (edit: remove that host); or an entry.
    std::array<std::optional<std::optional<HostEntry>>, kMaxHosts> hosts;
    bool anyHost() const;
};

enum class Purpose { Create, Edit };

// Reads the -p/--property values. kOk, or kInvalidValue (kBadRequest when an
// edit names none, kRequestFailed when memory runs out) with the message
// reference in the buffer.
int readProperties(const CommandLine &line, Purpose purpose, PropertyChanges &out,
                   char **messageBuffer);

// Whether a host entry is an IPv6 address written without brackets: the
// family refuses it (075E), since "2001:db8::1:80" reads as an address
// alone and the shared routine would split "fe80::1" into fe80 and port 1.
bool isBareIpv6(const char *entry);

// The hosts of a record, from its comma-separated host and port lists.
std::vector<HostEntry> splitHosts(const std::string &hosts, const std::string &ports);

// The hosts after the changes; a gap (a host after an empty position) is
// refused with its message and kInvalidValue.
int applyHosts(const std::vector<HostEntry> &current, const PropertyChanges &changes,
               std::vector<HostEntry> &result, char **messageBuffer);

// What create and edit read first: the checks of every changing command
// (checkChangeCommand, with the ID and property options), the one ID
// (readSingleId) and the properties (readProperties).
int readChange(const CommandLine &line, Purpose purpose, int &id, PropertyChanges &properties,
               char **messageBuffer);

// The comma-separated host and port lists, joined by getDelimitedStringFromArray.
struct HostLists {
    std::string hosts, ports;
};
std::optional<HostLists> joinHosts(const std::vector<HostEntry> &entries);

}  // namespace family
