// What each request asks, read from its statement, for the request's log line.
#include "monserver/server.h"

#include <type_traits>

namespace monserver {
namespace {

void addId(RequestSummary &out, std::int64_t id) {
    if (out.ids.size() < RequestSummary::kMaxIds) out.ids.push_back(id);
    ++out.idCount;
}

// The IDs of a condition that names destinations by ID alone: "ID = n" or
// an OR of those. Any other condition names none.
void addIds(RequestSummary &out, const std::optional<sql::Condition> &where) {
    if (!where) return;
    if (where->kind == sql::Condition::Equals) {
        if (const auto *id = std::get_if<std::int64_t>(&where->literal.value);
            id && where->column == sql::kIdColumn)
            addId(out, *id);
        return;
    }
    if (where->kind != sql::Condition::Or || !where->operands.empty()) return;
    for (const std::int64_t id : where->ids) addId(out, id);
}

std::string_view addStatement(RequestSummary &out, const sql::Statement &statement) {
    return std::visit(
        [&](const auto &s) -> std::string_view {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, sql::Select>) {
                addIds(out, s.where);
                return "query";
            } else if constexpr (std::is_same_v<T, sql::Insert>) {
                addId(out, s.id);
                return "create";
            } else if constexpr (std::is_same_v<T, sql::Update>) {
                addId(out, s.id);
                return "edit";
            } else {
                for (const int id : s.ids) addId(out, id);
                return "delete";
            }
        },
        statement);
}

}  // namespace

RequestSummary Server::Request::summary() const {
    RequestSummary out;
    if (request_.op == soap::Request::CheckAccess) {
        out.operation = "access";
        out.right = request_.argument;
        return out;
    }
    if (!parsed_) return out;
    const Parsed &p = *parsed_;
    if (p.statement) {
        out.operation = addStatement(out, *p.statement);
    } else if (p.plan) {
        out.operation = "apply";
        for (const sql::Statement &change : p.plan->changes) addStatement(out, change);
    } else if (p.probe) {
        out.operation = "test";
        addIds(out, p.probe->select.where);
    } else if (p.history) {
        out.operation = "history";
        out.change = p.history->change;
        if (out.change == 0) addId(out, p.history->id);
    } else if (p.revert) {
        out.operation = "revert";
        out.change = p.revert->change;
    }
    return out;
}

}  // namespace monserver
