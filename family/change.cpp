#include "family/change.h"

#include "host/vieweventdest.h"
#include "module/internal/trace.h"

namespace family {

ChangeOutcome sendChange(void *session, void *requestContext, const std::string &statement,
                         const std::string &id, char **messageBuffer, const ved::Trace &trace) {
    ChangeOutcome out;
    VED_TRACE_DETAIL(trace, "change=[%s]", statement.c_str());
    const Answer answer = send(session, requestContext, statement);
    if (answer.response != nullptr) VED_TRACE_DETAIL(trace, "SOAP RESPONSE=[%s]", answer.response);
    if (answer.status == 0) {
        out.answer = readChangeAnswer(answer.response);
        if (out.answer) return out;
        setMessage(messageBuffer, "099E");
        out.result = kRequestFailed;
        return out;
    }
    VED_TRACE_ERROR(trace, "STATUS CODE RETURNED = %d", answer.status);
    out.status = answer.status;
    if (answer.status == kSoapNotAuthorized) {
        setMessage(messageBuffer, "020E");
        out.result = kNotAuthorized;
    } else if (answer.status == kSoapExists || answer.status == kSoapNotFound) {
        setMessage(messageBuffer, answer.status == kSoapExists ? "021E" : "022E", id, true);
        out.result = kBadRequest;
    } else {
        if (answer.status != kSoapConflict) setMessage(messageBuffer, "099E");
        out.result = kRequestFailed;
    }
    return out;
}

void reportDefault(const std::string &id, const ChangeAnswer &answer) {
    if (!answer.cleared.empty())
        displayTwoParamMessage(id.c_str(), answer.cleared.c_str(), "041I", kMessageFile, true);
}

}  // namespace family
