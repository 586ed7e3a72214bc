// Access tokens kept in a file of their own.
#pragma once

#include <optional>
#include <string>

namespace moncli {

// Reads the token in `path`: a regular file of the caller's that neither group
// nor others may read or write, holding one line of visible ASCII characters.
// Nothing and a reason otherwise, without waiting on a FIFO or device; the
// reason never holds the token.
std::optional<std::string> readTokenFile(const std::string &path, std::string &error);

}  // namespace moncli
