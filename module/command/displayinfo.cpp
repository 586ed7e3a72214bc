// The result table of the view command: the server's answer, parsed by the
// host into rows of seven values, becomes rows of thirteen cells that the
// host prints under headers from the message file.
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host/vieweventdest.h"
#include "module/common/cstr.h"
#include "module/common/msgref.h"
#include "module/common/record.h"
#include "module/common/trace.h"

VED_TRACE_UNIT();

namespace {

using ved::kMessageFile;

// Values of one answer row, in the order of the query's columns.
using Value = ved::RecordColumn;
using ved::kId, ved::kServerName, ved::kServerType, ved::kText, ved::kHostName, ved::kPort,
    ved::kDefaultServer;
constexpr int kValueColumns = ved::kRecordColumns;

// Header keys of the table, in column order: five value columns, then the
// eight addresses.
constexpr int kTableColumns = 13;
constexpr int kMaxAddresses = 8;
constexpr const char *kHeaderKeys[kTableColumns] = {
    "001U", "002U", "003U", "004U", "017U",                          // values
    "005U", "006U", "007U", "008U", "009U", "010U", "011U", "012U",  // addresses 1-8
};
constexpr std::size_t kKeySize = 5;  // four characters and the NUL

// Result codes.
enum : int { kPrinted = 0, kOutputFailed = 1, kNoRows = 6 };

// Fixed cell texts from the message file; host-owned, never released here.
struct Labels {
    const char *filler;  // an address column without a host and port pair
    std::array<const char *, ved::kServerTypes.size()> types;

    // The label of a server type: its first character alone, case counting.
    const char *type(std::string_view serverType) const {
        const int i = serverType.empty() ? -1 : ved::serverTypeIndex(serverType.front());
        return i < 0 ? filler : types[static_cast<std::size_t>(i)];
    }
};

Labels fetchLabels() {
    auto text = [](const char *key) { return displayMsg(key, nullptr, kMessageFile, 0, 0, 1); };
    Labels labels{text(ved::kFillerKey), {}};
    for (std::size_t i = 0; i < labels.types.size(); ++i)
        labels.types[i] = text(ved::kServerTypes[i].labelKey);
    return labels;
}

// The first eight non-empty pieces of a comma-separated list; blanks belong
// to the pieces.
struct Entries {
    std::array<std::string_view, kMaxAddresses> items{};
    int count = 0;
    bool overflow = false;  // a ninth piece was there and was dropped
};

Entries splitEntries(std::string_view list) {
    Entries entries;
    std::size_t pos = 0;
    while (pos < list.size()) {
        std::size_t end = list.find(',', pos);
        if (end == std::string_view::npos) end = list.size();
        if (end > pos) {
            if (entries.count == kMaxAddresses) {
                entries.overflow = true;
                break;
            }
            entries.items[entries.count++] = list.substr(pos, end - pos);
        }
        pos = end + 1;
    }
    return entries;
}

// "host:port" in one allocation of the two lengths plus 2.
char *makeAddress(std::string_view host, std::string_view port) {
    auto *address = static_cast<char *>(std::malloc(host.size() + port.size() + 2));
    if (address == nullptr) return nullptr;
    std::memcpy(address, host.data(), host.size());
    address[host.size()] = ':';
    std::memcpy(address + host.size() + 1, port.data(), port.size());
    address[host.size() + 1 + port.size()] = '\0';
    return address;
}

// Thirteen 5-byte keys; false when memory ran out (the array, if any, is
// still releasable with deleteValuesArray).
bool buildHeaders(char **&headers) {
    headers = static_cast<char **>(std::calloc(kTableColumns, sizeof(char *)));
    if (headers == nullptr) return false;
    for (int c = 0; c < kTableColumns; ++c) {
        headers[c] = static_cast<char *>(std::malloc(kKeySize));
        if (headers[c] == nullptr) return false;
        std::memcpy(headers[c], kHeaderKeys[c], kKeySize);
    }
    return true;
}

// The pieces of one list column of `row`, tracing a list that had too many
// and how many were kept; `pieces` and `piece` name them in those lines
// ("hostnames" and "host", "ports" and "port"). The names go in as arguments
// so that the formats stay literals the compiler checks.
Entries splitList(const ved::Trace &trace, const char *const *row, Value column,
                  const char *pieces, const char *piece) {
    Entries entries = splitEntries(row[column]);
    if (entries.overflow)
        VED_TRACE_ERROR(trace,
                        "More than 8 %s detected from Server Id = [%s], disregarding entries "
                        "past 8",
                        pieces, row[kId]);
    VED_TRACE_DETAIL(trace, "processed [%d] %s entries for ID [%s]", entries.count, piece,
                     row[kId]);
    return entries;
}

// Fills the thirteen cells of one row; false when memory ran out.
bool buildRow(const ved::Trace &trace, const char *const *row, const Labels &labels,
              char **cells) {
    Entries hosts = splitList(trace, row, kHostName, "hostnames", "host");
    Entries ports = splitList(trace, row, kPort, "ports", "port");

    int c = 0;
    cells[c++] = ved::copyText(row[kId]);
    cells[c++] = ved::copyText(row[kServerName]);
    cells[c++] = ved::copyText(labels.type(row[kServerType]));
    cells[c++] = ved::copyText(row[kText]);
    cells[c++] = ved::copyText(row[kDefaultServer]);
    for (int i = 0; i < kMaxAddresses; ++i)
        cells[c++] = i < hosts.count && i < ports.count
                         ? makeAddress(hosts.items[i], ports.items[i])
                         : ved::copyText(labels.filler);

    for (int k = 0; k < kTableColumns; ++k)
        if (cells[k] == nullptr) return false;
    return true;
}

// Builds the cells of every row and has the host print the table. `cells`
// receives the cell array (null if it could not be had) for the caller to
// release.
int printTable(const ved::Trace &trace, char **headers, bool headersComplete, int rowCount,
               char **values, char **&cells) {
    // The host counts cells in an int.
    if (rowCount > INT_MAX / kTableColumns) {
        VED_TRACE_ERROR(trace, "[%d] rows are more than one table can hold", rowCount);
        return kOutputFailed;
    }
    const int cellCount = rowCount * kTableColumns;
    cells = static_cast<char **>(std::calloc(static_cast<std::size_t>(cellCount), sizeof(char *)));
    if (cells != nullptr)
        VED_TRACE_DETAIL(trace, "allocated [%d] elements for outputValues", cellCount);
    const Labels labels = fetchLabels();

    bool complete = headersComplete && cells != nullptr;
    for (std::size_t r = 0; complete && r < static_cast<std::size_t>(rowCount); ++r)
        complete = buildRow(trace, values + r * kValueColumns, labels, cells + r * kTableColumns);
    if (!complete) return kOutputFailed;  // out of memory: no table rather than a partial one

    int rc = vOutputResourceData(&headers, kMessageFile, rowCount, kTableColumns, &cells, VED_OUTPUT_ROWS);
    if (rc == VED_OUTPUT_OK) return kPrinted;
    VED_TRACE_ERROR(trace, "vOutputResourceData failed, retCode = [%d]", rc);
    return kOutputFailed;
}

// The arrays of one table, released when displayInfo returns and also when
// a host service it calls throws on the way (the command catches that).
class TableArrays {
public:
    TableArrays() = default;
    TableArrays(const TableArrays &) = delete;
    TableArrays &operator=(const TableArrays &) = delete;
    ~TableArrays() { release(); }

    char **headers = nullptr;
    char **values = nullptr;  // ours only once the parse succeeds: row count * 7 strings
    char **cells = nullptr;
    int rowCount = 0;
    bool parsed = false;

    void release() {
        if (released_) return;
        released_ = true;
        deleteValuesArray(headers, kTableColumns);
        // After a successful parse the array is ours, even without rows (an
        // empty one is released too); after a failed one the pointer may hold
        // anything the host left there, so it is never touched. (An array
        // longer than an int can count is released as far as it reaches.)
        if (parsed && values != nullptr)
            deleteValuesArray(values, rowCount <= 0                          ? 0
                                      : rowCount > INT_MAX / kValueColumns ? INT_MAX
                                                                           : rowCount * kValueColumns);
        if (cells != nullptr) deleteValuesArray(cells, rowCount * kTableColumns);
    }

private:
    bool released_ = false;
};

}  // namespace

extern "C" {

int displayInfo(char **messageBuffer, const char *response) {
    VED_TRACE_DESCRIPTOR(descriptor, "displayInfo", ved::kTraceAttributes);
    ved::Trace trace(descriptor, __LINE__);
    VED_TRACE_DETAIL(trace, "SOAP response = [%s]", response);

    TableArrays arrays;
    const bool headersComplete = buildHeaders(arrays.headers);

    int result = kNoRows;
    int rc = parseSoapResponseIntoArray(response, &arrays.rowCount, kValueColumns, &arrays.values);
    arrays.parsed = rc == VED_PARSE_OK;
    if (rc != VED_PARSE_OK)
        VED_TRACE_ERROR(trace, "parseSoapResponseIntoArray failed, retCode = [%d]", rc);
    else if (arrays.rowCount <= 0)
        VED_TRACE_ERROR(trace, "parseSoapResponseIntoArray returned 0 rows");
    else
        result = printTable(trace, arrays.headers, headersComplete, arrays.rowCount, arrays.values,
                            arrays.cells);
    if (result == kNoRows) ved::setMessage(messageBuffer, "002E");

    VED_TRACE_ERROR(trace, "freeing memory");
    arrays.release();
    return trace.exit(__LINE__, result);
}

}  // extern "C"
