/*
 * Answers the module's calls for tracing, authorization, event IDs, SOAP requests, messages and
 * table output from one shared Host object. A target calls reset(), sets the answers it wants
 * through host(), runs the module and then reads what was recorded in the same object. Texts that
 * the module passes in are read to their end, and broken arguments abort through VED_FUZZ_CHECK.
 * Pointers handed back to the module refer to storage kept here, so they must not be used after
 * the next reset().
 */
#include "fuzz/fakehost.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <string>

#include "fuzz/check.h"
#include "host/cnt1.h"
#include "host/ras1.h"

namespace fuzzhost {
namespace {

Host g_host;
// mode-0 texts stay valid until the next reset, as the host contract asks.
std::deque<std::string> g_texts;

constexpr unsigned kAllFlags = RAS1_DETAIL | RAS1_FLOW | RAS1_ERROR;

// Reads a text the module handed over: a sanitizer flags it when it is not
// a NUL-terminated string in live memory.
std::string readText(const char *text) {
    // strlen below must not be given null, so a null text aborts here with a message of its own.
    VED_FUZZ_CHECK(text != nullptr);
    return std::string(text, std::strlen(text));
}

}  // namespace

Host &host() { return g_host; }

// Assigning a fresh Host brings back the defaults from its declaration, so a field added there
// needs no line here.
void reset() {
    g_host = Host{};
    g_texts.clear();
}

}  // namespace fuzzhost

using fuzzhost::g_host;

extern "C" {

unsigned RAS1_Sync(RAS1_Descriptor *d) {
    VED_FUZZ_CHECK(d != nullptr && d->unit != nullptr && d->syncCounter != nullptr);
    d->flags = fuzzhost::kAllFlags;
    // Copies the unit's current counter into the descriptor, so that stamp and counter agree after
    // the call.
    d->stamp = *d->syncCounter;
    return d->flags;
}

void RAS1_Event(RAS1_Descriptor *d, int /*line*/, int kind, ...) {
    VED_FUZZ_CHECK(d != nullptr);
    VED_FUZZ_CHECK(kind == RAS1_EV_ENTRY || kind == RAS1_EV_EXIT_VALUE || kind == RAS1_EV_EXIT);
    // Only this kind is taken to carry a further argument; reading one for the others would be
    // undefined behaviour.
    if (kind == RAS1_EV_EXIT_VALUE) {
        va_list ap;
        va_start(ap, kind);
        [[maybe_unused]] long value = va_arg(ap, long);
        va_end(ap);
    }
}

void RAS1_Printf(RAS1_Descriptor *d, int /*line*/, const char *format, ...) {
    VED_FUZZ_CHECK(d != nullptr && format != nullptr);
    // Big enough for most lines; vsnprintf reads every argument in full
    // whatever it keeps.
    static char line[8192];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    // A negative result means that formatting failed. A result of 8192 or more only means that the
    // kept line was cut, which is fine here.
    VED_FUZZ_CHECK(n >= 0);
    ++g_host.traceLines;
}

int pymcnmnt(const CNT1_ModuleContents *contents, void * /*reserved*/) {
    VED_FUZZ_CHECK(contents != nullptr);
    return 0;
}

int pymcnt1h(void) { return 0; }

bool getUserAuthorization(void) { return g_host.authorized; }

int GetEventID(std::list<std::string> *existingIds, void * /*session*/) {
    VED_FUZZ_CHECK(existingIds != nullptr);
    // On failure the caller's list is left as it was; on success the IDs are added behind those
    // already in it.
    if (g_host.getEventIdResult != 0) return g_host.getEventIdResult;
    existingIds->insert(existingIds->end(), g_host.existingIds.begin(), g_host.existingIds.end());
    return 0;
}

int issueSoapRequest(void * /*session*/, const char *request, void * /*reserved*/,
                     char **response, void * /*requestContext*/) {
    VED_FUZZ_CHECK(response != nullptr);
    // The call and its request are recorded before the status is looked at, so a failing request
    // can be inspected too. In that case the response pointer is not set.
    ++g_host.soapCalls;
    g_host.lastRequest = fuzzhost::readText(request);
    if (g_host.soapStatus != 0) return g_host.soapStatus;
    *response = g_host.response.data();
    return 0;
}

// The returned text is the key in angle brackets, so "ABC" gives "<ABC>". Parameters are read and
// recorded in mode 1 only; in other modes neither the array nor its count is looked at.
const char *displayMsg(const char *key, char **params, const char *messageFile, int mode,
                       int paramCount, int /*flag*/) {
    std::string text = "<" + fuzzhost::readText(key) + ">";
    fuzzhost::readText(messageFile);
    if (mode == 1) {
        VED_FUZZ_CHECK(paramCount >= 0);
        VED_FUZZ_CHECK(paramCount == 0 || params != nullptr);
        std::vector<std::string> texts;
        for (int i = 0; i < paramCount; ++i) texts.push_back(fuzzhost::readText(params[i]));
        g_host.shown.push_back(std::move(texts));
    }
    // Adding at the end of a deque leaves its existing strings in place, so pointers returned
    // earlier stay valid. A vector could move them when it grows.
    fuzzhost::g_texts.push_back(std::move(text));
    return fuzzhost::g_texts.back().c_str();
}

int vOutputResourceData(char ***headerKeys, const char *messageFile, int rowCount,
                        int columnCount, char ***cells, int /*reserved*/) {
    ++g_host.outputCalls;
    VED_FUZZ_CHECK(headerKeys != nullptr && *headerKeys != nullptr);
    VED_FUZZ_CHECK(cells != nullptr && *cells != nullptr);
    VED_FUZZ_CHECK(rowCount > 0 && columnCount > 0);
    fuzzhost::readText(messageFile);
    for (int c = 0; c < columnCount; ++c) fuzzhost::readText((*headerKeys)[c]);
    g_host.outputRows = rowCount;
    g_host.outputColumns = columnCount;
    // Both factors are widened before multiplying, so the product is not computed in int. Cells
    // lie row by row: with 7 columns, index 7 is the first cell of the second row.
    const std::size_t total = static_cast<std::size_t>(rowCount) * static_cast<std::size_t>(columnCount);
    // Only the latest table is kept, while outputCalls goes on counting.
    g_host.outputCells.clear();
    g_host.outputCells.reserve(total);
    for (std::size_t i = 0; i < total; ++i)
        g_host.outputCells.push_back(fuzzhost::readText((*cells)[i]));
    return g_host.outputResult;
}

}  // extern "C"
