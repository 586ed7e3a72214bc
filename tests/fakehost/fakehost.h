// The fake of the host tool for the module's tests, fuzz targets and
// benchmarks. The process that links it exports every host service and the
// trace facility; each service answers from the configurable fields of Host
// and records the call with copies of its arguments, as far as
// Host::recording asks.
//
// The host checks what the module hands it: a null array or text where the
// interface promises one, a cell count below 1, a descriptor without its
// unit or sync counter. Such a breach prints what broke and aborts, which a
// test reports as a crash and a fuzzer as a finding with its input kept.
//
// Host code runs inside a HostScope, so that the allocation counter
// (failalloc.h) counts only what the module allocates.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/vieweventdest.h"

namespace fakehost {

struct TraceRecord {
    enum Kind { Sync, Event, Printf } kind;
    std::string function;  // descriptor's trace name
    int line = 0;
    int event = -1;        // Event: RAS1_EV_*
    long value = 0;        // Event RAS1_EV_EXIT_VALUE: the result
    std::string text;      // Printf: the formatted line
};

struct DisplayMsgCall {
    std::string key;
    bool paramsNull = true;
    std::vector<std::string> params;  // copies of the first paramCount entries
    std::string messageFile;
    int mode = 0, paramCount = 0, flag = 0;
};

struct SoapCall {
    void *session = nullptr;
    std::string request;
    void *reserved = nullptr;
    bool responseSlotNull = false;    // whether *response was null on entry
    void *requestContext = nullptr;
};

struct ParseCall {
    std::string response;
    int rowCountOnEntry = 0;
    int columnCount = 0;
};

struct OutputCall {
    std::vector<std::string> headerKeys;  // first columnCount entries
    std::string messageFile;
    int rowCount = 0, columnCount = 0;
    std::vector<std::string> cells;       // rowCount * columnCount entries
    int reserved = 0;
};

// How much the host keeps of what the module did.
enum class Recording {
    Full,   // every service call, trace event and trace line (tests)
    Calls,  // the service calls; trace lines are formatted, not kept (fuzz targets)
    Off,    // nothing; no trace line is formatted, and displayMsg in mode 0
            // answers with the key itself: the least a host does (benchmarks)
};

struct Host {
    Recording recording = Recording::Full;

    // Answers.
    bool authorized = true;
    std::vector<std::string> existingIds;       // copied into GetEventID's list
    std::list<std::string> existingIdNodes;     // then moved into it whole (no copy)
    int getEventIdResult = 0;
    int soapStatus = 0;
    std::optional<std::string> soapResponse = std::string("<response/>");  // nullopt: slot untouched
    int parseResult = 0;
    std::vector<std::vector<std::string>> parseRows;  // handed out on a 0 parse result
    std::optional<int> parseRowCount;  // reported instead of parseRows.size(), with no array
    char **parseFailureValues = nullptr;  // left in the array pointer on a failed parse
    // The parser reads the rows from the response text itself instead: rows
    // separated by '\n', values by '\t'; a row of the wrong width gives 3.
    bool rowsFromResponse = false;
    std::map<std::string, std::string> messageTexts;  // mode 0 texts; default "<KEY>"
    int outputResult = 0;
    unsigned traceFlags = 0;                          // word that RAS1_Sync hands out
    // Called by displayMsg with its raw arguments, after the call is recorded.
    std::function<void(const char *key, char **params, int paramCount)> onDisplayMsg;

    // Records.
    std::vector<std::string> calls;  // service names in call order (trace excluded)
    std::vector<TraceRecord> trace;
    std::vector<DisplayMsgCall> displayMsgCalls;
    std::vector<SoapCall> soapCalls;
    std::vector<ParseCall> parseCalls;
    std::vector<OutputCall> outputCalls;
    std::vector<void *> getEventIdSessions;
    std::vector<std::size_t> getEventIdListSizes;     // size of the list on entry
    const CNT1_ModuleContents *registered = nullptr;
    void *registeredReserved = reinterpret_cast<void *>(1);
    long printedCells = 0;                            // counted even when recording is off

    // Trace lines (Printf) of one function, in order.
    std::vector<std::string> lines(const std::string &function) const;
    // Events of one function as "entry", "exit", "exit=VALUE".
    std::vector<std::string> events(const std::string &function) const;
    // The parameters of each message shown (displayMsg in mode 1), in order.
    std::vector<std::vector<std::string>> shown() const;

    std::list<std::string> returnedTexts;             // keeps handed-out texts alive
    std::set<RAS1_Descriptor *> descriptors;          // seen by RAS1_Sync
};

// The host of this process. reset() restores every answer to its default,
// clears every record and makes each known descriptor read its flags afresh.
Host &host();
void reset();
// Changes the flag word and forces every known descriptor to resync.
void setTraceFlags(unsigned flags);

// Marks host code for the allocation counter while it lives.
class HostScope {
public:
    HostScope();
    ~HostScope();
    HostScope(const HostScope &) = delete;
    HostScope &operator=(const HostScope &) = delete;
};
// True while a HostScope lives.
bool inHostCode();

}  // namespace fakehost
