// The vieweventdest command: the module's registration with the host, and the
// command entry that checks the request, asks the server for the requested
// event destinations and hands the answer to the result table.
#include <bitset>
#include <climits>
#include <cstdlib>
#include <list>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_set>

#include "host/vieweventdest.h"
#include "module/common/msgref.h"
#include "module/common/record.h"
#include "module/common/trace.h"

VED_TRACE_UNIT();

// Registration records -------------------------------------------------------

extern "C" {

const CNT1_Entry CNT1_entryList[] = {
    {/* name     */ "vieweventdest",
     /* function */ vieweventdest},
};

}  // extern "C"

namespace {

const CNT1_ModuleContents CNT1_moduleContents = {
    /* name       */ "vieweventdest",
    /* entries    */ CNT1_entryList,
    /* entryCount */ static_cast<int>(sizeof CNT1_entryList / sizeof CNT1_entryList[0]),
};

// Never read. Its relocation makes the module bind to the host's pymcnt1h
// when it is loaded, lazy binding or not, so that a process that is not a
// host cannot load it; `used` keeps the compiler from dropping it.
[[gnu::used]] int (*const CNT1_ContentsHeader)(void) = pymcnt1h;

constexpr std::string_view kQueryCondition = " WHERE (ID = ";
constexpr std::string_view kIdSeparator = " OR ID = ";
constexpr int kMinServerId = 0, kMaxServerId = 999;

// Result codes.
enum : int {
    kOk = 0,
    kNotAuthorized = 2,
    kBadArgument = 6,
    kRequestFailed = 8,
    kSomeNotFound = 11,
};

// The requested IDs, collected from the command line and released exactly
// once: explicitly after the request, or when the call unwinds.
class RequestedIds {
public:
    RequestedIds(int argc, char **argv) {
        // The option table is only read; the shared routine's signature
        // predates const-correct tables.
        getCmdLineArgsArray(argc, argv, const_cast<const char **>(ved::kIdOptions.data()),
                            static_cast<int>(ved::kIdOptions.size()), &values_, &count_);
    }
    ~RequestedIds() { release(); }
    RequestedIds(const RequestedIds &) = delete;
    RequestedIds &operator=(const RequestedIds &) = delete;

    int count() const { return count_; }
    const char *operator[](int i) const { return values_[i]; }

    void release() {
        if (released_) return;
        released_ = true;
        freeCmdLineArgsArray(&values_, count_);
    }

private:
    char **values_ = nullptr;
    int count_ = 0;
    bool released_ = false;
};

// The query for the requested IDs that exist, and the ones that do not.
struct Selection {
    std::string query = std::string(ved::kRecordQuery).append(kQueryCondition);  // closed with ")"
    std::string notFound;             // missing IDs, each followed by ","
    int found = 0;
};

// The number that starts `text`, read the way atoi reads it: leading white
// space, an optional sign, decimal digits up to the first other character,
// 0 when there is none. A number beyond the 32-bit range is clamped to it,
// so that it fails the range test instead of wrapping around into it.
int argumentValue(const char *text) {
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// Traces the command's own arguments; returns the last one, or null.
const char *traceArguments(const ved::Trace &trace, int argc, char **argv) {
    VED_TRACE_DETAIL(trace, "cmd line parms:");
    const char *last = nullptr;
    for (int i = 2; i < argc; ++i) {
        VED_TRACE_DETAIL(trace, "   arg = [%s]", argv[i]);
        last = argv[i];
    }
    return last;
}

// The IDs that exist, matched by exact text. A server spells an ID as its
// decimal number, which for 0..999 indexes a set of bits; any other
// spelling a server sends is kept as text, so that the match stays exact.
class ExistingIdSet {
public:
    explicit ExistingIdSet(const std::list<std::string> &existing) : others_(&pool_) {
        for (const std::string &id : existing) {
            if (const int n = plainNumber(id); n >= 0)
                numbers_.set(static_cast<std::size_t>(n));
            else
                others_.insert(id);
        }
    }

    bool contains(std::string_view id) const {
        if (const int n = plainNumber(id); n >= 0) return numbers_.test(static_cast<std::size_t>(n));
        return !others_.empty() && others_.count(id) != 0;
    }

private:
    // The value of `text` if it is 0..999 written without sign, space or
    // leading zero; else -1.
    static int plainNumber(std::string_view text) {
        if (text.empty() || text.size() > 3 || (text[0] == '0' && text.size() > 1)) return -1;
        int value = 0;
        for (char c : text) {
            if (c < '0' || c > '9') return -1;
            value = value * 10 + (c - '0');
        }
        return value;
    }

    std::bitset<kMaxServerId + 1> numbers_;
    std::pmr::monotonic_buffer_resource pool_;
    std::pmr::unordered_set<std::string_view> others_;
};

// Matches each requested ID exactly against the existing ones, in the order
// requested; linear in both numbers.
Selection selectExisting(const ved::Trace &trace, const RequestedIds &ids,
                         const std::list<std::string> &existing) {
    const ExistingIdSet existingIds(existing);
    Selection selection;
    for (int i = 0; i < ids.count(); ++i) {
        std::string_view id = ids[i];
        if (existingIds.contains(id)) {
            VED_TRACE_DETAIL(trace, "Checked ElementValue:[%s]", ids[i]);
            if (++selection.found > 1) selection.query += kIdSeparator;
            selection.query += id;
        } else {
            selection.notFound += id;
            selection.notFound += ',';
        }
    }
    selection.query += ')';
    return selection;
}

std::string_view withoutTrailingComma(const std::string &list) {
    std::string_view view = list;
    if (!view.empty() && view.back() == ',') view.remove_suffix(1);
    return view;
}

// Sends the query and shows the answer; the result code of this step.
int sendQuery(const ved::Trace &trace, const std::string &query, char **messageBuffer,
              char *&response, int &requestStatus, void *requestContext, void *session) {
    VED_TRACE_DETAIL(trace, "pSelectRequest=[%s]", query.c_str());
    response = nullptr;  // a stale answer must never be traced or shown
    requestStatus = issueSoapRequest(session, query.c_str(), nullptr, &response, requestContext);
    if (response != nullptr) VED_TRACE_DETAIL(trace, "SOAP RESPONSE=[%s]", response);
    if (requestStatus == VED_REQUEST_OK) return displayInfo(messageBuffer, response);
    VED_TRACE_ERROR(trace, "STATUS CODE RETURNED = %d", requestStatus);
    ved::setMessage(messageBuffer, "099E");
    return kRequestFailed;
}

// The command from the argument check to the not-found report; may throw
// std::bad_alloc, with everything it built released on the way out.
int runCommand(const ved::Trace &trace, int argc, char **argv, char **messageBuffer,
               char *&response, int &requestStatus, void *requestContext, void *session) {
    const char *last = traceArguments(trace, argc, argv);
    int lastValue = last != nullptr ? argumentValue(last) : 0;

    if (!getUserAuthorization()) {
        ved::setMessage(messageBuffer, "001E");
        return kNotAuthorized;
    }
    if (lastValue < kMinServerId || lastValue > kMaxServerId) {
        VED_TRACE_ERROR(trace, "ERROR, SERVER ID [%d] OUT OF RANGE, MUST BE BETWEEN 0 AND 999",
                        lastValue);
        ved::setMessage(messageBuffer, "003E", last);
        return kBadArgument;
    }

    std::list<std::string> existing;
    if (GetEventID(&existing, session) != VED_REQUEST_OK) {  // existing IDs unknown: nothing to ask for
        ved::setMessage(messageBuffer, "099E");
        return kRequestFailed;
    }

    RequestedIds ids(argc, argv);
    if (ids.count() == 0) {
        ved::setMessage(messageBuffer, "005E");
        return kBadArgument;
    }
    Selection selection = selectExisting(trace, ids, existing);
    existing.clear();  // not needed again; its memory can hold the answer instead
    if (selection.found == 0) {
        ved::setMessage(messageBuffer, "006E", withoutTrailingComma(selection.notFound), ',');
        return kBadArgument;
    }

    int result = sendQuery(trace, selection.query, messageBuffer, response, requestStatus,
                           requestContext, session);
    ids.release();
    if (!selection.notFound.empty()) {
        ved::setMessage(messageBuffer, "004I", withoutTrailingComma(selection.notFound), ',');
        result = kSomeNotFound;
    }
    return result;
}

}  // namespace

extern "C" {

void cnt1entd(void) { pymcnmnt(&CNT1_moduleContents, nullptr); }

// `response` and `requestStatus` are the command's own slots for the answer
// and the request status; nothing stored in them reaches the caller.
int vieweventdest(int argc, char **argv, char **messageBuffer, char *response,
                  int requestStatus, void *requestContext, char *yesFlag,
                  char *noFlag, void *session) {
    VED_TRACE_DESCRIPTOR(descriptor, "vieweventdest", ved::kTraceAttributes);
    ved::Trace trace(descriptor, __LINE__);

    ved::clearMessage(messageBuffer);
    int result = kOk;
    try {
        result = runCommand(trace, argc, argv, messageBuffer, response, requestStatus,
                            requestContext, session);
    } catch (...) {
        // Out of memory: nothing may unwind into the host.
        ved::setMessage(messageBuffer, "099E");
        result = kRequestFailed;
    }
    if (result == kOk) ved::clearMessage(messageBuffer);
    *yesFlag = 'Y';
    *noFlag = 'N';
    return trace.exit(__LINE__, result);
}

}  // extern "C"
