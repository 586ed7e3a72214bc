// Reading destinations from the server as they are stored, for the commands
// that compare or copy whole records (exporteventdest, applyeventdest,
// reverteventdest).
#pragma once

#include <optional>
#include <string>
#include <string_view>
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

// A field that differs between two records, named as in the destinations
// file (name, type, description, default, address1 ... address8; an address
// as host:port, [host]:port for IPv6).
struct FieldChange {
    std::string field, before, after;
};
std::vector<FieldChange> differences(const StoredDestination &a, const StoredDestination &b);

// A record as the audit trail holds it (JSON of the columns), nothing for "-".
std::optional<StoredDestination> auditRecord(std::string_view json, int id);

}  // namespace family
