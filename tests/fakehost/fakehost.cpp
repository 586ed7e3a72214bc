/*
 * Implements the services and the trace facility that the module calls, all working on one
 * process-wide Host. A test fills in the answer fields, runs the module and then reads the
 * records. A service typically checks its arguments, notes the call if recording allows, and
 * answers from those fields. Descriptors seen by RAS1_Sync are kept in the same Host, which lets
 * reset and setTraceFlags mark them stale. Recorded calls answer with texts held in returnedTexts,
 * so a reset ends the life of the texts handed out before it.
 */
#include "tests/fakehost/fakehost.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace fakehost {
namespace {

Host g_host;
// A depth and not a flag, so that the end of an inner HostScope does not end the outer one: two
// nested scopes take it through 0, 1, 2, 1, 0.
int g_hostDepth = 0;

// A breach of the interface by the module: no test can go on from it.
void require(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "fake host: the module broke the interface: %s\n", what);
    // abort does not return, so code after a require may rely on the condition, for instance by
    // dereferencing the pointer just checked.
    std::abort();
}

// A text the module handed over, read in full: a sanitizer flags it when it
// is not a NUL-terminated string in live memory.
std::string text(const char *s, const char *what) {
    require(s != nullptr, what);
    return s;
}

// A text the module passes on from its caller, which may be null.
std::string passedOn(const char *s) { return s != nullptr ? s : "<null>"; }

// The name is read by nameLen and needs no terminating NUL; a descriptor without a name is
// recorded as "?".
std::string name(const RAS1_Descriptor *d) {
    return d->name != nullptr ? std::string(d->name, static_cast<std::size_t>(d->nameLen)) : "?";
}

// RAS1_Sync leaves the stamp equal to the sync counter. This makes the two differ: with the
// counter at 5 the stamp becomes 4, until the next RAS1_Sync sets it to 5 again.
void forceResync() {
    for (RAS1_Descriptor *d : g_host.descriptors) d->stamp = *d->syncCounter - 1;
}

// The block comes from malloc, so whoever receives it releases it with free. The NUL is added here
// because a string_view need not end in one.
char *copy(std::string_view s) {
    auto *out = static_cast<char *>(std::malloc(s.size() + 1));
    require(out != nullptr, "host out of memory");
    std::memcpy(out, s.data(), s.size());
    out[s.size()] = '\0';
    return out;
}

// The rows of a response text: lines of tab-separated values.
std::optional<std::vector<std::string_view>> rowsOf(std::string_view rest, int columnCount,
                                                    int &rows) {
    // These are views into the response text, valid only while it lives; handOut makes the copies
    // that the module gets.
    std::vector<std::string_view> cells;
    rows = 0;
    // An empty rest ends the loop, so a final newline starts no further row: "a\tb\nc\td\n" with
    // two columns gives the cells a, b, c, d and 2 rows. A blank line between rows is one empty
    // cell, and so fits only a table of one column.
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view row = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        int width = 0;
        for (;;) {
            std::size_t tab = row.find('\t');
            cells.push_back(row.substr(0, tab));
            ++width;
            if (tab == std::string_view::npos) break;
            row = row.substr(tab + 1);
        }
        if (width != columnCount) return std::nullopt;
        ++rows;
    }
    return cells;
}

// Hands out `cells` as a malloc'ed array of malloc'ed strings.
char **handOut(const std::vector<std::string_view> &cells) {
    // The extra slot keeps the size above zero when there are no cells, since malloc(0) may return
    // null and would then look like a failure. That slot is left unset: the array has no end
    // marker.
    auto **array = static_cast<char **>(std::malloc((cells.size() + 1) * sizeof(char *)));
    require(array != nullptr, "host out of memory");
    std::size_t k = 0;
    for (const auto &cell : cells) array[k++] = copy(cell);
    return array;
}

}  // namespace

Host &host() { return g_host; }

void reset() {
    // The descriptors have to outlast the new Host, because the module may go on using them
    // without another RAS1_Sync, and forceResync reaches only those in this set. It runs last,
    // once the set is back in place.
    auto descriptors = std::move(g_host.descriptors);
    g_host = Host{};
    g_host.descriptors = std::move(descriptors);
    forceResync();
}

void setTraceFlags(unsigned flags) {
    g_host.traceFlags = flags;
    // The new word reaches a descriptor only when RAS1_Sync is next called for it, so the stamps
    // have to be made stale here.
    forceResync();
}

std::vector<std::string> Host::lines(const std::string &function) const {
    std::vector<std::string> out;
    for (const auto &r : trace)
        if (r.kind == TraceRecord::Printf && r.function == function) out.push_back(r.text);
    return out;
}

std::vector<std::string> Host::events(const std::string &function) const {
    std::vector<std::string> out;
    for (const auto &r : trace) {
        if (r.kind != TraceRecord::Event || r.function != function) continue;
        // RAS1_Event lets three kinds through, so the last branch is RAS1_EV_EXIT_VALUE; a result
        // of 3 reads "exit=3".
        if (r.event == RAS1_EV_ENTRY) out.push_back("entry");
        else if (r.event == RAS1_EV_EXIT) out.push_back("exit");
        else out.push_back("exit=" + std::to_string(r.value));
    }
    return out;
}

std::vector<std::vector<std::string>> Host::shown() const {
    std::vector<std::vector<std::string>> out;
    for (const auto &call : displayMsgCalls)
        if (call.mode == 1) out.push_back(call.params);
    return out;
}

HostScope::HostScope() { ++g_hostDepth; }
HostScope::~HostScope() { --g_hostDepth; }
bool inHostCode() { return g_hostDepth != 0; }

}  // namespace fakehost

using fakehost::g_host;
using fakehost::HostScope;
using fakehost::require;

namespace {
// False for Recording::Calls as well as Full, so the services record their calls in both.
bool quiet() { return g_host.recording == fakehost::Recording::Off; }
}  // namespace

extern "C" {

unsigned RAS1_Sync(RAS1_Descriptor *d) {
    HostScope scope;
    require(d != nullptr && d->unit != nullptr && d->syncCounter != nullptr,
            "RAS1_Sync: descriptor without unit or sync counter");
    // Done whatever the recording level, since forceResync depends on it; a descriptor that syncs
    // again is held once.
    g_host.descriptors.insert(d);
    if (g_host.recording == fakehost::Recording::Full)
        g_host.trace.push_back({fakehost::TraceRecord::Sync, fakehost::name(d), 0, -1, 0, {}});
    d->flags = g_host.traceFlags;
    d->stamp = *d->syncCounter;
    return d->flags;
}

void RAS1_Event(RAS1_Descriptor *d, int line, int kind, ...) {
    HostScope scope;
    require(d != nullptr, "RAS1_Event: null descriptor");
    require(kind == RAS1_EV_ENTRY || kind == RAS1_EV_EXIT_VALUE || kind == RAS1_EV_EXIT,
            "RAS1_Event: unknown kind");
    long value = 0;
    // Only this kind is followed by an argument, and it has to be passed as a long; for the other
    // kinds nothing may be read.
    if (kind == RAS1_EV_EXIT_VALUE) {
        va_list ap;
        va_start(ap, kind);
        value = va_arg(ap, long);
        va_end(ap);
    }
    if (g_host.recording == fakehost::Recording::Full)
        g_host.trace.push_back({fakehost::TraceRecord::Event, fakehost::name(d), line, kind, value, {}});
}

void RAS1_Printf(RAS1_Descriptor *d, int line, const char *format, ...) {
    HostScope scope;
    require(d != nullptr && format != nullptr, "RAS1_Printf: null descriptor or format");
    if (quiet()) return;
    // vsnprintf reads every argument in full, so a format that does not
    // match its arguments shows up under the sanitizers.
    va_list ap;
    va_start(ap, format);
    va_list copy;
    // Formatting uses up a va_list, so the first pass works on a copy and leaves ap for the
    // second.
    va_copy(copy, ap);
    static char scratch[8192];
    // The result is the full length even when scratch is too small: a line of 10000 characters
    // gives 10000, and the second pass then writes it whole into a string of that size.
    int n = std::vsnprintf(scratch, sizeof scratch, format, copy);
    va_end(copy);
    require(n >= 0, "RAS1_Printf: unusable format");
    if (g_host.recording == fakehost::Recording::Full) {
        std::string text(static_cast<std::size_t>(n), '\0');
        std::vsnprintf(text.data(), text.size() + 1, format, ap);
        g_host.trace.push_back({fakehost::TraceRecord::Printf, fakehost::name(d), line, -1, 0, text});
    }
    va_end(ap);
}

int pymcnmnt(const CNT1_ModuleContents *contents, void *reserved) {
    HostScope scope;
    require(contents != nullptr, "pymcnmnt: null contents");
    if (!quiet()) g_host.calls.push_back("pymcnmnt");
    // Only the pointer is kept, so the contents have to outlive the reads of the tests.
    // registeredReserved starts out as a non-null value, which lets a null passed here be told
    // from no call at all.
    g_host.registered = contents;
    g_host.registeredReserved = reserved;
    return 0;
}

int pymcnt1h(void) { return 0; }

bool getUserAuthorization(void) {
    HostScope scope;
    if (!quiet()) g_host.calls.push_back("getUserAuthorization");
    return g_host.authorized;
}

int GetEventID(std::list<std::string> *existingIds, void *session) {
    HostScope scope;
    require(existingIds != nullptr, "GetEventID: null list");
    if (!quiet()) {
        g_host.calls.push_back("GetEventID");
        g_host.getEventIdSessions.push_back(session);
        g_host.getEventIdListSizes.push_back(existingIds->size());
    }
    // The list is filled even when getEventIdResult reports a failure. The splice empties
    // existingIdNodes: with existingIds {a} and nodes {b}, the first call appends a and b, a
    // second one only a.
    existingIds->insert(existingIds->end(), g_host.existingIds.begin(), g_host.existingIds.end());
    existingIds->splice(existingIds->end(), g_host.existingIdNodes);
    return g_host.getEventIdResult;
}

int issueSoapRequest(void *session, const char *request, void *reserved, char **response,
                     void *requestContext) {
    HostScope scope;
    require(response != nullptr, "issueSoapRequest: null answer slot");
    require(request != nullptr, "issueSoapRequest: null request");
    if (!quiet()) {
        g_host.calls.push_back("issueSoapRequest");
        // Whether the slot was null has to be noted before the answer overwrites it.
        g_host.soapCalls.push_back({session, request, reserved, *response == nullptr,
                                    requestContext});
    }
    // The status does not matter here: a response is handed out along with a failing soapStatus
    // too, unless soapResponse is nullopt.
    if (g_host.soapResponse) {
        if (quiet()) {
            *response = g_host.soapResponse->data();
        } else {
            // The module gets a copy of its own, so writes to it leave the configured answer
            // alone. A list never moves its elements, so earlier pointers hold as more texts are
            // added. In a quiet run the pointer leads into soapResponse itself.
            g_host.returnedTexts.push_back(*g_host.soapResponse);
            *response = g_host.returnedTexts.back().data();
        }
    }
    return g_host.soapStatus;
}

int parseSoapResponseIntoArray(const char *response, int *rowCount, int columnCount,
                               char ***values) {
    HostScope scope;
    require(rowCount != nullptr && values != nullptr, "parseSoapResponseIntoArray: null out-value");
    require(columnCount > 0, "parseSoapResponseIntoArray: no columns");
    require(response != nullptr, "parseSoapResponseIntoArray: null response");
    if (!quiet()) {
        g_host.calls.push_back("parseSoapResponseIntoArray");
        g_host.parseCalls.push_back({response, *rowCount, columnCount});
    }
    // The answers have an order of precedence: a failing parseResult, then rowsFromResponse, then
    // parseRowCount, then parseRows.
    if (g_host.parseResult != 0) {
        if (g_host.parseFailureValues != nullptr) *values = g_host.parseFailureValues;
        return g_host.parseResult;
    }
    if (g_host.rowsFromResponse) {
        int rows = 0;
        auto cells = fakehost::rowsOf(response, columnCount, rows);
        // A row of the wrong width leaves both out-values as the caller set them.
        if (!cells) return 3;
        *values = fakehost::handOut(*cells);
        *rowCount = rows;
        return 0;
    }
    if (g_host.parseRowCount) {
        *rowCount = *g_host.parseRowCount;
        return 0;
    }
    const auto &rows = g_host.parseRows;
    auto **array = static_cast<char **>(
        std::malloc((rows.size() * static_cast<std::size_t>(columnCount) + 1) * sizeof(char *)));
    require(array != nullptr, "host out of memory");
    std::size_t k = 0;
    // Rows are laid out one after another and fitted to columnCount: short ones are filled up with
    // empty strings, long ones cut. With two columns, {a} and {b, c, d} become a, "", b, c.
    for (const auto &row : rows)
        for (std::size_t c = 0; c < static_cast<std::size_t>(columnCount); ++c)
            array[k++] = fakehost::copy(c < row.size() ? std::string_view(row[c]) : "");
    *values = array;
    *rowCount = static_cast<int>(rows.size());
    return 0;
}

const char *displayMsg(const char *key, char **params, const char *messageFile, int mode,
                       int paramCount, int flag) {
    HostScope scope;
    // Returns before onDisplayMsg and messageTexts are consulted, so neither has an effect in a
    // quiet run.
    if (quiet()) {
        require(key != nullptr, "displayMsg: null key");
        return key;
    }
    g_host.calls.push_back("displayMsg");
    fakehost::DisplayMsgCall call;
    call.key = fakehost::passedOn(key);
    call.paramsNull = params == nullptr;
    require(paramCount >= 0, "displayMsg: negative parameter count");
    // Null parameters are a breach only in mode 1 with a positive count; otherwise paramsNull
    // records them and none are copied.
    require(mode != 1 || paramCount == 0 || params != nullptr, "displayMsg: null parameters");
    for (int i = 0; params != nullptr && i < paramCount; ++i)
        call.params.push_back(fakehost::passedOn(params[i]));
    call.messageFile = fakehost::passedOn(messageFile);
    call.mode = mode;
    call.paramCount = paramCount;
    call.flag = flag;
    g_host.displayMsgCalls.push_back(call);
    // The callback runs inside this HostScope, so what it allocates is not counted as the
    // module's.
    if (g_host.onDisplayMsg) g_host.onDisplayMsg(key, params, paramCount);
    auto it = g_host.messageTexts.find(call.key);
    g_host.returnedTexts.push_back(it != g_host.messageTexts.end() ? it->second
                                                                   : "<" + call.key + ">");
    return g_host.returnedTexts.back().c_str();
}

int vOutputResourceData(char ***headerKeys, const char *messageFile, int rowCount,
                        int columnCount, char ***cells, int reserved) {
    HostScope scope;
    require(headerKeys != nullptr && *headerKeys != nullptr, "vOutputResourceData: null headers");
    require(cells != nullptr && *cells != nullptr, "vOutputResourceData: null cells");
    require(rowCount > 0 && columnCount > 0, "vOutputResourceData: an empty table");
    // Widened before multiplying: where long has 64 bits, 70000 rows of 70000 columns do not
    // overflow as they would in int.
    g_host.printedCells += static_cast<long>(rowCount) * columnCount;
    if (quiet()) return g_host.outputResult;
    g_host.calls.push_back("vOutputResourceData");
    fakehost::OutputCall call;
    for (int c = 0; c < columnCount; ++c)
        call.headerKeys.push_back(fakehost::text((*headerKeys)[c], "vOutputResourceData: null header key"));
    call.messageFile = fakehost::passedOn(messageFile);
    call.rowCount = rowCount;
    call.columnCount = columnCount;
    const long total = static_cast<long>(rowCount) * columnCount;
    call.cells.reserve(static_cast<std::size_t>(total));
    // The cells are one flat array: 2 rows of 3 columns means entries 0 to 5 are read, each to its
    // NUL, and a null one aborts.
    for (long i = 0; i < total; ++i)
        call.cells.push_back(fakehost::text((*cells)[i], "vOutputResourceData: null cell"));
    call.reserved = reserved;
    g_host.outputCalls.push_back(std::move(call));
    return g_host.outputResult;
}

}  // extern "C"
