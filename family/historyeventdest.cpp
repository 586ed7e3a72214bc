// historyeventdest -i ID [--since TIME]: each change of one destination, from
// the server's audit trail, oldest first: a row per field that changed, with
// the change's number (what reverteventdest takes), time, user and kind.
#include <string>
#include <string_view>
#include <vector>

#include "family/common.h"
#include "family/registration.h"
#include "family/stored.h"
#include "host/vieweventdest.h"
#include "module/common/ascii.h"
#include "module/common/trace.h"

// Checks the command line, asks the server for the change history of one destination and turns
// each answer row into table rows. The options are checked before the authorization, the ID after
// it, and the request is sent only when all of that passes. An answer row carries a before and an
// after record; family::differences compares them, and the resulting flat list of cells goes to
// family::outputTable.
VED_TRACE_UNIT();

FAMILY_COMMAND_MODULE(historyeventdest)

namespace {

constexpr std::array<const char *, 1> kSinceOption = {"--since"};

int run(int argc, char **argv, char **messageBuffer, void *requestContext, void *session,
        const ved::Trace &trace) {
    family::CommandLine line(argc, argv);
    std::string since;
    for (int i = 2; i < argc; ++i) {
        if (ved::equalsIgnoringCase(argv[i], kSinceOption[0])) {
            if (i + 1 >= argc) {
                family::setMessage(messageBuffer, "067E", "(nothing)");
                return family::kBadRequest;
            }
            // Taking the value here moves i past it, so a value that begins with '-' is not
            // mistaken for an option.
            since = argv[++i];
            continue;
        }
        // Arguments without a leading '-' are passed over here; the ID is read by readSingleId
        // below.
        if (argv[i][0] != '-') continue;
        bool known = false;
        for (const char *name : family::kIdOptions) known = known || ved::equalsIgnoringCase(argv[i], name);
        if (!known) {
            family::setMessage(messageBuffer, "030E", argv[i]);
            return family::kBadRequest;
        }
    }
    if (int r = family::refuseRepeatedOptions(line, messageBuffer); r != 0) return r;
    if (line.count(kSinceOption) > 1) {
        family::setMessage(messageBuffer, "034E", "--since");
        return family::kBadRequest;
    }
    if (!getUserAuthorization()) {
        family::setMessage(messageBuffer, "001E");
        return family::kNotAuthorized;
    }
    int id = 0;
    if (int r = family::readSingleId(line, id, messageBuffer); r != 0) return r;

    std::string request = "HISTORY TQCAT.EVNTSERVER WHERE ID = " + std::to_string(id);
    // The ID goes in as a number and needs no quoting; the time is the user's own text, so it goes
    // through sqlText.
    if (!since.empty()) request += " SINCE " + family::sqlText(since);
    const family::Response answer = family::send(session, requestContext, request);
    if (answer.status != VED_REQUEST_OK) {
        VED_TRACE_ERROR(trace, "STATUS CODE RETURNED = %d", answer.status);
        // The server reads the time as it reads the audit's, and refuses
        // one it cannot read as a value.
        if (!since.empty() && answer.status == VED_REQUEST_INVALID_VALUE) {
            family::setMessage(messageBuffer, "067E", since);
            return family::kBadRequest;
        }
        return family::refused(answer.status, false, messageBuffer);
    }
    const family::ResponseRows rows(answer.response, 6);
    if (!rows.ok()) {
        family::setMessage(messageBuffer, "099E");
        return family::kRequestFailed;
    }
    std::vector<std::string> texts;
    for (int r = 0; r < rows.count(); ++r) {
        char **row = rows.row(r);
        // auditRecord may yield nothing for a side; a default StoredDestination then takes its
        // place in the comparison.
        const auto before = family::auditRecord(row[4], id), after = family::auditRecord(row[5], id);
        const std::vector<family::FieldChange> fields =
            family::differences(before.value_or(family::StoredDestination{}), after.value_or(family::StoredDestination{}));
        for (const family::FieldChange &f : fields)
            texts.insert(texts.end(), {row[0], row[1], row[2], row[3], f.field, f.before, f.after});
        // A change in which no field differs still gets one row, its last three cells empty, so
        // its number stays in the table. Both paths add seven cells per row, one for each heading
        // below: a change of two fields adds 14.
        if (fields.empty()) texts.insert(texts.end(), {row[0], row[1], row[2], row[3], "", "", ""});
    }
    VED_TRACE_DETAIL(trace, "%d changes of %d", rows.count(), id);
    if (rows.count() == 0) {
        family::setMessage(messageBuffer, "066I", std::to_string(id));
        return family::kOk;
    }
    return family::outputTable({"026U", "027U", "028U", "029U", "020U", "021U", "022U"}, texts, VED_OUTPUT_ROWS);
}

}  // namespace
