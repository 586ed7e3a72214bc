/*
 * Checks a command's options, asks the host for data or changes, and turns the outcome into result
 * codes and message references. A check that fails has already set its message, so the caller can
 * return its result as it is. Arrays the host allocates are held by OptionValues and ResponseRows,
 * whose destructors give them back. A change's answer goes from send through readChangeRow, which
 * copies what it needs before those rows are released.
 */
#include "family/common.h"

#include <charconv>
#include <cstdlib>

#include "host/vieweventdest.h"
#include "module/common/ascii.h"
#include "module/common/msgref.h"

namespace family {

int CommandLine::count(std::initializer_list<const char *> names) const {
    int n = 0;
    for (int i = 2; i < argc_; ++i)
        for (const char *name : names)
            if (ved::equalsIgnoringCase(argv_[i], name)) ++n;
    return n;
}

const char *CommandLine::unknownOption(std::initializer_list<Options> known) const {
    for (int i = 2; i < argc_; ++i) {
        // A word without a leading '-' passes as a value. One that has it must be a known option,
        // so an ID written as -5 is reported here as an unknown option.
        if (argv_[i][0] != '-') continue;
        bool found = false;
        for (Options options : known)
            for (const char *name : options) found = found || ved::equalsIgnoringCase(argv_[i], name);
        if (!found) return argv_[i];
    }
    return nullptr;
}

// The host's routine fills values_ and count_ through their addresses, and the destructor hands
// the same pair back.
void OptionValues::collect(const CommandLine &line, const char *const *names, int count) {
    // The routine only reads the names; its signature predates const tables.
    getCmdLineArgsArray(line.argc(), line.argv(), const_cast<const char **>(names), count, &values_,
                        &count_);
}

OptionValues::~OptionValues() { freeCmdLineArgsArray(&values_, count_); }

int refuseRepeatedOptions(const CommandLine &line, char **messageBuffer) {
    // All spellings add up, so "-p x --property y" counts as 2 and is refused.
    if (line.count(kIdOptions) > 1) {
        setMessage(messageBuffer, "034E", "-i");
        return kBadRequest;
    }
    if (line.count(kPropertyOptions) > 1) {
        setMessage(messageBuffer, "034E", "-p");
        return kBadRequest;
    }
    return kOk;
}

int checkChangeCommand(const CommandLine &line, std::initializer_list<Options> known,
                       char **messageBuffer) {
    // Authorization comes first, so a user without it gets 020E whatever the options are.
    if (!getUserAuthorization()) {
        setMessage(messageBuffer, "020E");
        return kNotAuthorized;
    }
    if (const char *unknown = line.unknownOption(known)) {
        setMessage(messageBuffer, "030E", unknown);
        return kBadRequest;
    }
    return refuseRepeatedOptions(line, messageBuffer);
}

int readSingleId(const CommandLine &line, int &id, char **messageBuffer) {
    // Owns the array until the function returns, which keeps ids[0] valid for the 003E message. No
    // ID and two IDs both end in 029E.
    OptionValues ids(line, kIdOptions);
    if (ids.count() != 1) {
        setMessage(messageBuffer, "029E");
        return kBadRequest;
    }
    const std::optional<int> value = serverId(ids[0]);
    if (!value) {
        setMessage(messageBuffer, "003E", ids[0]);
        return kBadRequest;
    }
    id = *value;
    return kOk;
}

int readExistingIds(void *session, ExistingIds &out, bool changing, char **messageBuffer) {
    int status = VED_REQUEST_OK;
    out = existingIds(session, status);
    if (out.ok) return kOk;
    return refused(status, changing, messageBuffer);
}

// The default case also takes the exists, not-found and conflict statuses, so a caller with its
// own answer for those must test them first, as sendChange does.
int refused(int status, bool changing, char **messageBuffer) {
    switch (status) {
    case VED_REQUEST_NOT_AUTHORIZED:
        setMessage(messageBuffer, changing ? "020E" : "001E");
        return kNotAuthorized;
    case VED_REQUEST_INVALID_VALUE:
        setMessage(messageBuffer, "073E");
        return kInvalidValue;
    case VED_REQUEST_BUSY:
        setMessage(messageBuffer, "074E");
        return kBusy;
    default:
        setMessage(messageBuffer, "099E");
        return kRequestFailed;
    }
}

std::optional<int> serverId(std::string_view text) {
    // The length limit is what keeps the value at 999 or below.
    if (text.empty() || text.size() > 3) return std::nullopt;
    int value = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Comparing end refuses trailing characters such as "12a", and the sign test refuses "-5".
    // "007" passes and gives 7.
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

bool ExistingIds::contains(int id) const {
    // Compares spellings, not numbers: 7 matches "7" but would not match "007".
    const std::string text = std::to_string(id);
    for (const std::string &existing : ids)
        if (existing == text) return true;
    return false;
}

ExistingIds existingIds(void *session, int &status) {
    ExistingIds out;
    status = GetEventID(&out.ids, session);
    out.ok = status == VED_REQUEST_OK;
    return out;
}

// For example, it's becomes 'it''s' with the outer quotes included.
std::string sqlText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    out += '\'';
    return out;
}

Response send(void *session, void *requestContext, const std::string &request) {
    Response a;
    a.status = issueSoapRequest(session, request.c_str(), nullptr, &a.response, requestContext);
    return a;
}

ResponseRows::ResponseRows(const char *response, int columns) : columns_(columns) {
    ok_ = parseSoapResponseIntoArray(response, &rows_, columns, &values_) == VED_PARSE_OK;
}

// After a failed parse the array pointer holds whatever the host left there.
ResponseRows::~ResponseRows() {
    // The size passed is the number of cells, not rows: 2 rows of 3 columns give 6.
    if (ok_) deleteValuesArray(values_, rows_ * columns_);
}

std::optional<ChangeRow> readChangeRow(const char *response) {
    const ResponseRows rows(response, 3);
    if (!rows.ok() || rows.count() != 1) return std::nullopt;
    char **values = rows.row(0);
    ChangeRow answer;
    // This view points into the host's array, so rows must stay alive through the loop. Pieces
    // that serverId refuses are skipped: "3,,7" gives 3 and 7.
    std::string_view ids = values[1];
    while (!ids.empty()) {
        const std::size_t comma = ids.find(',');
        if (auto id = serverId(ids.substr(0, comma))) answer.ids.push_back(*id);
        ids = comma == std::string_view::npos ? std::string_view() : ids.substr(comma + 1);
    }
    answer.cleared = values[2];
    return answer;
}

int outputTable(std::initializer_list<const char *> headerKeys, std::vector<std::string> &texts, int kind) {
    std::vector<const char *> headers(headerKeys);
    // The cells point into texts, which must stay unchanged until the host call returns.
    std::vector<char *> cells;
    cells.reserve(texts.size());
    for (std::string &text : texts) cells.push_back(text.data());
    // The host only reads the arrays.
    char **headerArray = const_cast<char **>(headers.data());
    char **cellArray = cells.data();
    const int columns = static_cast<int>(headers.size());
    // Ten texts under five headers make 2 rows. headerKeys must not be empty, since its size is
    // the divisor.
    const int rows = static_cast<int>(texts.size()) / columns;
    return vOutputResourceData(&headerArray, kMessageFile, rows, columns, &cellArray, kind) == 0 ? kOk
                                                                                                : kOutputFailed;
}

std::string messageText(const char *key) {
    const char *text = displayMsg(key, nullptr, kMessageFile, 0, 0, 0);
    // Falls back to the key, because a std::string must not be built from a null pointer.
    return text != nullptr ? text : key;
}

std::string joinIds(const std::vector<int> &ids) {
    std::string out;
    for (int id : ids) {
        if (!out.empty()) out += ',';
        out += std::to_string(id);
    }
    return out;
}

void setMessage(char **messageBuffer, std::string_view key) { ved::setMessage(messageBuffer, key); }

void setMessage(char **messageBuffer, std::string_view key, std::string_view parameter, bool isList) {
    ved::setMessage(messageBuffer, key, parameter, isList ? ',' : '\0');
}

void clearMessage(char **messageBuffer) { ved::clearMessage(messageBuffer); }

}  // namespace family
