/*
 * Answers SELECTs from a copy of the table held in memory instead of running each one in SQLite.
 * An answer first brings the copy up to date with the database, then picks the candidate rows,
 * tests each against the filter and hands its ready-made elements to the envelope writer. The copy
 * is two long strings, one of plain values and one of written elements, which the rows address by
 * position. Checking the version and reading the rows must happen in the caller's one read
 * transaction, or the version noted could belong to other contents.
 */
#include "monserver/snapshot.h"

#include "soap/soap.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace monserver {

using sql::kColumns;
using sql::kIdColumn;

// Forgetting the version makes the next refresh() read the table again, whatever state the copy
// was left in.
bool TableSnapshot::fail(sqlite3 *db, int rc, QueryOutcome &outcome) {
    outcome.rc = rc;
    outcome.error = sqlite3_errmsg(db);
    dataVersion_.reset();
    return false;
}

bool TableSnapshot::refresh(sqlite3 *db, QueryOutcome &outcome) {
    if (!version_ && !(version_ = db::prepare(db, "PRAGMA data_version", outcome.error))) {
        outcome.rc = sqlite3_errcode(db);
        return false;
    }
    std::int64_t version = 0;
    {
        db::Step read(version_.get());
        const int rc = read.step();
        if (rc != SQLITE_ROW) return fail(db, rc, outcome);
        version = sqlite3_column_int64(read.get(), 0);
    }
    // An empty dataVersion_ equals no number, so the first call and the call after a failure both
    // go on to read the table.
    if (dataVersion_ == version) return true;

    if (!all_) {
        std::string text = "SELECT ";
        for (std::size_t c = 0; c < kColumns.size(); ++c)
            text.append(c ? ", \"" : "\"").append(kColumns[c]).append("\"");
        // candidates() walks the rows and the wanted IDs side by side and depends on this order.
        text += " FROM \"EVNTSERVER\" ORDER BY \"ID\"";
        if (!(all_ = db::prepare(db, text, outcome.error))) {
            outcome.rc = sqlite3_errcode(db);
            return false;
        }
    }
    // The version is dropped before the old rows are, so a read that stops halfway cannot leave a
    // partial copy that passes for current.
    dataVersion_.reset();
    values_.clear();
    elements_.clear();
    rows_.clear();
    // The values go into values_ first and the rows point into it once it
    // no longer moves.
    std::vector<std::array<std::optional<Span>, kColumns.size()>> spans;
    db::Step read(all_.get());
    sqlite3_stmt *all = read.get();
    // The longest 64-bit integer, -9223372036854775808, takes 20 characters.
    std::array<char, 24> digits{};
    int rc;
    while ((rc = read.step()) == SQLITE_ROW) {
        Row &row = rows_.emplace_back();
        auto &span = spans.emplace_back();
        for (std::size_t c = 0; c < kColumns.size(); ++c) {
            const int field = static_cast<int>(c);
            std::string_view text;
            // ID's type is read before its text, which would convert it;
            // an integer ID is spelled here, as runSelect spells it.
            if (c == kIdColumn && sqlite3_column_type(all, field) == SQLITE_INTEGER) {
                row.values.id = sqlite3_column_int64(all, field);
                const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), *row.values.id).ptr;
                text = {digits.data(), static_cast<std::size_t>(end - digits.data())};
            } else if (const unsigned char *value = sqlite3_column_text(all, field)) {
                // The length is asked for after the text, since fetching the text may convert the
                // value and change its size. A NULL gets no span but still gets an element,
                // written from empty text.
                text = {reinterpret_cast<const char *>(value),
                        static_cast<std::size_t>(sqlite3_column_bytes(all, field))};
                span[c] = Span{static_cast<std::uint32_t>(values_.size()), static_cast<std::uint32_t>(text.size())};
                values_ += text;
            }
            // The element's place is the length before and after writing: if elements_ grows from
            // 40 to 65 bytes, the span is at 40, size 25.
            const std::size_t at = elements_.size();
            soap::writeElement(elements_, kColumns[c], text);
            row.element[c] = Span{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(elements_.size() - at)};
        }
        // The table is bounded; a copy past 4 GiB could not be addressed.
        if (elements_.size() > std::numeric_limits<std::uint32_t>::max() / 2) return fail(db, SQLITE_TOOBIG, outcome);
    }
    // Any end other than SQLITE_DONE means rows may be missing, so the copy is not accepted.
    if (rc != SQLITE_DONE) return fail(db, rc, outcome);
    for (std::size_t r = 0; r < rows_.size(); ++r)
        for (std::size_t c = 0; c < kColumns.size(); ++c)
            if (spans[r][c]) rows_[r].values.text[c] = std::string_view(values_).substr(spans[r][c]->at, spans[r][c]->size);
    dataVersion_ = version;
    return true;
}

std::vector<const TableSnapshot::Row *> TableSnapshot::candidates(const RowFilter &where) const {
    std::vector<const Row *> out;
    if (where.mostRows() == 0) {
        out.reserve(rows_.size());
        for (const Row &row : rows_) out.push_back(&row);
        return out;
    }
    // The rows and the IDs are both in ID order: one walk over the two.
    const std::vector<std::int64_t> ids = where.sortedIds();
    // With rows 1, 3, 5, 8 and IDs 3, 4, 8, row 3 matches, row 5 moves the walk past 3 and 4, and
    // row 8 matches.
    auto id = ids.begin();
    for (const Row &row : rows_) {
        if (id == ids.end()) break;
        if (!row.values.id) continue;
        while (id != ids.end() && *id < *row.values.id) ++id;
        // The walk stays on a matched ID, so a further row with the same ID would be found too.
        if (id != ids.end() && *id == *row.values.id) out.push_back(&row);
    }
    return out;
}

QueryOutcome TableSnapshot::answer(sqlite3 *db, const sql::Select &select, std::size_t maxBytes) {
    QueryOutcome outcome;
    RowFilter where;
    if (!where.compile(db, select, outcome) || !refresh(db, outcome)) return outcome;

    std::vector<std::string> columns;
    for (auto column : select.columns) columns.emplace_back(kColumns[column]);
    soap::TableWriter writer(columns);
    std::vector<std::string_view> elements(columns.size());
    const std::size_t mostRows = where.mostRows();
    std::size_t rows = 0;
    for (const Row *candidate : candidates(where)) {
        const Row &row = *candidate;
        // A candidate has at most the right ID; the other conditions of the statement are still to
        // be tested.
        if (!where.holds(row.values)) continue;
        for (std::size_t i = 0; i < elements.size(); ++i) {
            const Span &e = row.element[select.columns[i]];
            elements[i] = std::string_view(elements_).substr(e.at, e.size);
        }
        writer.writtenRow(elements.data());
        // The size is tested after each row, so an oversized answer is given up early and its
        // envelope stays empty.
        if (writer.size() > maxBytes) {
            outcome.tooLarge = true;
            return outcome;
        }
        // As runSelect: room for the rest once the first row shows their size.
        if (++rows == 1 && mostRows > 1) writer.expect(std::min(mostRows - 1, maxBytes / writer.size()));
    }
    outcome.envelope = writer.finish();
    return outcome;
}

}  // namespace monserver
