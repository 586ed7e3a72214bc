/*
 * Sends one change statement to the server and turns the answer into a result code, a message and
 * report rows. sendChange runs first; the row it stores on success is the input of reportChanges
 * and reportDefault, which talk only to the host's output. No state is kept between calls.
 */
#include "family/change.h"

#include <array>
#include <string_view>
#include <vector>

#include "host/vieweventdest.h"
#include "module/common/trace.h"

namespace family {

ChangeOutcome sendChange(void *session, void *requestContext, const std::string &statement,
                         const std::string &id, char **messageBuffer, const ved::Trace &trace) {
    ChangeOutcome out;
    VED_TRACE_DETAIL(trace, "change=[%s]", statement.c_str());
    const Response answer = send(session, requestContext, statement);
    if (answer.response != nullptr) VED_TRACE_DETAIL(trace, "SOAP RESPONSE=[%s]", answer.response);
    // A good status alone is not success: the answer must also parse to a single row. Without one,
    // result is kRequestFailed while out.status still holds VED_REQUEST_OK, so callers have to
    // test result.
    if (answer.status == 0) {
        out.row = readChangeRow(answer.response);
        if (out.row) return out;
        setMessage(messageBuffer, "099E");
        out.result = kRequestFailed;
        return out;
    }
    VED_TRACE_ERROR(trace, "STATUS CODE RETURNED = %d", answer.status);
    out.status = answer.status;
    if (answer.status == VED_REQUEST_EXISTS) {
        setMessage(messageBuffer, "021E", id, true);
        out.result = kExists;
    } else if (answer.status == VED_REQUEST_NOT_FOUND) {
        setMessage(messageBuffer, "022E", id, true);
        out.result = kNotFound;
    } else if (answer.status == VED_REQUEST_CONFLICT) {
        out.result = kConflict;
    } else {
        out.result = refused(answer.status, true, messageBuffer);
    }
    return out;
}

int reportChanges(const ChangeRow &answer, const char *change) {
    std::vector<std::string> texts;
    for (int id : answer.ids) {
        texts.push_back(std::to_string(id));
        texts.emplace_back(change);
    }
    // Cuts the list as a view: "3,7" gives the cells 3, clear-default, 7, clear-default. After the
    // last comma find returns npos, the rest is taken whole and the view becomes empty, which ends
    // the loop.
    std::string_view cleared = answer.cleared;
    while (!cleared.empty()) {
        const std::size_t comma = cleared.find(',');
        texts.emplace_back(cleared.substr(0, comma));
        texts.emplace_back("clear-default");
        cleared = comma == std::string_view::npos ? std::string_view() : cleared.substr(comma + 1);
    }
    // Pointers are taken only once texts is complete, because a push_back could move the strings
    // and leave them dangling.
    std::vector<char *> cells;
    for (std::string &text : texts) cells.push_back(text.data());
    std::array<const char *, 2> headers = {"001U", "019U"};
    // The host only reads the arrays.
    char **headerKeys = const_cast<char **>(headers.data());
    char **cellArray = cells.data();
    const int rows = static_cast<int>(texts.size() / 2);
    return vOutputResourceData(&headerKeys, kMessageFile, rows, 2, &cellArray, VED_OUTPUT_CHANGES) == VED_OUTPUT_OK
               ? kOk
               : kOutputFailed;
}

void reportDefault(const std::string &id, const ChangeRow &answer) {
    if (!answer.cleared.empty())
        displayTwoParamMessage(id.c_str(), answer.cleared.c_str(), "041I", kMessageFile, true);
}

}  // namespace family
