// The destinations file that exporteventdest writes and applyeventdest
// reads: JSON with a format version, every field as the server stores it.
//
//   {"format": 1, "destinations": [
//     {"id": 3, "name": "ALPHA", "type": "T", "description": "Main events", "default": "Y",
//      "addresses": [{"host": "a1.example.net", "port": 7320}, ...]}, ...]}
//
// A port is a number, or a text of digits where the stored spelling is not
// the number's own ("0080"); a text that is not valid UTF-8 is written as
// {"base64": "..."}, so that every value reads back byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace family {

inline constexpr int kFileFormat = 1;

// One destination, each column as stored (NULL reads as empty).
struct StoredDestination {
    int id = 0;
    std::string name, type, description, hosts, ports, isDefault;

    bool operator==(const StoredDestination &) const = default;
};

// The whole file, destinations in the order given.
std::string writeDestinations(const std::vector<StoredDestination> &destinations);

// Reads and checks a file: valid JSON of this format, no unknown field, each
// ID once and from 0 to 999, every value as the server's rules accept it
// (name not empty, type T, W or M, default Y or N, 1 to 8 addresses, each a
// host without ',' and a port from 0 to 65535), at most one default. The
// destinations, or why not in `error` (naming the ID and field).
std::optional<std::vector<StoredDestination>> readDestinations(std::string_view text, std::string &error);

}  // namespace family
