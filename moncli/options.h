// moncli's own options, in the order --help shows them: the one list from
// which the command line, the environment variables and configuration keys,
// the reading of options that follow the command, "~/" in configured paths
// and the help come. The manual page and the bash completion are made from
// the help, so they follow it too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "moncli/cli.h"

namespace moncli {

// What an option's value is; the help names it as its type.
enum class ValueKind {
    Flag,     // no value
    Text,
    Choice,   // one of kFormats
    File,     // a path; "~/" from a configuration file is the home folder
    Folder,   // the same, of a folder
    Seconds,  // a finite number of seconds in range
    Bytes,    // a size with an optional unit
};

using OptionField = std::variant<std::string Options::*, double Options::*, std::size_t Options::*,
                                 bool Options::*>;

struct OptionRow {
    std::string_view name;  // the long name without "--"; also the configuration key
    const char *env;        // the environment variable that may set it, or null
    ValueKind kind;
    OptionField field;
    const char *help;
    // The default the help shows: null none, "" the value the caller passes in.
    const char *shownDefault = nullptr;

    bool takesValue() const { return kind != ValueKind::Flag; }
    bool isPath() const { return kind == ValueKind::File || kind == ValueKind::Folder; }
    // Set also by the environment and the configuration files.
    bool configurable() const { return env != nullptr; }
};

inline constexpr const char *kFormats[] = {"table", "csv", "json"};

// clang-format off
inline constexpr OptionRow kOptionTable[] = {
    {"db", "MONCLI_DB", ValueKind::File, &Options::db,
     "event-server database", ""},
    {"format", "MONCLI_FORMAT", ValueKind::Choice, &Options::format,
     "output: table, csv or json", ""},
    {"trace", "MONCLI_TRACE", ValueKind::Text, &Options::trace,
     "trace LEVELS[:FUNCTION|FILE,...][;...], levels none, error, detail, flow, all or a mask"},
    {"trace-file", "MONCLI_TRACE_FILE", ValueKind::File, &Options::traceFile,
     "append trace lines to this file"},
    {"modules", "MONCLI_MODULES", ValueKind::Folder, &Options::modulesDir,
     "folder of command modules", ""},
    {"messages", "MONCLI_MESSAGES", ValueKind::Folder, &Options::messagesDir,
     "folder of message files", ""},
    {"server", "MONCLI_SERVER", ValueKind::Text, &Options::server,
     "URL of a monitoring server, http://HOST:PORT[/PATH], or several separated by commas, "
     "tried in turn; default: the database in-process"},
    {"token-file", "MONCLI_TOKEN_FILE", ValueKind::File, &Options::tokenFile,
     "file holding the access token for --server, mode 600"},
    {"timeout", "MONCLI_TIMEOUT", ValueKind::Seconds, &Options::timeout,
     "seconds that one exchange with the server may take, from connecting to the answer's last "
     "byte (over all the --server URLs), 0.001 to 3600", ""},
    {"max-answer", "MONCLI_MAX_ANSWER", ValueKind::Bytes, &Options::maxAnswer,
     "largest answer accepted from the server, 1KiB to 64MiB; units k, KiB, m, MiB count 1024s",
     "64MiB"},
    {"ca-file", "MONCLI_CA_FILE", ValueKind::File, &Options::caFile,
     "verify an https:// server with the certificate authorities of this PEM file"},
    {"allow-plain-http", nullptr, ValueKind::Flag, &Options::allowPlainHttp,
     "send the token over plain http:// to a host that is not loopback"},
    {"config", nullptr, ValueKind::File, &Options::configFile,
     "read defaults from this file instead of ~/.config/moncli/config and /etc/moncli/config"},
    {"version", nullptr, ValueKind::Flag, &Options::version,
     "show the versions of moncli and its modules"},
};
// clang-format on

// The entry of `name` (without "--"), or null.
const OptionRow *findOption(std::string_view name);

}  // namespace moncli
