#include "moncli/app.h"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "host/vieweventdest.h"
#include "moncli/cli.h"
#include "moncli/codes.h"
#include "moncli/help.h"
#include "moncli/host.h"
#include "moncli/http.h"
#include "moncli/loader.h"
#include "moncli/msgref.h"
#include "moncli/paths.h"
#include "moncli/rights.h"
#include "moncli/servers.h"
#include "terminal/escape.h"
#include "moncli/tokenfile.h"
#include "moncli/trace.h"
#include "monserver/database.h"

#ifndef MONCLI_VERSION
#define MONCLI_VERSION "0"
#endif

namespace moncli {
namespace {

// One line on standard error. The outside text in it (file names, server
// messages, arguments) is escaped, so that it can neither drive the terminal
// nor start a line of its own.
void tell(const std::string &text) {
    std::fprintf(stderr, "moncli: %s\n", terminal::escape(text).c_str());
}

std::string commandList(const Registry &registry) {
    std::string text;
    for (const std::string &name : registry.names())
        text += "  " + terminal::escape(name) + "  (" + terminal::escape(registry.find(name)->path) +
                ")\n";
    return text.empty() ? "  (none: no module could be loaded)\n" : text;
}

const char *orUnknown(const char *text) { return text != nullptr ? text : "?"; }

void printVersions(const Loader &loader) {
    std::printf("moncli %s\n", MONCLI_VERSION);
    for (const LoadedModule &m : loader.modules()) {
        if (m.buildInfo == nullptr) {
            std::printf("module %s: no build record\n", m.path.c_str());
            continue;
        }
        const VED_BuildInfo &b = *m.buildInfo;
        std::printf("module %s %s\n  built %s %s, %s, %s\n  platform %s, release %s\n"
                    "  source %s\n  file %s\n",
                    orUnknown(b.module), orUnknown(b.moduleVersion), orUnknown(b.buildDate),
                    orUnknown(b.buildTime), orUnknown(b.buildType), orUnknown(b.compiler),
                    orUnknown(b.platform), orUnknown(b.osRelease), orUnknown(b.sourcePath),
                    m.path.c_str());
    }
}

// Exit status once `what` went to standard output: whether every byte of
// it was written.
int finishOutput(const char *what) {
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return 0;
    const int error = errno;
    tell(std::string("cannot write ") + what + " to standard output: " +
         (error != 0 ? std::strerror(error) : "write error"));
    return kExitIoError;
}

struct OpenedTransport {
    std::unique_ptr<Transport> transport;
    int exitCode = 0;
    std::string error;
};

OpenedTransport openTransport(const Options &o) {
    OpenedTransport out;
    if (o.server.empty()) {
        out.transport = openInProcess(o.db, o.maxAnswer, out.error);
        if (!out.transport) {
            out.exitCode = kExitUnavailable;
            // The server's reason names the command that creates a missing one.
            out.error = "cannot use the event-server database " + o.db + ": " + out.error;
        }
        return out;
    }
    std::optional<std::vector<std::string>> urls = splitServerList(o.server, out.error);
    if (!urls) {
        out.exitCode = kExitUsage;
        return out;
    }
    // Every URL is checked before any connection is made.
    std::vector<HttpTarget> targets;
    for (const std::string &url : *urls) {
        std::optional<HttpTarget> target = parseServerUrl(url, out.error);
        if (!target) {
            out.exitCode = kExitUsage;
            return out;
        }
        targets.push_back(std::move(*target));
    }
    HttpSettings settings;
    settings.timeoutSeconds = o.timeout;
    settings.maxAnswer = o.maxAnswer;
    if (!o.tokenFile.empty()) {
        settings.token = readTokenFile(o.tokenFile, out.error);
        if (!settings.token) {
            out.exitCode = kExitNoPermission;
            return out;
        }
    }
    settings.caFile = o.caFile;
    for (const HttpTarget &target : targets) {
        if (!tokenMayTravel(target, settings, o.allowPlainHttp, out.error)) {
            out.exitCode = kExitUsage;
            return out;
        }
    }
    std::vector<ServerList::Server> servers;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        std::unique_ptr<Transport> http = openHttp(targets[i], settings, out.error);
        if (!http) {
            out.exitCode = kExitInternal;
            return out;
        }
        servers.push_back({targets[i].origin + targets[i].path, std::move(http)});
    }
    out.transport = std::make_unique<ServerList>(std::move(servers), o.timeout, tell);
    return out;
}

// Shows what the command left in the message buffer, on standard error.
void showMessage(const std::string &command, const char *buffer, int result) {
    std::string_view text(buffer, strnlen(buffer, CNT1_MESSAGE_BUFFER_SIZE));
    std::optional<MessageRef> ref = parseMessageRef(text);
    if (!ref) {
        if (result != 0)
            tell(command + " failed (result " + std::to_string(result) +
                 ") and left no message");
        return;
    }
    HostState &host = hostState();
    const Catalog *catalog = host.catalogs ? host.catalogs->forCommand(command) : nullptr;
    const Message *m = catalog != nullptr ? catalog->find(ref->key) : nullptr;
    for (std::string &p : ref->params) p = terminal::escape(p);
    std::string shown;
    if (m != nullptr) {
        shown = fillParameters(m->text, ref->params);
    } else {
        shown = "(no text for this message)";
        for (const std::string &p : ref->params) shown += " " + p;
    }
    std::fprintf(stderr, "%s: %s\n", ref->key.c_str(), shown.c_str());
}

// After a refusal: who was refused, and the command that grants the right.
// In-process the user is this process's; a server names the token's user
// in its refusal.
void tellHowToGetRight(const Options &o, std::string_view right, const Session &session) {
    const std::string flags = right == "view" ? "--view" : "--view --edit";
    const std::string what = right == "view" ? "view" : "change";
    if (o.server.empty()) {
        const std::string user = monserver::currentUser();
        tell("user " + user + " may not " + what + " the event destinations of " + o.db +
             "; the right is granted with: monserver grant --db " + terminal::shellWord(o.db) + " " +
             terminal::shellWord(user) + " " + flags);
        return;
    }
    // The server said "no" to the right asked for (no refusal), or refused:
    // a missing right names the user and the right, and the server's own
    // text says how it is granted; a refused token names nobody.
    const soap::Fault *refusal = session.refusal();
    if (refusal != nullptr && !refusal->user.empty() && !refusal->right.empty()) return;
    const std::string user = refusal == nullptr ? "" : refusal->user.empty() ? "?" : refusal->user;
    if (o.tokenFile.empty()) {
        tell("no access token was sent: name the file that holds yours with --token-file "
             "(monserver add-user --db DATABASE NAME --may-view makes one)");
        return;
    }
    if (user == "?") {
        tell("the server accepts no user by the token in " + o.tokenFile +
             " (monserver rotate-token --db DATABASE NAME gives its user a new one)");
        return;
    }
    tell("the server's administrator grants the right with: monserver grant --db DATABASE " +
         (user.empty() ? "NAME" : terminal::shellWord(user)) + " " + flags +
         (user.empty() ? ", NAME being the user of the token in " + o.tokenFile : ""));
}

int runCommand(const Command &command, std::vector<std::string> storage, Session &session) {
    // The command gets private, writable strings: argv[0] the tool,
    // argv[1] the command, its own arguments from index 2.
    storage.insert(storage.begin(), "moncli");
    std::vector<char *> argv;
    argv.reserve(storage.size() + 1);
    for (std::string &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    char buffer[CNT1_MESSAGE_BUFFER_SIZE] = {};
    char *messageBuffer = buffer;
    char yes = 0, no = 0;
    HostState &host = hostState();
    host.session = &session;
    int result = command.function(static_cast<int>(storage.size()), argv.data(), &messageBuffer,
                                  nullptr, 0, nullptr, &yes, &no, &session);
    buffer[CNT1_MESSAGE_BUFFER_SIZE - 1] = '\0';
    host.session = nullptr;

    // In json, standard output holds one array whatever the command did:
    // its rows, or none.
    if (host.format == Format::Json && host.tables == 0) {
        std::fputs("[]\n", host.out);
        std::fflush(host.out);
    }
    // A Fault that the command was told by its status is the command's to report.
    for (std::size_t i = 0; i < session.notes().size(); ++i)
        if (!session.toldByStatus(i)) tell(session.notes()[i]);
    for (const std::string &note : host.notes) tell(note);
    showMessage(command.name, buffer, result);
    host.endCommand();
    session.releaseAnswers();
    if (result < 0 || result >= kExitUsage) {
        tell(command.name + " returned result " + std::to_string(result) +
             ", which no exit status can carry");
        return kExitInternal;
    }
    return result;
}

int runChecked(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe becomes a write error
    const Env env = processEnv();
    Options defaults;
    defaults.db = defaultDatabase(env);
    defaults.modulesDir = defaultModulesDir();
    defaults.messagesDir = defaultMessagesDir();
    CliOutcome parsed = parseCommandLine(argc, argv, env, defaultConfigFiles(env), defaults);
    if (!parsed.options) {
        tell(parsed.error);
        if (parsed.exitCode == kExitUsage) tell("run 'moncli --help' for the options");
        return parsed.exitCode;
    }
    Options &o = *parsed.options;

    trace::Settings traceSettings;
    if (auto error = trace::parseRules(o.trace, traceSettings.rules)) {
        tell("bad trace setting: " + *error);
        return kExitUsage;
    }
    traceSettings.file = o.traceFile;
    std::string error;
    if (!trace::configure(std::move(traceSettings), error)) {
        tell(error);
        return kExitUsage;
    }

    Registry registry;
    Loader loader(registry);
    // One command needs its own module only; the lists need them all.
    if (o.help || o.version || o.command.empty() || o.command.front() == "help")
        loader.loadFolder(o.modulesDir, tell);
    else
        loader.loadFor(o.modulesDir, o.command.front(), tell);
    if (o.help) {
        std::printf("%s\nCommands:\n%s", o.helpText.c_str(), commandList(registry).c_str());
        return finishOutput("the help text");
    }
    if (o.version) {
        printVersions(loader);
        return finishOutput("the versions");
    }
    if (o.command.empty()) {
        tell("no command given. Usage: moncli [OPTIONS] COMMAND [ARGUMENTS...]");
        std::fprintf(stderr, "Commands:\n%sRun 'moncli --help' for the options.\n",
                     commandList(registry).c_str());
        return kExitUsage;
    }
    if (o.commandHelp || (o.command.front() == "help" && registry.find("help") == nullptr)) {
        Catalogs catalogs(o.messagesDir, tell);
        // COMMAND --help, or help [COMMAND]: "help --help" is help's own usage.
        const std::string *about = o.commandHelp ? &o.command.front()
                                   : o.command.size() > 1 ? &o.command[1]
                                                          : nullptr;
        const int status = showHelp(registry, catalogs, about, stdout, stderr);
        return status != 0 ? status : finishOutput("the help text");
    }
    const Command *command = registry.find(o.command.front());
    if (command == nullptr) {
        // A slip names the command meant; anything else, the commands there are.
        const std::string nearest = nearestCommand(registry, o.command.front());
        if (!nearest.empty()) {
            tell("unknown command '" + o.command.front() + "'; did you mean '" + nearest + "'?");
            return kExitUsage;
        }
        tell("unknown command '" + o.command.front() + "'. Commands:");
        std::fputs(commandList(registry).c_str(), stderr);
        return kExitUsage;
    }

    HostState &host = hostState();
    host.catalogs = std::make_unique<Catalogs>(o.messagesDir, tell);
    host.format = parseFormat(o.format).value_or(Format::Table);

    OpenedTransport opened = openTransport(o);
    if (!opened.transport) {
        tell(opened.error);
        return opened.exitCode;
    }
    auto session = Session::open(std::move(opened.transport), rightFor(command->name, *host.catalogs));
    if (auto *failure = std::get_if<Session::OpenFailure>(&session)) {
        tell(failure->message);
        return failure->exitCode;
    }
    Session &live = *std::get<std::unique_ptr<Session>>(session);
    const int result = runCommand(*command, std::move(o.command), live);
    // A change in doubt is not a plain failure: a script must look before it
    // sends the change again.
    if (result != 0 && live.outcomeUnknown()) return kExitOutcomeUnknown;
    if (result != 0 && !live.hasRight()) tellHowToGetRight(o, rightFor(command->name, *host.catalogs), live);
    return result;
}

}  // namespace

int run(int argc, char **argv) {
    try {
        return runChecked(argc, argv);
    } catch (const std::exception &e) {
        tell(std::string("internal error: ") + e.what());
    } catch (...) {
        tell("internal error");
    }
    return kExitInternal;
}

}  // namespace moncli
