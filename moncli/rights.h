// The right on the monitoring server that a command needs, asked for when
// the session opens: "view" for the commands that only read, "edit" for
// every other one (a command moncli does not know is not assumed harmless).
#pragma once

#include <string_view>

namespace moncli {

std::string_view rightFor(std::string_view command);

}  // namespace moncli
