#include "monserver/history.h"

#include "monserver/sql/lexer.h"
#include "soap/fault.h"
#include "soap/soap.h"

#include <nlohmann/json.hpp>

#include <charconv>

namespace monserver {
namespace {

// The requests here are a few tokens long.
constexpr std::size_t kMaxTokens = 10;

// The tokens of a short request, up to its end, or the first kMaxTokens + 1
// of a longer one; nothing at a bad one, or when the first is not one of
// this file's words (most requests: they are read no further here).
std::optional<std::vector<sql::Token>> tokens(std::string_view text) {
    std::vector<sql::Token> out;
    sql::Lexer lexer(text);
    while (out.size() <= kMaxTokens) {
        sql::Token t;
        lexer.next(t);
        if (t.kind == sql::Token::Bad) return std::nullopt;
        if (t.kind == sql::Token::End) return out;
        if (out.empty() && !(t.kind == sql::Token::Word &&
                             (sql::sameWord(t.spelling, "HISTORY") || sql::sameWord(t.spelling, "REVERT"))))
            return std::nullopt;
        out.push_back(std::move(t));
    }
    return out;
}

bool isWord(const sql::Token &t, std::string_view word) {
    return t.kind == sql::Token::Word && sql::sameWord(t.spelling, word);
}
bool isSymbol(const sql::Token &t, std::string_view symbol) {
    return t.kind == sql::Token::Symbol && t.spelling == symbol;
}

std::optional<long> number(const sql::Token &t) {
    if (t.kind != sql::Token::Integer) return std::nullopt;
    long value = 0;
    const auto [end, ec] = std::from_chars(t.spelling.data(), t.spelling.data() + t.spelling.size(), value);
    if (ec != std::errc() || end != t.spelling.data() + t.spelling.size()) return std::nullopt;
    return value;
}

// A record of the audit trail (JSON of the columns after the ID), or
// nothing for "-".
std::optional<Record> record(std::string_view json) {
    if (json == "-") return std::nullopt;
    Record out;
    const auto parsed = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (!parsed.is_object()) return out;
    for (std::size_t c = 1; c < sql::kColumns.size(); ++c) {
        const auto it = parsed.find(std::string(sql::kColumns[c]));
        if (it == parsed.end() || it->is_null()) continue;
        out[c] = it->is_string() ? it->get<std::string>() : it->dump();
    }
    return out;
}

// An audit row's ID as a number: -1 for a change of a user ("-").
std::int64_t idOf(std::string_view text) {
    std::int64_t value = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() ? value : -1;
}

std::vector<sql::Assignment> assignments(const Record &r) {
    std::vector<sql::Assignment> out;
    for (std::size_t c = 1; c < sql::kColumns.size(); ++c) out.push_back({c, r[c]});
    return out;
}

}  // namespace

std::optional<HistoryText> readHistory(std::string_view text) {
    const auto t = tokens(text);
    if (!t || t->empty()) return std::nullopt;
    if (isWord(t->front(), "HISTORY")) {
        const sql::Error shape{std::string(soap::word::kUnsupportedSql),
                               "a history is HISTORY TQCAT.EVNTSERVER WHERE ID = n [SINCE 'time']", 0};
        const auto &w = *t;
        if (w.size() == 3 && isWord(w[1], "CHANGE")) {
            const auto n = number(w[2]);
            if (!n) return shape;
            HistoryRequest request;
            request.change = *n;
            return request;
        }
        if (w.size() != 8 && w.size() != 10) return shape;
        if (!isWord(w[1], "TQCAT") || !isSymbol(w[2], ".") || !isWord(w[3], "EVNTSERVER") || !isWord(w[4], "WHERE") ||
            !isWord(w[5], "ID") || !isSymbol(w[6], "="))
            return shape;
        const auto id = number(w[7]);
        if (!id || *id > 999) return sql::Error{std::string(soap::word::kInvalidValue), "a server ID is a number from 0 to 999", w[7].offset};
        HistoryRequest request{static_cast<int>(*id), {}};
        if (w.size() == 10) {
            if (!isWord(w[8], "SINCE") || w[9].kind != sql::Token::Text) return shape;
            request.since = w[9].text;
        }
        return request;
    }
    if (isWord(t->front(), "REVERT")) {
        const auto &w = *t;
        const auto n = w.size() == 3 && isWord(w[1], "CHANGE") ? number(w[2]) : std::nullopt;
        if (!n) return sql::Error{std::string(soap::word::kUnsupportedSql), "a revert is REVERT CHANGE n", 0};
        return RevertRequest{*n};
    }
    return std::nullopt;
}

Reply history(store::Connection &db, const HistoryRequest &request) {
    std::string from = "0000";
    if (!request.since.empty()) {
        const auto normal = db.normalTime(request.since);
        if (!normal)
            return Reply::refuse(soap::word::kInvalidValue,
                                 "SINCE: '" + request.since + "' is not a date or time (e.g. 2026-12-30T10:15:00Z)");
        from = *normal;
    }
    soap::TableWriter writer({"CHANGE", "TIME", "USER", "COMMAND", "BEFORE", "AFTER"});
    std::int64_t id = request.id, first = 0;
    // HISTORY CHANGE n: the destination of change n, from it on.
    if (request.change != 0) {
        bool found = false;
        db.auditChange(request.change, [&](const store::AuditRow &row) {
            found = true;
            id = idOf(row.id);
        });
        if (!found) return Reply::answer(writer.finish());
        first = request.change;
    }
    db.auditRowsOf(id, first, from, [&](const store::AuditRow &row) {
        const std::string_view values[] = {row.seq, row.time, row.user, row.command, row.before, row.after};
        writer.row(values);
    });
    return Reply::answer(writer.finish());
}

std::variant<sql::Statement, Reply> revertOf(store::Connection &db, long change, int &id) {
    const std::string seq = std::to_string(change);
    std::int64_t target = -1;
    std::string before, after;
    db.auditChange(change, [&](const store::AuditRow &row) {
        target = idOf(row.id);
        before = std::string(row.before);
        after = std::string(row.after);
    });
    if (target < 0)
        return Reply::refuse(soap::Fault(soap::word::kNotFound, "there is no change " + seq + " of a destination in the audit"));
    id = static_cast<int>(target);
    const auto was = record(before), left = record(after);
    if (!was && !left)
        return Reply::refuse(soap::Fault(soap::word::kNotFound, "change " + seq + " changed no destination"));
    if (!was) return sql::Statement(sql::Delete{{id}, assignments(*left)});
    if (!left) {
        sql::Insert insert;
        insert.id = id;
        insert.values = assignments(*was);
        return sql::Statement(std::move(insert));
    }
    sql::Update update;
    update.id = id;
    update.set = assignments(*was);
    update.expect = assignments(*left);
    return sql::Statement(std::move(update));
}

long laterChange(store::Connection &db, int id, long change) {
    return static_cast<long>(db.lastChangeAfter(id, change));
}

}  // namespace monserver
