// listeventdest: every event destination, one row each (server ID, name,
// type, default flag, number of addresses), in ID order.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "family/common.h"
#include "family/registration.h"
#include "host/vieweventdest.h"
#include "module/common/trace.h"

// Reads all event destinations with one fixed query and shows them as a table. run() refuses any
// option, checks the authorization, sends the query and handles a refused, malformed or empty
// answer itself, so showRows() gets at least one row. showRows() copies most cells as they came,
// but turns the type letter into a label and the host list into a count.
VED_TRACE_UNIT();

FAMILY_COMMAND_MODULE(listeventdest)

namespace {

// The order of the columns is fixed by showRows, which picks them by position: row[2] must be the
// type and row[4] the hosts.
constexpr const char *kQuery =
    "SELECT ID, SRVRNAME, SRVRTYPE, DFLTSRVR, HOSTNAME FROM TQCAT.EVNTSERVER";
constexpr int kAnswerColumns = 5;
constexpr int kColumns = 5;

// The type's label, as the view shows it; the filler for anything but one
// known letter.
std::string typeLabel(std::string_view letter) {
    // Anything but a single character gets -1, as an unknown letter does, and the test below keeps
    // that from being used as an array index.
    const int i = letter.size() == 1 ? ved::serverTypeIndex(letter[0]) : -1;
    return family::messageText(i < 0 ? ved::kFillerKey : ved::kServerTypes[static_cast<std::size_t>(i)].labelKey);
}

// Counts the entries of a comma-separated list as its commas plus one: "a,b,c" has two commas and
// gives "3". The empty list needs its own answer, since the sum would give 1.
std::string addressCount(const char *hosts) {
    if (*hosts == '\0') return "0";
    int n = 1;
    for (const char *c = hosts; *c != '\0'; ++c) n += *c == ',';
    return std::to_string(n);
}

// The answer's rows as the table's cells.
int showRows(const family::ResponseRows &rows) {
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(rows.count()) * kColumns);
    for (int r = 0; r < rows.count(); ++r) {
        char **row = rows.row(r);
        texts.emplace_back(row[0]);
        texts.emplace_back(row[1]);
        texts.emplace_back(typeLabel(row[2]));
        texts.emplace_back(row[3]);
        texts.emplace_back(addressCount(row[4]));
    }
    std::vector<char *> cells;
    // The cells point into the strings of texts, so they are collected only after the last string
    // is added; a later growth of texts could leave them dangling.
    cells.reserve(texts.size());
    for (std::string &t : texts) cells.push_back(t.data());
    std::array<const char *, kColumns> headers = {"001U", "002U", "003U", "017U", "018U"};
    // The host only reads the arrays.
    char **headerKeys = const_cast<char **>(headers.data());
    char **cellArray = cells.data();
    return vOutputResourceData(&headerKeys, family::kMessageFile, rows.count(), kColumns, &cellArray, VED_OUTPUT_ROWS) == VED_OUTPUT_OK
               ? family::kOk
               : family::kOutputFailed;
}

int run(int argc, char **argv, char **messageBuffer, void *requestContext, void *session,
        const ved::Trace &trace) {
    family::CommandLine line(argc, argv);
    if (const char *unknown = line.unknownOption({})) {
        family::setMessage(messageBuffer, "030E", unknown);
        return family::kBadRequest;
    }
    if (!getUserAuthorization()) {
        family::setMessage(messageBuffer, "001E");
        return family::kNotAuthorized;
    }
    family::Response answer = family::send(session, requestContext, kQuery);
    if (answer.status != VED_REQUEST_OK) {
        VED_TRACE_ERROR(trace, "STATUS CODE RETURNED = %d", answer.status);
        return family::refused(answer.status, false, messageBuffer);
    }
    const family::ResponseRows rows(answer.response, kAnswerColumns);
    if (!rows.ok()) {
        family::setMessage(messageBuffer, "099E");
        return family::kRequestFailed;
    }
    VED_TRACE_DETAIL(trace, "%d event destinations", rows.count());
    if (rows.count() == 0) {
        family::setMessage(messageBuffer, "046I");
        return family::kOk;
    }
    return showRows(rows);
}

}  // namespace
