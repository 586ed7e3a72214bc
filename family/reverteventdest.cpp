// reverteventdest --change N: restores what change N of the audit trail
// replaced, only while the destination is still what change N left; the
// server makes the change and audits it as "revert N".
#include <charconv>
#include <string>
#include <string_view>

#include "family/change.h"
#include "family/common.h"
#include "family/registration.h"
#include "host/vieweventdest.h"
#include "module/common/ascii.h"
#include "module/common/trace.h"

// Turns one positive change number into a REVERT CHANGE request and the server's answer into
// messages and a result code. Nothing is compared here: the status alone separates success, an
// unknown change and a conflict. On success the returned change row gives the destination's ID and
// feeds the reports; on a conflict a second request, HISTORY CHANGE, only adds a hint before the
// refusal.
VED_TRACE_UNIT();

FAMILY_COMMAND_MODULE(reverteventdest)

namespace {

int run(int argc, char **argv, char **messageBuffer, void *requestContext, void *session,
        const ved::Trace &trace) {
    if (!getUserAuthorization()) {
        family::setMessage(messageBuffer, "020E");
        return family::kNotAuthorized;
    }
    std::string change;
    int given = 0;
    for (int i = 2; i < argc; ++i) {
        if (ved::equalsIgnoringCase(argv[i], "--change")) {
            ++given;
            // The next argument is taken whatever it looks like, so "--change --change" counts
            // once and then fails as a number. A --change at the end leaves the text empty.
            change = i + 1 < argc ? argv[++i] : "";
            continue;
        }
        family::setMessage(messageBuffer, "030E", argv[i]);
        return family::kBadRequest;
    }
    if (given > 1) {
        family::setMessage(messageBuffer, "034E", "--change");
        return family::kBadRequest;
    }
    long number = 0;
    const auto [end, ec] = std::from_chars(change.data(), change.data() + change.size(), number);
    // The end must be the text's last byte, so "12x" is refused; a number too large for long fails
    // through ec, and 0 through the lower bound.
    if (given == 0 || change.empty() || ec != std::errc() || end != change.data() + change.size() || number < 1) {
        family::setMessage(messageBuffer, "071E", given == 0 || change.empty() ? "(nothing)" : change);
        return family::kBadRequest;
    }

    // Rebuilt from the parsed number, so "007" is sent and shown as 7.
    const std::string text = std::to_string(number);
    const family::Response answer = family::send(session, requestContext, "REVERT CHANGE " + text);
    if (answer.status == VED_REQUEST_OK) {
        const auto done = family::readChangeRow(answer.response);
        // ids.front() is read below, so a row without an ID has to stop here.
        if (!done || done->ids.empty()) {
            family::setMessage(messageBuffer, "099E");
            return family::kRequestFailed;
        }
        displayTwoParamMessage(text.c_str(), std::to_string(done->ids.front()).c_str(), "068I", family::kMessageFile,
                               true);
        family::reportDefault(std::to_string(done->ids.front()), *done);
        return family::reportChanges(*done, "revert");
    }
    VED_TRACE_ERROR(trace, "STATUS CODE RETURNED = %d", answer.status);
    switch (answer.status) {
    case VED_REQUEST_NOT_FOUND:
        family::setMessage(messageBuffer, "070E", text);
        return family::kNotFound;
    case VED_REQUEST_CONFLICT: {
        // The destination and the change that came after, from the audit.
        const family::Response later = family::send(session, requestContext, "HISTORY CHANGE " + text);
        // When this second request fails, only the hint is lost; the result stays kConflict.
        if (later.status == VED_REQUEST_OK && later.response != nullptr) {
            const family::ResponseRows rows(later.response, 6);
            if (rows.ok() && rows.count() > 1)
                displayTwoParamMessage(rows.row(rows.count() - 1)[0], text.c_str(), "072I", family::kMessageFile,
                                       true);
        }
        family::setMessage(messageBuffer, "069E", text);
        return family::kConflict;
    }
    default:
        return family::refused(answer.status, true, messageBuffer);
    }
}

}  // namespace
