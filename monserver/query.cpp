#include "monserver/query.h"

#include "monserver/sqlite.h"
#include "soap/soap.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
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

std::string quotedName(std::size_t column) {
    // Appended piece by piece: GCC 12 at -O3 misreads "literal" + std::string
    // as an overlapping copy (-Wrestrict).
    std::string name = "\"";
    name.append(kColumns[column]).append("\"");
    return name;
}

// Decides which rows satisfy a condition. Each comparison ("leaf") is
// numbered in the order a left-to-right walk meets it; the IDs of the rows
// matching each leaf come from one scan (text columns) and one join (ID).
// AND and OR have no negation, so a row that matches no leaf cannot satisfy
// the condition: only the rows that match some leaf are candidates, and AND
// and OR combine sets of those.
class Filter {
public:
    Filter(sqlite3 *db, const Condition &where) : db_(db), where_(where) {}

    // The IDs of the rows that satisfy the condition, ascending; false with
    // outcome.rc and outcome.error set when the database fails.
    bool run(QueryOutcome &outcome, std::vector<std::int64_t> &accepted) {
        collect(where_);
        leafIds_.resize(leafCount_);
        if (!scanTextColumns(outcome) || !joinIds(outcome)) return false;

        for (const auto &ids : leafIds_) candidates_.insert(candidates_.end(), ids.begin(), ids.end());
        std::sort(candidates_.begin(), candidates_.end());
        candidates_.erase(std::unique(candidates_.begin(), candidates_.end()), candidates_.end());
        std::size_t leaf = 0;
        const RowSet matches = evaluate(where_, leaf);
        for (std::size_t row = 0; row < candidates_.size(); ++row)
            if (matches.test(row)) accepted.push_back(candidates_[row]);
        return true;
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
            // The database never reads a text holding a NUL as a number, so
            // it equals no ID; in JSON it would be cut at the NUL instead.
            if (!number && std::get<std::string>(node.literal.value).find('\0') != std::string::npos)
                return;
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

    // Reads the text columns that the condition compares, with each row's ID.
    bool scanTextColumns(QueryOutcome &outcome) {
        std::vector<std::size_t> columns;
        std::string text = "SELECT \"ID\"";
        for (std::size_t c = 0; c < kColumns.size(); ++c)
            if (!textLeaves_[c].empty()) {
                columns.push_back(c);
                text += ", " + quotedName(c);
            }
        if (columns.empty()) return true;
        text += " FROM \"EVNTSERVER\"";
        auto stmt = db::prepare(db_, text, outcome.error);
        if (!stmt) return fail(outcome, sqlite3_errcode(db_));
        int rc;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            const std::int64_t id = sqlite3_column_int64(stmt.get(), 0);
            for (std::size_t i = 0; i < columns.size(); ++i) {
                const int field = static_cast<int>(i + 1);
                if (sqlite3_column_type(stmt.get(), field) == SQLITE_NULL) continue;
                const auto &lookup = textLeaves_[columns[i]];
                auto found = lookup.find(std::string(db::columnText(stmt.get(), field)));
                if (found == lookup.end()) continue;
                for (std::size_t leaf : found->second) leafIds_[leaf].push_back(id);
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
            if (key < idLeaves_.size()) leafIds_[idLeaves_[key]].push_back(sqlite3_column_int64(stmt.get(), 1));
        }
        return rc == SQLITE_DONE || fail(outcome, rc);
    }

    void mark(RowSet &set, std::size_t leaf) const {
        for (auto id : leafIds_[leaf])
            set.set(static_cast<std::size_t>(std::lower_bound(candidates_.begin(), candidates_.end(), id) -
                                             candidates_.begin()));
    }

    RowSet evaluate(const Condition &node, std::size_t &leaf) const {
        RowSet result(candidates_.size());
        if (node.kind == Condition::Equals) {
            mark(result, leaf++);
            return result;
        }
        bool first = true;
        for (const auto &operand : node.operands) {
            if (node.kind == Condition::Or && operand.kind == Condition::Equals) {
                mark(result, leaf++);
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
    std::vector<std::vector<std::int64_t>> leafIds_;  // IDs of the rows matching each leaf
    std::vector<std::int64_t> candidates_;          // IDs matching some leaf, ascending
};

// The IDs compared when a condition only ORs comparisons of ID with
// integers, as the view command's requests do; empty otherwise. Those rows,
// where they exist, are the answer, with no row read to decide it.
std::vector<std::int64_t> plainIds(const Condition &where) {
    std::vector<std::int64_t> ids;
    auto idOf = [](const Condition &leaf) -> const std::int64_t * {
        if (leaf.kind != Condition::Equals || leaf.column != kIdColumn) return nullptr;
        return std::get_if<std::int64_t>(&leaf.literal.value);
    };
    if (const std::int64_t *id = idOf(where)) {
        ids.push_back(*id);
        return ids;
    }
    if (where.kind != Condition::Or) return ids;
    ids.reserve(where.operands.size());
    for (const auto &operand : where.operands) {
        const std::int64_t *id = idOf(operand);
        if (id == nullptr) return {};
        ids.push_back(*id);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Ascending IDs as runs of consecutive values, each read by one range scan.
struct IdRun {
    std::int64_t first, last;
};
std::vector<IdRun> runsOf(const std::vector<std::int64_t> &ids) {
    std::vector<IdRun> runs;
    for (std::int64_t id : ids) {
        if (!runs.empty() && runs.back().last != INT64_MAX && runs.back().last + 1 == id)
            runs.back().last = id;
        else
            runs.push_back({id, id});
    }
    return runs;
}

// The text of the ID column as the database would give it. Its integer is
// spelled here rather than by the database, which would store a converted
// copy per row. (The text columns hold text: their affinity makes it so.)
std::string_view idText(sqlite3_stmt *stmt, int column, std::array<char, 24> &digits) {
    if (sqlite3_column_type(stmt, column) == SQLITE_INTEGER) {
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(),
                                       sqlite3_column_int64(stmt, column)).ptr;
        return {digits.data(), static_cast<std::size_t>(end - digits.data())};
    }
    return db::columnText(stmt, column);
}

}  // namespace

QueryOutcome runSelect(sqlite3 *db, const sql::Select &select, std::size_t maxBytes) {
    QueryOutcome outcome;
    std::vector<std::string> columns;
    for (auto column : select.columns) columns.emplace_back(kColumns[column]);
    std::vector<IdRun> runs;
    std::size_t expectedRows = 0;
    if (select.where) {
        std::vector<std::int64_t> accepted = plainIds(*select.where);
        if (accepted.empty() && !Filter(db, *select.where).run(outcome, accepted)) return outcome;
        if (accepted.empty()) {
            outcome.envelope = soap::TableWriter(columns).finish();
            return outcome;
        }
        runs = runsOf(accepted);
        expectedRows = accepted.size();
    }

    std::string text = "SELECT ";
    for (std::size_t i = 0; i < select.columns.size(); ++i)
        text += (i ? ", " : "") + quotedName(select.columns[i]);
    text += " FROM \"EVNTSERVER\"";
    if (select.where) text += " WHERE \"ID\" BETWEEN ?1 AND ?2";
    text += " ORDER BY \"ID\"";
    auto stmt = db::prepare(db, text, outcome.error);
    if (!stmt) {
        outcome.rc = sqlite3_errcode(db);
        return outcome;
    }

    soap::TableWriter writer(columns);
    std::vector<std::string_view> row(columns.size());
    std::vector<std::array<char, 24>> digits(columns.size());
    std::size_t rows = 0;
    // All rows, or those of each run of IDs in turn.
    const std::size_t scans = select.where ? runs.size() : 1;
    for (std::size_t scan = 0; scan < scans; ++scan) {
        if (select.where) {
            sqlite3_reset(stmt.get());
            sqlite3_bind_int64(stmt.get(), 1, runs[scan].first);
            sqlite3_bind_int64(stmt.get(), 2, runs[scan].last);
        }
        int rc;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            for (std::size_t c = 0; c < row.size(); ++c)
                row[c] = select.columns[c] == kIdColumn
                             ? idText(stmt.get(), static_cast<int>(c), digits[c])
                             : db::columnText(stmt.get(), static_cast<int>(c));
            writer.row(row.data());
            if (writer.size() > maxBytes) {
                outcome.tooLarge = true;
                return outcome;
            }
            // Once the first row shows about how large one is, room for all
            // that are expected.
            if (++rows == 1 && expectedRows > 1) writer.expect(std::min(expectedRows - 1, maxBytes / writer.size()));
        }
        if (rc != SQLITE_DONE) {
            outcome.rc = rc;
            outcome.error = sqlite3_errmsg(db);
            return outcome;
        }
    }
    outcome.envelope = writer.finish();
    return outcome;
}

}  // namespace monserver
