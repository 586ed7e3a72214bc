// moncli help [COMMAND]: the commands of the loaded modules, or one command's
// usage, read from the message file that serves it (key "usage:COMMAND").
#pragma once

#include <cstdio>
#include <string>

#include "moncli/catalog.h"
#include "moncli/registry.h"

namespace moncli {

// Writes the help to `out`; the exit status: 0, or kExitUsage for a
// command that is not loaded.
int showHelp(const Registry &registry, Catalogs &catalogs, const std::string *command, std::FILE *out,
             std::FILE *err);

}  // namespace moncli
