// Running as root on a database that another user owns: the admin
// subcommands take that user's identity before they touch anything, so that
// no file they make (the -wal and -shm files, a backup, a new database) is
// root's, which the owner could then not use.
#pragma once

#include <string>

namespace monserver::cli {

// When this process runs as root and `path` (with `ofFolder`: the folder
// that holds `path`) belongs to another user, becomes that user (its groups,
// group and user ID) and says so on standard error. True when there was
// nothing to do or it is done. False when it cannot be done, with the reason
// in `error`, which names the command to run instead (`commandLine` run
// through runuser); nothing has been touched then.
bool actAsOwner(const std::string &path, bool ofFolder, const std::string &commandLine,
                std::string &error);

// The person who ran this command, to be named in the audit: the user who
// ran sudo when sudo started it (SUDO_USER, when SUDO_UID agrees and that
// user exists), else the real user. Asked before actAsOwner changes it.
std::string invokingUser();

// How the audit names `person` when the command acts as `actingAs`: the
// person alone when that is root or the same user, else
// "alice (as monserver)".
std::string auditName(const std::string &person, const std::string &actingAs);

// The arguments as one shell command line, each quoted where it needs it.
std::string shellLine(int argc, const char *const *argv);

}  // namespace monserver::cli
