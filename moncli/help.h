// moncli help [COMMAND]: the commands of the loaded modules, or one command's
// usage, read from the message file that serves it (key "usage:COMMAND").
// "help" is moncli's own command and has its usage here.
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

// The loaded command (or "help") nearest to `name`, when it is near enough
// for `name` to be a slip of the keyboard; empty otherwise.
std::string nearestCommand(const Registry &registry, const std::string &name);

// The number of single-letter edits (insert, delete, replace, swap of two
// neighbours) that turn `a` into `b`.
std::size_t editDistance(std::string_view a, std::string_view b);

}  // namespace moncli
