// The view command from its argument vector. The first input line sets up
// the host: leading '?' denies authorization, '!' fails GetEventID, '~'
// fails the request, '^' fails the table output; the rest of the line is
// the comma-separated list of existing IDs. Every further line is one of
// the command's own arguments (after the tool and the command).
//
// Checked against a model of the command: the result code, the message
// reference (key prefix kept, list shortened at an ID boundary, never past
// the message buffer, empty on success), the query text sent, the table
// handed to the host, the flags, and that nothing leaks.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/input.h"
#include "host/vieweventdest.h"

namespace {

// model() fills one of these and LLVMFuzzerTestOneInput compares it with what the command really
// did. Left at its defaults, it stands for a result of 0 with no message and no request sent.
struct Expected {
    int result = 0;
    std::string key;        // empty: no message
    bool withParameter = false;
    std::string parameter;  // full, before any shortening
    bool list = false;
    bool sent = false;
    // Compared only when sent is true.
    std::string query;
};

// Outcome for a refusal before any request: sent stays false, so the run must show no SOAP call,
// and the message must be exactly the key followed by "@S".
Expected failure(int result, std::string key) {
    Expected e;
    e.result = result;
    e.key = std::move(key);
    return e;
}

// The list flag picks the separator given to checkReference: a comma for joined IDs, NUL for a
// single text that has no ID boundaries.
Expected failure(int result, std::string key, std::string parameter, bool list) {
    Expected e = failure(result, std::move(key));
    e.withParameter = true;
    e.parameter = std::move(parameter);
    e.list = list;
    return e;
}

// Folds only A to Z, byte by byte and independent of the locale, so "--SERVERID" matches
// "--serverId" while bytes above 127 must be equal.
bool sameIgnoringAsciiCase(const std::string &a, const char *b) {
    std::string lower = a;
    std::string other = b;
    if (lower.size() != other.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (fold(lower[i]) != fold(other[i])) return false;
    }
    return true;
}

std::vector<std::string> requested(const std::vector<std::string> &argv) {
    // The bound p + 1 < size leaves out an option in last place, since no value could follow it.
    // The first option that matches decides alone, even when it yields no values.
    for (std::size_t p = 2; p + 1 < argv.size(); ++p) {
        if (!sameIgnoringAsciiCase(argv[p], "-i") && !sameIgnoringAsciiCase(argv[p], "--id") &&
            !sameIgnoringAsciiCase(argv[p], "--serverId"))
            continue;
        std::vector<std::string> ids;
        // Empty arguments count as values, and testing for them first keeps the '-' test off an
        // empty string. From "-i 7 8 -x 9" the result is 7 and 8.
        for (std::size_t i = p + 1; i < argv.size() && (argv[i].empty() || argv[i][0] != '-'); ++i)
            ids.push_back(argv[i]);
        return ids;
    }
    return {};
}

std::string joined(const std::vector<std::string> &ids) {
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + ids[i];
    return out;
}

// The checks run in the order authorization, number range, GetEventID, requested IDs. The first
// that fails sets the result, so reordering them changes the expectation for inputs that fail
// several.
Expected model(const fakehost::Host &host, const std::vector<std::string> &argv) {
    Expected e;
    long long value = 0;
    if (argv.size() > 2) {
        // The last argument is read as a number whatever it is: "abc" gives 0 and passes, "12x"
        // gives 12, "1000" is refused with 003E.
        value = std::strtoll(argv.back().c_str(), nullptr, 10);
        if (value > INT_MAX) value = INT_MAX;
        if (value < INT_MIN) value = INT_MIN;
    }
    if (!host.authorized) return failure(2, "001E");
    if (value < 0 || value > 999) return failure(6, "003E", argv.back(), false);
    if (host.getEventIdResult != 0) return failure(8, "099E");
    const std::vector<std::string> ids = requested(argv);
    if (ids.empty()) return failure(6, "005E");

    const std::set<std::string> existing(host.existingIds.begin(), host.existingIds.end());
    std::vector<std::string> found, missing;
    // Both lists keep request order and duplicates. With 1 and 2 existing, a request for 2, 9, 2
    // gives found 2, 2 and missing 9, and the query ends in "ID = 2 OR ID = 2)".
    for (const auto &id : ids) (existing.count(id) ? found : missing).push_back(id);
    if (found.empty()) return failure(6, "006E", joined(missing), true);

    e.sent = true;
    e.query = "SELECT ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR "
              "FROM TQCAT.EVNTSERVER WHERE (ID = ";
    for (std::size_t i = 0; i < found.size(); ++i) e.query += (i ? " OR ID = " : "") + found[i];
    e.query += ")";
    bool parsable = true;
    // The response separates its fields with tabs, so a tab inside any existing ID, requested or
    // not, gives that row an extra column.
    for (const auto &id : host.existingIds) parsable = parsable && id.find('\t') == std::string::npos;
    if (host.soapStatus != 0) {
        e.result = 8;
        e.key = "099E";
    } else if (!parsable || host.existingIds.empty()) {
        e.result = 6;
        e.key = "002E";
    } else {
        e.result = host.outputResult == 0 ? 0 : 1;
    }
    // Comes last because missing IDs override every outcome after sending: even a failed request
    // ends as 11 with 004I. The flag sent stays true.
    if (!missing.empty()) {
        e.result = 11;
        e.key = "004I";
        e.withParameter = e.list = true;
        e.parameter = joined(missing);
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fakehost::Host &host = fuzzinput::resetHost();
    std::vector<std::string> lines = fuzzinput::lines(data, size);
    if (!lines.empty()) {
        std::string setup = lines.front();
        lines.erase(lines.begin());
        std::size_t i = 0;
        // Markers may repeat and come in any order; the first other character starts the ID list.
        // "?~1,2" denies authorization, sets status 5 and leaves "1,2".
        for (; i < setup.size(); ++i) {
            if (setup[i] == '?') host.authorized = false;
            else if (setup[i] == '!') host.getEventIdResult = 1;
            else if (setup[i] == '~') host.soapStatus = 5;
            else if (setup[i] == '^') host.outputResult = 1;
            else break;
        }
        std::string ids = setup.substr(i);
        // Empty pieces are kept as IDs: "1,,2" gives three, and "1," gives "1" and an empty one.
        // An empty list gives none.
        for (std::size_t start = 0; !ids.empty() && start <= ids.size();) {
            std::size_t comma = ids.find(',', start);
            host.existingIds.push_back(ids.substr(start, comma == std::string::npos ? comma : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    // The answer holds one row for every existing ID.
    std::string &response = host.soapResponse.emplace();
    // Seven tab-separated fields per row, the ID first; only the ID varies.
    for (const auto &id : host.existingIds)
        response += id + "\tname\tT\tdescription\th1,h2\t80,81\tY\n";
    // Newlines separate rows, so the last one is dropped; pop_back on an empty string would be
    // undefined.
    if (!response.empty()) response.pop_back();

    std::vector<std::string> argv = {"moncli", "vieweventdest"};
    argv.insert(argv.end(), lines.begin(), lines.end());
    fuzzinput::CStrings args(argv);
    fuzzinput::MessageBuffer buffer;
    // Both start at 0, so the later check for 'Y' and 'N' proves that the command set them, on
    // refused runs too.
    char yes = 0, no = 0;
    char responseSlot = 0;

    int result = vieweventdest(args.count(), args.data(), buffer.slot(), &responseSlot, 0, nullptr,
                               &yes, &no, nullptr);

    const Expected e = model(host, argv);
    VED_FUZZ_CHECK(result == e.result);
    VED_FUZZ_CHECK(yes == 'Y' && no == 'N');
    VED_FUZZ_CHECK(args.unchanged(argv));
    const std::string_view text = buffer.text();
    if (e.key.empty()) {
        VED_FUZZ_CHECK(text.empty());
    } else if (!e.withParameter) {
        VED_FUZZ_CHECK(text == e.key + "@S");
    } else {
        fuzzinput::checkReference(text, e.key, e.parameter, e.list ? ',' : '\0');
    }
    VED_FUZZ_CHECK(host.soapCalls.size() == (e.sent ? 1u : 0u));
    if (e.sent) VED_FUZZ_CHECK(host.soapCalls.back().request == e.query);
    // Results 0 and 1 both require one table, as 1 means the host was given it but reported
    // failure. Result 11 may come with or without one, so the table is checked only if present.
    if (e.result == 0 || e.result == 1 || (e.result == 11 && !host.outputCalls.empty())) {
        VED_FUZZ_CHECK(host.outputCalls.size() == 1);
        VED_FUZZ_CHECK(host.outputCalls.back().columnCount == 13);
        // Counts all existing IDs, not just the requested ones, because the prepared response has
        // a row for each whatever the query asks.
        VED_FUZZ_CHECK(static_cast<std::size_t>(host.outputCalls.back().rowCount) == host.existingIds.size());
    }
    return 0;
}
