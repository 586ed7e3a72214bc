// The global options of moncli and where their values come from: the command
// line first, then the environment, then the first configuration file that
// sets them, then the built-in defaults.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "moncli/paths.h"
#include "moncli/transport.h"

namespace moncli {

struct Options {
    std::string db;           // event-server database (in-process server)
    std::string format = "table";
    std::string trace;        // trace setting, see trace.h
    std::string traceFile;    // empty: standard error
    std::string modulesDir;
    std::string messagesDir;
    std::string server;       // URL of a remote server; empty: in-process
    std::string tokenFile;
    double timeout = 10;      // seconds for one exchange with --server, connect to last byte
    std::size_t maxAnswer = kDefaultMaxAnswer;  // bytes; larger answers are refused
    std::string caFile;       // the CAs that verify an https:// server; empty: the system's
    bool allowPlainHttp = false;  // a token may go over http:// to a host not on loopback
    std::string configFile;   // --config: the one configuration file; empty: the default ones
    bool version = false;
    bool help = false;
    bool commandHelp = false; // --help or -h after the command's name: its usage
    std::string helpText;     // the option summary, when help is asked for
    // COMMAND and its arguments. moncli's own long options may also follow
    // COMMAND (up to a "--"); they are taken out of it.
    std::vector<std::string> command;
};

struct CliOutcome {
    std::optional<Options> options;  // set: go on
    int exitCode = 0;                // otherwise: exit with this
    std::string error;               // and tell this
};

// `configFiles` are searched in order, the first that sets a key wins; an
// explicit --config replaces them. Built-in defaults for the paths come from
// `defaults`.
CliOutcome parseCommandLine(int argc, const char *const *argv, const Env &env,
                            const std::vector<std::string> &configFiles,
                            const Options &defaults);

}  // namespace moncli
