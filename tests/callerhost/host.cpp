// The test host's services, trace facility and module loading (host.h).
#include "host.h"

#include <dlfcn.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <stdexcept>
#include <string_view>

#include "headed_new.h"

namespace callerhost {
namespace {

// The host's table of destinations: the seven values a view asks for.
struct Destination {
    // Every value is text, the default flag included ("Y" or "N"), because rows are answered as
    // strings. `hosts` and `ports` are comma-separated lists in matching order.
    const char *id, *name, *type, *text, *hosts, *ports, *isDefault;
};
constexpr std::array<Destination, 3> kDestinations = {{
    {"5", "orchard-relay", "T", "Relay for the orchard site, both racks", "relay1.orchard.test,relay2.orchard.test",
     "7211,7212", "Y"},
    {"8", "quarry-sink", "W", "Sink for the quarry line", "sink.quarry.test", "7390", "N"},
    {"12", "harbor-standby", "M", "", "", "", "N"},
}};

// Matched as a prefix up to "FROM ", so whatever follows it is not checked here except for the
// IDs. The two prefixes part after SRVRTYPE, so no query can match both.
constexpr std::string_view kViewQuery =
    "SELECT ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR FROM ";
constexpr std::string_view kListQuery = "SELECT ID, SRVRNAME, SRVRTYPE, DFLTSRVR, HOSTNAME FROM ";

// Services compare these addresses with the pointers a module passes back; the integers themselves
// are never read.
int g_session, g_requestContext;  // their addresses are the opaque host values
// Set by pymcnmnt and read by the Module constructor, which uses it to learn what the library it
// just loaded has registered.
const CNT1_ModuleContents *g_registered = nullptr;
// Points at the local Outcome in Module::run and is null between runs, so services test it before
// recording anything.
Outcome *g_run = nullptr;         // the command under way

// The mark stays set for the rest of the run. Outside a command there is no Outcome to mark, so
// the call does nothing.
void misuse() {
    if (g_run != nullptr) g_run->misuse = true;
}

// Services call this after their argument checks, so a bad call is still reported while a throw is
// set. The setting is not cleared by throwing: later calls to the same service throw again.
void maybeThrow(Service service) {
    if (settings().throwFrom != service) return;
    switch (settings().throwKind) {
    case Throw::BadAlloc: throw std::bad_alloc();
    case Throw::Runtime: throw std::runtime_error("the host's service gave up");
    case Throw::HostFault: throw HostFault{42};
    }
}

// The rows a query asks for, values joined by '\t', rows ended by '\n'.
// A view names its IDs as "ID = N"; a list asks for every row.
bool answerFor(std::string_view query, std::string &answer) {
    auto append = [&answer](std::initializer_list<const char *> values) {
        const char *separator = "";
        for (const char *v : values) {
            answer.append(separator).append(v);
            separator = "\t";
        }
        answer += '\n';
    };
    if (query.substr(0, kListQuery.size()) == kListQuery) {
        for (const Destination &d : kDestinations) append({d.id, d.name, d.type, d.isDefault, d.hosts});
        return true;
    }
    if (query.substr(0, kViewQuery.size()) != kViewQuery) return false;
    // Rows come out in the order the query names the IDs, not in table order: "ID = 12 OR ID = 5"
    // gives 12, then 5. An ID named twice gives its row twice.
    for (std::size_t at = query.find("ID = "); at != std::string_view::npos;
         at = query.find("ID = ", at + 1)) {
        std::string_view rest = query.substr(at + 5);
        // Cuts the ID at its first non-digit, or takes the whole rest when the query ends in
        // digits. The whole number is compared, so "ID = 1" does not match destination 12.
        std::string_view id = rest.substr(0, rest.find_first_not_of("0123456789"));
        for (const Destination &d : kDestinations)
            if (id == d.id) append({d.id, d.name, d.type, d.text, d.hosts, d.ports, d.isDefault});
    }
    // An ID that is not in the table adds no row but is still a success: the answer is then empty,
    // which parseSoapResponseIntoArray turns into zero rows.
    return true;
}

// The message file's texts; made before any command runs, read in place.
const std::map<std::string, std::string, std::less<>> &messageTexts() {
    // Keys run from "001U" to "040U". The std::less<> comparator lets displayMsg look up a
    // string_view without building a std::string, so a lookup allocates nothing.
    static const std::map<std::string, std::string, std::less<>> texts = [] {
        std::map<std::string, std::string, std::less<>> t;
        for (int i = 1; i <= 40; ++i) {
            char key[8];
            std::snprintf(key, sizeof key, "%03dU", i);
            t.emplace(key, std::string("label ") + key);
        }
        return t;
    }();
    return texts;
}

}  // namespace

// One object for the whole process: a change made for one run holds for later ones until it is set
// back.
Settings &settings() {
    static Settings s;
    return s;
}

Module::Module(const char *path, const char *command) : command_(command) {
    // Builds the texts now, so that their allocations are neither counted nor failed inside a run.
    messageTexts();
    // RTLD_NOW resolves the module's functions here, so one that the host does not provide fails
    // the load instead of stopping a command midway.
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(std::string("cannot load ") + path + ": " + dlerror());
    auto entry = reinterpret_cast<void (*)(void)>(dlsym(handle_, "cnt1entd"));
    if (entry == nullptr) throw std::runtime_error(std::string(path) + " exports no cnt1entd");
    // Cleared first, so that a module which registers nothing is not taken for the one loaded
    // before it.
    g_registered = nullptr;
    entry();
    if (g_registered == nullptr) throw std::runtime_error(std::string(path) + " registered nothing");
    for (int i = 0; i < g_registered->entryCount; ++i)
        if (std::strncmp(g_registered->entries[i].name, command, sizeof g_registered->entries[i].name) == 0)
            function_ = g_registered->entries[i].function;
    if (function_ == nullptr) throw std::runtime_error(std::string(path) + " has no command " + command);
}

Module::~Module() {
    // `function_` points into the library, so no command may run after this. Copying is deleted
    // because two owners would each close the handle.
    if (handle_ != nullptr) dlclose(handle_);
}

Outcome Module::run(const std::vector<std::string> &args, long failAt, long *allocations) const {
    std::vector<std::string> words{"callerhost", command_};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // The pointers lead into the strings of `words`, so it must be complete before this loop and
    // stay unchanged until the command returns.
    for (std::string &w : words) argv.push_back(w.data());
    // The closing null is not counted in argc: args {"-i", "5"} give argc 4 and five pointers.
    argv.push_back(nullptr);
    std::array<char, CNT1_MESSAGE_BUFFER_SIZE> buffer{};
    char *messageBuffer = buffer.data();

    Outcome out;
    g_run = &out;
    char yes = 0, no = 0;
    // Armed last, after the argument vectors are built, so that allocation 1 is the first one made
    // by the call. With `failAt` 0 the allocations are just counted; with a negative value
    // `allocations` is left untouched.
    if (failAt >= 0) armFailure(failAt);
    // Parameters 4 and 5 are the command's own slots; any value will do.
    out.result = function_(static_cast<int>(words.size()), argv.data(), &messageBuffer, nullptr, -1,
                           &g_requestContext, &yes, &no, &g_session);
    if (failAt >= 0) {
        // Disarmed before the message is copied below, so the host's own copy is neither counted
        // nor made to fail.
        const long n = disarmFailure();
        if (allocations != nullptr) *allocations = n;
    }
    g_run = nullptr;
    if (messageBuffer != buffer.data()) out.misuse = true;  // the module moved the host's pointer
    // strnlen stops at the buffer's end, even if the module filled it without a terminator.
    out.message.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
    out.yes = yes;
    out.no = no;
    return out;
}

}  // namespace callerhost

using callerhost::g_run;
using callerhost::Service;

// The host services ------------------------------------------------------------

extern "C" {

int pymcnmnt(const CNT1_ModuleContents *contents, void *reserved) {
    if (reserved != nullptr) callerhost::misuse();
    // Keeps the pointer, not a copy, so the contents must stay valid until the Module constructor
    // has searched the entries.
    callerhost::g_registered = contents;
    return 0;
}

int pymcnt1h(void) { return 0; }

bool getUserAuthorization(void) {
    callerhost::maybeThrow(Service::Authorization);
    return callerhost::settings().authorized;
}

// Out of memory reaches the module as std::bad_alloc, as it would from any
// host that fills a standard list.
int GetEventID(std::list<std::string> *existingIds, void *session) {
    if (existingIds == nullptr || session != &callerhost::g_session) {
        callerhost::misuse();
        return VED_REQUEST_BAD_CALL;
    }
    callerhost::maybeThrow(Service::EventIds);
    // Appends to what the list already holds. If memory runs out partway, the IDs added so far
    // remain in it.
    for (const std::string &id : callerhost::settings().existing) existingIds->push_back(id);
    return VED_REQUEST_OK;
}

// The answer stays the host's until the command returns.
int issueSoapRequest(void *session, const char *request, void *reserved, char **response,
                     void *requestContext) {
    if (session != &callerhost::g_session || requestContext != &callerhost::g_requestContext ||
        reserved != nullptr || request == nullptr || response == nullptr || g_run == nullptr) {
        callerhost::misuse();
        return VED_REQUEST_BAD_CALL;
    }
    // Outside the try block, so that a std::bad_alloc asked for in the settings reaches the module
    // instead of becoming a Fault.
    callerhost::maybeThrow(Service::Request);
    // Any failure of this host, its lack of memory included, is a Fault.
    try {
        // Recorded before the query is examined, so the Outcome shows a refused query too.
        g_run->request = request;
        // answerFor appends, so the earlier answer has to go first. A response pointer from an
        // earlier request in the same run must not be used after this.
        g_run->answer.clear();
        // A query this host does not know is a Fault too.
        if (!callerhost::answerFor(request, g_run->answer)) return VED_REQUEST_FAULT;
    } catch (const std::bad_alloc &) {
        return VED_REQUEST_FAULT;
    }
    *response = g_run->answer.data();
    return VED_REQUEST_OK;
}

int parseSoapResponseIntoArray(const char *response, int *rowCount, int columnCount, char ***values) {
    if (response == nullptr || rowCount == nullptr || values == nullptr || columnCount <= 0) {
        callerhost::misuse();
        return VED_PARSE_BAD_CALL;
    }
    callerhost::maybeThrow(Service::Parse);
    std::vector<std::string> fields;
    try {
        std::string_view rest = response;
        while (!rest.empty()) {
            std::string_view line = rest.substr(0, rest.find('\n'));
            // The last line may lack its '\n'; then line.size() + 1 is one more than what is left,
            // and the minimum keeps remove_prefix within range.
            rest.remove_prefix(std::min(rest.size(), line.size() + 1));
            int n = 0;
            // Empty fields are kept: the row of destination 12 has three in a row and still yields
            // seven. The break skips the last ++n, so `n` ends as the number of tabs, one less
            // than the fields.
            for (std::size_t at = 0;; ++n) {
                const std::size_t tab = line.find('\t', at);
                fields.emplace_back(line.substr(at, tab - at));
                if (tab == std::string_view::npos) break;
                at = tab + 1;
            }
            if (n + 1 != columnCount) return VED_PARSE_SHAPE;
        }
    } catch (const std::bad_alloc &) {
        return VED_PARSE_NO_MEMORY;
    }
    // One flat array, row after row: 14 fields in 7 columns are 2 rows. The extra slot ends it
    // with a null and keeps the request above zero bytes for an empty response. calloc and strdup
    // do not go through operator new, so armFailure does not reach these blocks directly.
    auto **array = static_cast<char **>(std::calloc(fields.size() + 1, sizeof(char *)));
    if (array == nullptr) return VED_PARSE_NO_MEMORY;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        array[i] = strdup(fields[i].c_str());
        if (array[i] == nullptr) {
            // Frees the strings copied so far and then the array; the caller's `values` and
            // `rowCount` have not been written yet.
            for (std::size_t j = 0; j < i; ++j) std::free(array[j]);
            std::free(array);
            return VED_PARSE_NO_MEMORY;
        }
    }
    *rowCount = static_cast<int>(fields.size()) / columnCount;
    *values = array;
    return VED_PARSE_OK;
}

const char *displayMsg(const char *key, char **params, const char * /*messageFile*/, int mode,
                       int paramCount, int /*flag*/) {
    // Static, like the message texts, so the returned pointer stays valid after the call.
    static const char kUnknown[] = "(no text)";
    if (key == nullptr) {
        callerhost::misuse();
        return kUnknown;
    }
    callerhost::maybeThrow(Service::MessageText);
    const auto &texts = callerhost::messageTexts();
    const auto it = texts.find(std::string_view(key));
    const char *text = it != texts.end() ? it->second.c_str() : kUnknown;
    if (mode == 1 && g_run != nullptr) {
        try {
            // Mode 1 also records the text with its parameters: key "003U" with the parameter "5"
            // is kept as "label 003U 5". The returned text never includes them.
            std::string shown = text;
            for (int i = 0; i < paramCount && params != nullptr; ++i)
                shown.append(" ").append(params[i] != nullptr ? params[i] : "(null)");
            g_run->shown.push_back(std::move(shown));
        } catch (const std::bad_alloc &) {
            // Nothing shown; the result of mode 1 is not read.
        }
    }
    return text;
}

int vOutputResourceData(char ***headerKeys, const char * /*messageFile*/, int rowCount, int columnCount,
                        char ***cells, int /*tableKind*/) {
    if (headerKeys == nullptr || *headerKeys == nullptr || cells == nullptr || *cells == nullptr ||
        rowCount < 0 || columnCount <= 0 || g_run == nullptr) {
        callerhost::misuse();
        return VED_OUTPUT_BAD_CALL;
    }
    callerhost::maybeThrow(Service::Output);
    try {
        // Built apart and moved into the Outcome at the end, so a null cell or lack of memory
        // leaves the previous table and the count as they were. Zero rows still count as a printed
        // table.
        std::string table;
        for (int r = 0; r < rowCount; ++r) {
            for (int c = 0; c < columnCount; ++c) {
                // Same row-after-row layout as the parser's array: with 7 columns, row 1, column 2
                // is index 9.
                const char *cell = (*cells)[r * columnCount + c];
                if (cell == nullptr) {
                    callerhost::misuse();
                    return VED_OUTPUT_BAD_CALL;
                }
                table.append(c == 0 ? "" : "|").append(cell);
            }
            table += '\n';
        }
        g_run->table = std::move(table);
        ++g_run->tablesPrinted;
    } catch (const std::bad_alloc &) {
        return VED_OUTPUT_WRITE_FAILED;
    }
    return VED_OUTPUT_OK;
}

// The trace facility: every flag on, lines formatted and dropped, so that
// the modules' tracing runs in full.
unsigned RAS1_Sync(RAS1_Descriptor *d) {
    d->flags = RAS1_DETAIL | RAS1_FLOW | RAS1_ERROR;
    d->stamp = *d->syncCounter;
    return d->flags;
}

void RAS1_Event(RAS1_Descriptor * /*d*/, int /*line*/, int kind, ...) {
    // Other kinds may carry no further argument, so va_arg is used just for this one, which is
    // read as a long.
    if (kind == RAS1_EV_EXIT_VALUE) {
        va_list args;
        va_start(args, kind);
        (void)va_arg(args, long);
        va_end(args);
    }
}

void RAS1_Printf(RAS1_Descriptor * /*d*/, int /*line*/, const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    // Formatting reads the arguments as the format names them. The result is cut to 1023
    // characters and a terminator, then dropped.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
}

}  // extern "C"
