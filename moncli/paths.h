// Where moncli finds its modules, message files, database and configuration.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace moncli {

// Reads an environment variable; nothing when unset.
using Env = std::function<std::optional<std::string>(const std::string &)>;
Env processEnv();

// $HOME, else the user's home folder from the user database, else ".".
std::string homeDir(const Env &env);

// The folder of the running executable ("" when it cannot be told).
std::string executableDir();

// `path` with "." and "NAME/.." taken out and each run of '/' made one.
std::string lexicallyNormal(std::string_view path);

// The first of `relatives` (taken from `base`) that is a folder; the first
// candidate when none is, so that messages name a sensible place.
std::string firstExistingDir(const std::string &base, const std::vector<std::string> &relatives);

// Modules and message files beside the executable: "../modules" and
// "../messages" in the build tree, the install folders after installing.
std::string defaultModulesDir();
std::string defaultMessagesDir();

// `name` in the folder `dir`: one '/' between them, none added where `dir`
// ends in one.
std::string inFolder(const std::string &dir, std::string_view name);

// The names of the entries of the folder that end in `suffix` after at
// least one other character, in name order; none, with `ec` set, when the
// folder cannot be read.
std::vector<std::string> namesEndingIn(const std::string &dir, std::string_view suffix, std::error_code &ec);

// $XDG_DATA_HOME/moncli/eventservers.db, else ~/.local/share/moncli/...
std::string defaultDatabase(const Env &env);

// Configuration files, the one that wins first: $XDG_CONFIG_HOME/moncli/config
// (else ~/.config/moncli/config), then /etc/moncli/config.
std::vector<std::string> defaultConfigFiles(const Env &env);

}  // namespace moncli
