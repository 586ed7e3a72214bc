#include "tests/fakehost/fakehost.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fakehost {
namespace {

Host g_host;

std::string name(const RAS1_Descriptor *d) {
    return d != nullptr && d->name != nullptr ? std::string(d->name, d->nameLen) : "?";
}

void forceResync() {
    for (RAS1_Descriptor *d : g_host.descriptors) d->stamp = *d->syncCounter - 1;
}

}  // namespace

Host &host() { return g_host; }

void reset() {
    auto descriptors = std::move(g_host.descriptors);
    g_host = Host{};
    g_host.descriptors = std::move(descriptors);
    forceResync();
}

void setTraceFlags(unsigned flags) {
    g_host.traceFlags = flags;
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
        if (r.event == RAS1_EV_ENTRY) out.push_back("entry");
        else if (r.event == RAS1_EV_EXIT) out.push_back("exit");
        else out.push_back("exit=" + std::to_string(r.value));
    }
    return out;
}

}  // namespace fakehost

using fakehost::g_host;

extern "C" {

unsigned RAS1_Sync(RAS1_Descriptor *d) {
    g_host.descriptors.insert(d);
    g_host.trace.push_back({fakehost::TraceRecord::Sync, fakehost::name(d), 0, -1, 0, {}});
    d->flags = g_host.traceFlags;
    d->stamp = *d->syncCounter;
    return d->flags;
}

void RAS1_Event(RAS1_Descriptor *d, int line, int kind, ...) {
    long value = 0;
    if (kind == RAS1_EV_EXIT_VALUE) {
        va_list ap;
        va_start(ap, kind);
        value = va_arg(ap, long);
        va_end(ap);
    }
    g_host.trace.push_back({fakehost::TraceRecord::Event, fakehost::name(d), line, kind, value, {}});
}

void RAS1_Printf(RAS1_Descriptor *d, int line, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, ap);
    va_end(ap);
    g_host.trace.push_back({fakehost::TraceRecord::Printf, fakehost::name(d), line, -1, 0, text});
}

int pymcnmnt(const CNT1_ModuleContents *contents, void *reserved) {
    g_host.calls.push_back("pymcnmnt");
    g_host.registered = contents;
    g_host.registeredReserved = reserved;
    return 0;
}

int pymcnt1h(void) { return 0; }

bool getUserAuthorization(void) {
    g_host.calls.push_back("getUserAuthorization");
    return g_host.authorized;
}

int GetEventID(std::list<std::string> *existingIds, void *session) {
    g_host.calls.push_back("GetEventID");
    g_host.getEventIdSessions.push_back(session);
    g_host.getEventIdListSizes.push_back(existingIds->size());
    existingIds->insert(existingIds->end(), g_host.existingIds.begin(), g_host.existingIds.end());
    return g_host.getEventIdResult;
}

int issueSoapRequest(void *session, const char *request, void *reserved, char **response,
                     void *requestContext) {
    g_host.calls.push_back("issueSoapRequest");
    g_host.soapCalls.push_back({session, request != nullptr ? request : "", reserved,
                                *response == nullptr, requestContext});
    if (g_host.soapResponse) {
        g_host.returnedTexts.push_back(*g_host.soapResponse);
        *response = g_host.returnedTexts.back().data();
    }
    return g_host.soapStatus;
}

int parseSoapResponseIntoArray(const char *response, int *rowCount, int columnCount,
                               char ***values) {
    g_host.calls.push_back("parseSoapResponseIntoArray");
    g_host.parseCalls.push_back({response != nullptr ? response : "", *rowCount, columnCount});
    if (g_host.parseResult != 0) {
        if (g_host.parseFailureValues != nullptr) *values = g_host.parseFailureValues;
        return g_host.parseResult;
    }
    if (g_host.parseRowCount) {
        *rowCount = *g_host.parseRowCount;
        return 0;
    }
    std::size_t n = g_host.parseRows.size() * static_cast<std::size_t>(columnCount);
    auto **array = static_cast<char **>(std::malloc((n > 0 ? n : 1) * sizeof(char *)));
    std::size_t k = 0;
    for (const auto &row : g_host.parseRows)
        for (int c = 0; c < columnCount; ++c)
            array[k++] = strdup(c < static_cast<int>(row.size()) ? row[c].c_str() : "");
    *rowCount = static_cast<int>(g_host.parseRows.size());
    *values = array;
    return 0;
}

const char *displayMsg(const char *key, char **params, const char *messageFile, int mode,
                       int paramCount, int flag) {
    g_host.calls.push_back("displayMsg");
    fakehost::DisplayMsgCall call;
    call.key = key != nullptr ? key : "";
    call.paramsNull = params == nullptr;
    for (int i = 0; params != nullptr && i < paramCount; ++i)
        call.params.push_back(params[i] != nullptr ? params[i] : "<null>");
    call.messageFile = messageFile != nullptr ? messageFile : "";
    call.mode = mode;
    call.paramCount = paramCount;
    call.flag = flag;
    g_host.displayMsgCalls.push_back(call);
    if (g_host.onDisplayMsg) g_host.onDisplayMsg(key, params, paramCount);
    auto it = g_host.messageTexts.find(call.key);
    g_host.returnedTexts.push_back(it != g_host.messageTexts.end() ? it->second
                                                                   : "<" + call.key + ">");
    return g_host.returnedTexts.back().c_str();
}

int vOutputResourceData(char ***headerKeys, const char *messageFile, int rowCount,
                        int columnCount, char ***cells, int reserved) {
    g_host.calls.push_back("vOutputResourceData");
    fakehost::OutputCall call;
    for (int c = 0; c < columnCount; ++c) call.headerKeys.push_back((*headerKeys)[c]);
    call.messageFile = messageFile != nullptr ? messageFile : "";
    call.rowCount = rowCount;
    call.columnCount = columnCount;
    for (int i = 0; i < rowCount * columnCount; ++i) call.cells.push_back((*cells)[i]);
    call.reserved = reserved;
    g_host.outputCalls.push_back(std::move(call));
    return g_host.outputResult;
}

}  // extern "C"
