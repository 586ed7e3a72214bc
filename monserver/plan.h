// A plan: several changes sent as one request, their statements each ended
// by ';', which the editor applies in one transaction (every change or
// none). applyeventdest sends them.
//
//   change ';' change ';' ... [change [;]]
//
// Each change is an INSERT, UPDATE or DELETE as monserver/sql/statement.h
// reads it, and each names its own IDs: an ID is changed once in a plan.
#pragma once

#include "monserver/sql/statement.h"

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace monserver {

struct Plan {
    std::vector<sql::Statement> changes;
};

// Nothing when `text` holds at most one statement, which is then read as a
// statement of its own; else the plan, or why it is refused (offsets in
// the whole text).
std::optional<std::variant<Plan, sql::Error>> readPlan(std::string_view text);

}  // namespace monserver
