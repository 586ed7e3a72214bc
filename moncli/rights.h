// The right on the monitoring server that a command needs, asked for when
// the session opens: what the command declares in the message file that
// serves it, else "edit" (a command that declares nothing is not assumed
// harmless).
#pragma once

#include <string_view>

#include "moncli/catalog.h"

namespace moncli {

std::string_view rightFor(std::string_view command, Catalogs &catalogs);

}  // namespace moncli
