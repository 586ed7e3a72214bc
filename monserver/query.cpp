#include "monserver/query.h"

#include "monserver/sqlite.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <unordered_map>

namespace monserver {
namespace {

using sql::Condition;
using sql::kColumns;
using sql::kIdColumn;

// A set of row positions, 0 to size-1.
class RowSet {
public:
    explicit RowSet(std::size_t size) : words_((size + 63) / 64, 0) {}
    void set(std::size_t row) { words_[row / 64] |= std::uint64_t{1} << (row % 64); }
    bool test(std::size_t row) const { return words_[row / 64] >> (row % 64) & 1; }
    RowSet &operator|=(const RowSet &other) {
        for (std::size_t i = 0; i < words_.size(); ++i) words_[i] |= other.words_[i];
        return *this;
    }
    RowSet &operator&=(const RowSet &other) {
        for (std::size_t i = 0; i < words_.size(); ++i) words_[i] &= other.words_[i];
        return *this;
    }

private:
    std::vector<std::uint64_t> words_;
};

void appendJsonString(std::string &out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

std::string quotedName(std::size_t column) { return "\"" + std::string(kColumns[column]) + "\""; }

// Decides which rows satisfy a condition. Each comparison ("leaf") is
// numbered in the order a left-to-right walk meets it; the rows matching
// each leaf are found in one table scan (text columns) and one join (ID),
// then AND and OR combine row sets.
class Filter {
public:
    Filter(sqlite3 *db, const Condition &where) : db_(db), where_(where) {}

    // False with outcome.rc and outcome.error set when the database fails.
    bool run(QueryOutcome &outcome) {
        collect(where_);
        leafRows_.resize(leafCount_);
        if (!scanTextColumns(outcome) || !joinIds(outcome)) return false;
        std::size_t leaf = 0;
        matches_ = std::make_unique<RowSet>(evaluate(where_, leaf));
        return true;
    }

    bool accepts(std::int64_t id) const {
        auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
        return at != ids_.end() && *at == id && matches_->test(static_cast<std::size_t>(at - ids_.begin()));
    }

private:
    void collect(const Condition &node) {
        if (node.kind != Condition::Equals) {
            for (const auto &operand : node.operands) collect(operand);
            return;
        }
        const std::size_t leaf = leafCount_++;
        const auto *number = std::get_if<std::int64_t>(&node.literal.value);
        if (node.column == kIdColumn) {
            idJson_ += idLeaves_.empty() ? "[" : ",";
            if (number)
                idJson_ += std::to_string(*number);
            else
                appendJsonString(idJson_, std::get<std::string>(node.literal.value));
            idLeaves_.push_back(leaf);
        } else {
            // An integer compared with a text column stands for its decimal spelling.
            std::string text = number ? std::to_string(*number) : std::get<std::string>(node.literal.value);
            textLeaves_[node.column][std::move(text)].push_back(leaf);
        }
    }

    bool fail(QueryOutcome &outcome, int rc) {
        outcome.rc = rc;
        outcome.error = sqlite3_errmsg(db_);
        return false;
    }

    // Reads every row's ID, and the text columns that the condition compares.
    bool scanTextColumns(QueryOutcome &outcome) {
        std::vector<std::size_t> columns;
        std::string text = "SELECT \"ID\"";
        for (std::size_t c = 0; c < kColumns.size(); ++c)
            if (!textLeaves_[c].empty()) {
                columns.push_back(c);
                text += ", " + quotedName(c);
            }
        text += " FROM \"EVNTSERVER\" ORDER BY \"ID\"";
        auto stmt = db::prepare(db_, text, outcome.error);
        if (!stmt) return fail(outcome, sqlite3_errcode(db_));
        int rc;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            const auto row = static_cast<std::uint32_t>(ids_.size());
            ids_.push_back(sqlite3_column_int64(stmt.get(), 0));
            for (std::size_t i = 0; i < columns.size(); ++i) {
                const int field = static_cast<int>(i + 1);
                if (sqlite3_column_type(stmt.get(), field) == SQLITE_NULL) continue;
                const auto &lookup = textLeaves_[columns[i]];
                auto found = lookup.find(std::string(db::columnText(stmt.get(), field)));
                if (found == lookup.end()) continue;
                for (std::size_t leaf : found->second) leafRows_[leaf].push_back(row);
            }
        }
        return rc == SQLITE_DONE || fail(outcome, rc);
    }

    // Looks every ID value up by key, so that the database converts text
    // values as it does when it compares them with an integer column.
    bool joinIds(QueryOutcome &outcome) {
        if (idLeaves_.empty()) return true;
        idJson_ += "]";
        auto stmt = db::prepare(db_,
                                "SELECT j.key, e.\"ID\" FROM json_each(?1) AS j "
                                "CROSS JOIN \"EVNTSERVER\" AS e ON e.\"ID\" = j.value",
                                outcome.error);
        if (!stmt) return fail(outcome, sqlite3_errcode(db_));
        db::bindText(stmt.get(), 1, idJson_);
        int rc;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            const auto key = static_cast<std::size_t>(sqlite3_column_int64(stmt.get(), 0));
            auto at = std::lower_bound(ids_.begin(), ids_.end(), sqlite3_column_int64(stmt.get(), 1));
            if (key < idLeaves_.size() && at != ids_.end())
                leafRows_[idLeaves_[key]].push_back(static_cast<std::uint32_t>(at - ids_.begin()));
        }
        return rc == SQLITE_DONE || fail(outcome, rc);
    }

    RowSet evaluate(const Condition &node, std::size_t &leaf) {
        RowSet result(ids_.size());
        if (node.kind == Condition::Equals) {
            for (auto row : leafRows_[leaf++]) result.set(row);
            return result;
        }
        bool first = true;
        for (const auto &operand : node.operands) {
            if (node.kind == Condition::Or && operand.kind == Condition::Equals) {
                for (auto row : leafRows_[leaf++]) result.set(row);
            } else if (node.kind == Condition::Or) {
                result |= evaluate(operand, leaf);
            } else if (first) {
                result = evaluate(operand, leaf);
            } else {
                result &= evaluate(operand, leaf);
            }
            first = false;
        }
        return result;
    }

    sqlite3 *db_;
    const Condition &where_;
    std::size_t leafCount_ = 0;
    std::string idJson_;
    std::vector<std::size_t> idLeaves_;  // leaf of each element of idJson_
    std::array<std::unordered_map<std::string, std::vector<std::size_t>>, kColumns.size()> textLeaves_;
    std::vector<std::int64_t> ids_;                   // ID of each row position, ascending
    std::vector<std::vector<std::uint32_t>> leafRows_;  // row positions matching each leaf
    std::unique_ptr<RowSet> matches_;
};

}  // namespace

QueryOutcome runSelect(sqlite3 *db, const sql::Select &select, std::size_t maxBytes) {
    QueryOutcome outcome;
    std::unique_ptr<Filter> filter;
    if (select.where) {
        filter = std::make_unique<Filter>(db, *select.where);
        if (!filter->run(outcome)) return outcome;
    }

    std::string text = "SELECT \"ID\"";
    for (auto column : select.columns) {
        outcome.columns.emplace_back(kColumns[column]);
        text += ", " + quotedName(column);
    }
    text += " FROM \"EVNTSERVER\" ORDER BY \"ID\"";
    auto stmt = db::prepare(db, text, outcome.error);
    if (!stmt) {
        outcome.rc = sqlite3_errcode(db);
        return outcome;
    }
    std::size_t size = 0;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        if (filter && !filter->accepts(sqlite3_column_int64(stmt.get(), 0))) continue;
        for (std::size_t c = 0; c < select.columns.size(); ++c) {
            outcome.values.emplace_back(db::columnText(stmt.get(), static_cast<int>(c + 1)));
            size += outcome.values.back().size() + 2 * outcome.columns[c].size() + 5;
        }
        if (size > maxBytes) {
            outcome.tooLarge = true;
            outcome.values.clear();
            return outcome;
        }
    }
    if (rc != SQLITE_DONE) {
        outcome.rc = rc;
        outcome.error = sqlite3_errmsg(db);
        outcome.values.clear();
    }
    return outcome;
}

}  // namespace monserver
