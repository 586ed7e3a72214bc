#include "moncli/cli.h"

#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <type_traits>

#include "moncli/codes.h"
#include "moncli/options.h"
#include "soap/soap.h"

namespace moncli {
namespace {

constexpr double kMinTimeout = 0.001, kMaxTimeout = 3600;
constexpr std::size_t kMinMaxAnswer = 1024;

// An option that the environment and the configuration files can also set.
struct Setting {
    const OptionRow *row;
    CLI::Option *option;
};

constexpr std::size_t kMaxConfigFile = 1024 * 1024;

struct Fd {
    int fd;
    explicit Fd(int opened) : fd(opened) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

const char *kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISBLK(mode)) return "a block device";
    return "of an unknown kind";
}

enum class FileText { Read, Missing, Refused };

// The text of a configuration file of at most 1 MiB: a regular file, or a
// character device such as /dev/null ("no defaults"). A folder or FIFO is
// refused before anything is read from it, and nothing is waited for (the
// file is read without blocking), so that nothing can hang on it; the checks
// look at the file that was opened.
FileText readConfigText(const std::string &path, std::string &text, std::string &error) {
    Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return FileText::Missing;
        error = "cannot read configuration file " + path + ": " + std::strerror(errno);
        return FileText::Refused;
    }
    struct stat st {};
    if (fstat(file.fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) {
        error = "configuration file " + path + " is " + kindOf(st.st_mode) +
                ", not a regular file";
        return FileText::Refused;
    }
    text.clear();
    char buffer[16384];
    while (text.size() <= kMaxConfigFile) {
        const ssize_t n = read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read configuration file " + path + ": " + std::strerror(errno);
            return FileText::Refused;
        }
        if (n == 0) return FileText::Read;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    error = "configuration file " + path + " is larger than 1 MiB";
    return FileText::Refused;
}

// Reads one configuration file's settings with the option library's own reader.
std::optional<std::string> readConfig(const std::string &path, const std::string &text,
                                      std::map<std::string, std::string> &values,
                                      const std::vector<Setting> &settings) {
    std::vector<CLI::ConfigItem> items;
    try {
        std::istringstream input(text);
        items = CLI::ConfigTOML().from_config(input);
    } catch (const CLI::Error &e) {
        return path + ": " + e.what();
    }
    for (const CLI::ConfigItem &item : items) {
        if (item.name == "++" || item.name == "--") continue;  // section marks
        const std::string key = item.fullname();
        if (key == "token")
            return path + ": a token does not belong in a configuration file; put it in a "
                          "file of its own (mode 600) and name that file with token-file";
        bool known = false;
        for (const Setting &s : settings) known = known || key == s.row->name;
        if (!known) return path + ": unknown setting '" + key + "'";
        if (item.inputs.size() != 1) return path + ": setting '" + key + "' needs one value";
        values.emplace(key, item.inputs.front());  // an earlier file keeps its value
    }
    return std::nullopt;
}

// Seconds as a finite number in range: CLI::Range lets NaN through, since
// every comparison with it is false.
std::string checkSeconds(std::string &text) {
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    const bool whole = !text.empty() && end == text.c_str() + text.size();
    if (whole && std::isfinite(value) && value >= kMinTimeout && value <= kMaxTimeout) return {};
    return "Value " + text + " is not a number of seconds from 0.001 to 3600";
}

// A size with its unit in bytes, through the option library's own reader,
// which is made when a size is first read: building its table of units cost
// more than the rest of the option, and most runs give no size.
std::string toBytes(std::string &text) {
    static const CLI::AsSizeValue size(false);
    return size(text);
}

// The type the help names for an option's value.
const char *typeName(ValueKind kind) {
    switch (kind) {
    case ValueKind::Flag: return "";
    case ValueKind::Text:
    case ValueKind::Choice: return "TEXT";
    case ValueKind::File: return "FILE";
    case ValueKind::Folder: return "DIR";
    case ValueKind::Seconds: return "SECONDS";
    case ValueKind::Bytes: return "BYTES";
    }
    return "";
}

// The command line's reader: the options of kOptionTable, bound to `o`.
struct Parser {
    CLI::App app{"moncli: runs the commands of its modules against a monitoring server.",
                 "moncli"};
    std::vector<Setting> settings;  // the options the environment and files may set
    std::vector<CLI::Option *> options;  // in the order of kOptionTable
    explicit Parser(Options &o);

    // The option of kOptionTable's entry `name`.
    CLI::Option *option(std::string_view name) const {
        return options[static_cast<std::size_t>(findOption(name) - std::begin(kOptionTable))];
    }
};

CLI::Option *addOption(CLI::App &app, const OptionRow &row, Options &o) {
    std::string help = row.help;
    if (row.env != nullptr) help += std::string(" (env ") + row.env + ")";
    const std::string name = "--" + std::string(row.name);
    CLI::Option *option = std::visit(
        [&](auto field) -> CLI::Option * {
            using T = std::remove_reference_t<decltype(o.*field)>;
            if constexpr (std::is_same_v<T, bool>)
                return app.add_flag(name, o.*field, help);
            else
                return app.add_option(name, o.*field, help);
        },
        row.field);
    if (!row.takesValue()) return option;
    option->type_name(typeName(row.kind));
    switch (row.kind) {
    case ValueKind::Choice:
        option->check(CLI::IsMember(std::vector<std::string>(std::begin(kFormats), std::end(kFormats))));
        break;
    case ValueKind::Seconds: option->check(CLI::Validator(checkSeconds, "")); break;
    case ValueKind::Bytes:
        option->transform(CLI::Validator(toBytes, ""))
            ->check(CLI::Range(kMinMaxAnswer, soap::kMaxEnvelope).description(""));
        break;
    default: break;
    }
    if (row.shownDefault != nullptr && *row.shownDefault != '\0') {
        option->default_str(row.shownDefault);
    } else if (row.shownDefault != nullptr) {
        std::visit(
            [&](auto field) {
                using T = std::remove_reference_t<decltype(o.*field)>;
                if constexpr (std::is_same_v<T, std::string>)
                    option->default_str(o.*field);
                else if constexpr (!std::is_same_v<T, bool>)
                    option->default_str(CLI::detail::to_string(o.*field));
            },
            row.field);
    }
    return option;
}

Parser::Parser(Options &o) {
    app.prefix_command();
    app.footer(
        "moncli [OPTIONS] COMMAND [ARGUMENTS...]\n"
        "The long options above may also follow COMMAND, up to a \"--\"; COMMAND --help\n"
        "shows its usage, and so does moncli help COMMAND.\n\n"
        "Exit status: the command's own result (moncli help COMMAND lists a command's),\n"
        "or moncli's: 64 usage, 69 server unavailable, 70 internal error,\n"
        "74 help or version not written, 75 server timed out, 76 unusable or too large\n"
        "answer, 77 token file refused, 78 configuration, 79 a change went out and no\n"
        "answer came (it may or may not be made).\n"
        "Defaults come from $XDG_CONFIG_HOME/moncli/config, then /etc/moncli/config\n"
        "(keys: the long option names); the environment and the command line win.");
    app.get_formatter()->column_width(32);
    for (const OptionRow &row : kOptionTable) {
        CLI::Option *option = options.emplace_back(addOption(app, row, o));
        if (row.configurable()) settings.push_back({&row, option});
    }
}

// Whether `word` is one of moncli's long options; `takesNext` when its value
// is the next word (it is not written --NAME=VALUE). None of them is an
// option of a command of the family; --help and -h there ask for the
// command's usage instead.
bool isOwnOption(std::string_view word, bool &takesNext) {
    takesNext = false;
    if (!word.starts_with("--")) return false;
    const std::size_t equals = word.find('=');
    const OptionRow *row = findOption(word.substr(2, equals == std::string_view::npos ? equals : equals - 2));
    if (row == nullptr) return false;
    takesNext = row->takesValue() && equals == std::string_view::npos;
    return true;
}

// Splits what follows the command's name into moncli's own options and the
// command's arguments. A "--" ends moncli's options and is dropped; what
// follows goes to the command.
void takeOwnOptions(const std::vector<std::string> &words, std::vector<std::string> &own,
                    std::vector<std::string> &command, bool &commandHelp) {
    command.push_back(words.front());
    bool ended = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string &word = words[i];
        bool takesNext = false;
        if (!ended && word == "--") {
            ended = true;
        } else if (!ended && (word == "--help" || word == "-h")) {
            commandHelp = true;
        } else if (!ended && isOwnOption(word, takesNext)) {
            own.push_back(word);
            if (takesNext && i + 1 < words.size()) own.push_back(words[++i]);
        } else {
            command.push_back(word);
        }
    }
}

}  // namespace

const OptionRow *findOption(std::string_view name) {
    for (const OptionRow &row : kOptionTable)
        if (row.name == name) return &row;
    return nullptr;
}

CliOutcome parseCommandLine(int argc, const char *const *argv, const Env &env,
                            const std::vector<std::string> &configFiles,
                            const Options &defaults) {
    CliOutcome outcome;
    Options o = defaults;
    auto parser = std::make_unique<Parser>(o);
    try {
        parser->app.parse(argc, argv);
        // The library stops at the first word that is not one of the tool's
        // options (or at "--", which it keeps): that word is the command.
        // moncli's own options after it are taken out, and the whole line is
        // read again with them in front of the command.
        const std::vector<std::string> rest = parser->app.remaining();
        if (!rest.empty() && rest.front() != "--" && rest.front()[0] != '-') {
            std::vector<std::string> own, command;
            bool commandHelp = false;
            takeOwnOptions(rest, own, command, commandHelp);
            // With nothing of moncli's after the command (no option, no
            // --help, no "--" dropped) the line as read stands.
            if (!own.empty() || commandHelp || command.size() != rest.size()) {
                o = defaults;
                o.commandHelp = commandHelp;
                parser = std::make_unique<Parser>(o);
                std::vector<const char *> args(argv, argv + (argc - static_cast<int>(rest.size())));
                for (const std::string &word : own) args.push_back(word.c_str());
                args.push_back("--");
                for (const std::string &word : command) args.push_back(word.c_str());
                parser->app.parse(static_cast<int>(args.size()), args.data());
            }
        }
    } catch (const CLI::CallForHelp &) {
        o.help = true;
        o.helpText = parser->app.help();
        outcome.options = std::move(o);
        return outcome;
    } catch (const CLI::ParseError &e) {
        outcome.exitCode = kExitUsage;
        outcome.error = e.what();
        return outcome;
    }
    CLI::App &app = parser->app;
    std::vector<Setting> &settings = parser->settings;
    o.command = app.remaining();
    const bool afterDashes = !o.command.empty() && o.command.front() == "--";
    if (afterDashes) o.command.erase(o.command.begin());
    if (!afterDashes && !o.command.empty() && o.command.front().size() > 1 &&
        o.command.front()[0] == '-') {
        outcome.exitCode = kExitUsage;
        outcome.error = "unknown option " + o.command.front();
        return outcome;
    }
    const bool dbGiven = parser->option("db")->count() > 0;
    const bool serverGiven = parser->option("server")->count() > 0;
    const bool tokenFileGiven = parser->option("token-file")->count() > 0;

    // Values from the environment, then from the configuration files, for the
    // options that the command line left unset.
    std::map<std::string, std::string> fromFiles;
    CLI::Option *config = parser->option("config");
    std::vector<std::string> files = config->count() > 0 ? std::vector{o.configFile} : configFiles;
    for (const std::string &file : files) {
        std::string text, error;
        const FileText read = readConfigText(file, text, error);
        if (read == FileText::Missing && config->count() == 0) continue;
        if (read == FileText::Missing) error = "configuration file " + file + " not found";
        if (read == FileText::Read) {
            if (auto bad = readConfig(file, text, fromFiles, settings)) error = *bad;
        }
        if (!error.empty()) {
            outcome.exitCode = kExitConfig;
            outcome.error = error;
            return outcome;
        }
    }
    std::string serverFrom = "--server";
    for (Setting &s : settings) {
        if (s.option->count() > 0) continue;
        std::string where;
        std::optional<std::string> value = env(s.row->env);
        if (value) {
            where = "environment variable " + std::string(s.row->env);
        } else if (auto it = fromFiles.find(std::string(s.row->name)); it != fromFiles.end()) {
            value = it->second;
            where = "setting '" + std::string(s.row->name) + "' in the configuration file";
            if (s.row->isPath() && value->rfind("~/", 0) == 0) *value = homeDir(env) + value->substr(1);
        }
        if (!value) continue;
        if (s.row->name == "server") serverFrom = where;
        try {
            s.option->add_result(*value);
            s.option->run_callback();
        } catch (const CLI::Error &e) {
            outcome.exitCode = value && where.rfind("env", 0) == 0 ? kExitUsage : kExitConfig;
            outcome.error = where + ": " + e.what();
            return outcome;
        }
    }

    // What the command line asks for must not be dropped without a word:
    // a database while a server is used, a token file while none is.
    if (dbGiven && !o.server.empty()) {
        outcome.exitCode = kExitUsage;
        outcome.error = "--db names a database, but the commands go to the server " + o.server +
                        (serverGiven ? "" : " (" + serverFrom + ")") +
                        ": give either --db or --server";
        return outcome;
    }
    if (tokenFileGiven && o.server.empty()) {
        outcome.exitCode = kExitUsage;
        outcome.error = "--token-file is used only with --server, and no server is named";
        return outcome;
    }
    outcome.options = std::move(o);
    return outcome;
}

}  // namespace moncli
