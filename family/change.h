// Sending a change statement and telling the user what came of it: the
// outcome messages that createeventdest, editeventdest and deleteeventdest
// share.
#pragma once

#include <optional>
#include <string>

#include "family/common.h"

namespace family {

struct ChangeOutcome {
    int result = kOk;                   // kOk when the server made the change
    std::optional<ChangeRow> row;       // set when it did
    int status = VED_REQUEST_OK;               // issueSoapRequest's status when it did not
};

// Sends `statement`. A refusal becomes its message and result: Exists 021E
// with `id` and kExists, NotFound 022E with `id` and kNotFound, the others
// as refused() says. A Conflict is left to the caller (result kConflict,
// status VED_REQUEST_CONFLICT, no message).
ChangeOutcome sendChange(void *session, void *requestContext, const std::string &statement,
                         const std::string &id, char **messageBuffer, const ved::Trace &trace);

// Tells which destination lost the default flag to `id`, if one did.
void reportDefault(const std::string &id, const ChangeRow &row);

// Hands the host the report of a change, for scripts (the host writes it in
// csv and json only): a row per destination changed with `change` (create,
// edit or delete, as the audit names them), and one per destination whose
// default flag was cleared (clear-default). kOk, or kOutputFailed when it
// could not be written.
int reportChanges(const ChangeRow &row, const char *change);

}  // namespace family
