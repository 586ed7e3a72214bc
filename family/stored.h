// Reading destinations from the server as they are stored, for the commands
// that compare or copy whole records (exporteventdest, applyeventdest,
// reverteventdest).
#pragma once

#include <optional>
#include <vector>

#include "family/destfile.h"

namespace family {

// Every destination, or those of `ids` when given, in ID order. Nothing
// when the server could not be asked or its answer read; `status` is then
// issueSoapRequest's status (0 when the answer was unreadable).
std::optional<std::vector<StoredDestination>> readStored(void *session, void *requestContext,
                                                         const std::vector<int> *ids, int &status);

// The statement's conditions that hold only while `d` is still as stored:
// " AND SRVRNAME = '...' AND ..." over every column but the ID.
std::string sameAs(const StoredDestination &d);

}  // namespace family
