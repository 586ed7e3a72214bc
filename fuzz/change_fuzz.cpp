// The server's reader of change statements. The input is the request's SQL
// text.
//
// Checked: whatever it accepts keeps to the subset (IDs 0 to 999, no column
// twice, the ID never assigned, DFLTSRVR only 'Y' or 'N'), and writing the
// statement out again with every text quoted reads back as the same
// statement, so that no text can end its literal early or late.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/check.h"
#include "monserver/sql/statement.h"

namespace change = monserver::sql;
namespace sql = monserver::sql;

namespace {

// A null value becomes the bare word NULL, while a text is quoted with each inner quote doubled:
// O'K is written as 'O''K'. An empty text gives '' and so stays distinct from null.
std::string literal(const change::Value &v) {
    if (!v) return "NULL";
    std::string out = "'";
    for (char c : *v) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

void checkAssignments(const std::vector<change::Assignment> &list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The bound is checked here because the next line, and later render(), index kColumns with
        // this number.
        VED_FUZZ_CHECK(list[i].column != sql::kIdColumn && list[i].column < sql::kColumns.size());
        // A null value equals neither text, so a null DFLTSRVR fails the check too.
        if (sql::kColumns[list[i].column] == "DFLTSRVR") VED_FUZZ_CHECK(list[i].value == "Y" || list[i].value == "N");
        // Comparing with the earlier entries only is enough: each pair of positions meets once.
        for (std::size_t j = 0; j < i; ++j) VED_FUZZ_CHECK(list[i].column != list[j].column);
    }
}

// Writes the statement in one fixed form, keeping list order because same() compares position by
// position. The checks run first, since the column numbers are used as indexes straight after.
std::string render(const change::Statement &statement) {
    std::string out;
    if (const auto *i = std::get_if<change::Insert>(&statement)) {
        checkAssignments(i->values);
        out = "INSERT INTO TQCAT.EVNTSERVER (ID";
        for (const auto &a : i->values) out += ", " + std::string(sql::kColumns[a.column]);
        out += ") VALUES (" + std::to_string(i->id);
        // Walks the same list in the same order as the column names above, so the n-th value lands
        // under the n-th column, after the ID.
        for (const auto &a : i->values) out += ", " + literal(a.value);
        return out + ")";
    }
    if (const auto *u = std::get_if<change::Update>(&statement)) {
        checkAssignments(u->set);
        checkAssignments(u->expect);
        // An update needs something to set, whereas its list of expected values may be empty and
        // then adds nothing after the ID.
        VED_FUZZ_CHECK(!u->set.empty());
        out = "UPDATE TQCAT.EVNTSERVER SET ";
        for (std::size_t k = 0; k < u->set.size(); ++k)
            out += (k ? ", " : "") + std::string(sql::kColumns[u->set[k].column]) + " = " + literal(u->set[k].value);
        out += " WHERE ID = " + std::to_string(u->id);
        for (const auto &e : u->expect) out += " AND " + std::string(sql::kColumns[e.column]) + " = " + literal(e.value);
        return out;
    }
    const auto &d = std::get<change::Delete>(statement);
    VED_FUZZ_CHECK(!d.ids.empty());
    out = "DELETE FROM TQCAT.EVNTSERVER WHERE ";
    // The IDs 3 and 7 give "ID = 3 OR ID = 7".
    for (std::size_t k = 0; k < d.ids.size(); ++k) out += (k ? " OR ID = " : "ID = ") + std::to_string(d.ids[k]);
    return out;
}

// For a delete this is the first ID alone, so same() goes on to compare the whole lists.
int idOf(const change::Statement &s) {
    if (const auto *i = std::get_if<change::Insert>(&s)) return i->id;
    if (const auto *u = std::get_if<change::Update>(&s)) return u->id;
    return std::get<change::Delete>(s).ids.front();
}

bool same(const std::vector<change::Assignment> &a, const std::vector<change::Assignment> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].column != b[i].column || a[i].value != b[i].value) return false;
    return true;
}

bool same(const change::Statement &a, const change::Statement &b) {
    // The kinds are compared first, so that the std::get calls on b below cannot throw.
    if (a.index() != b.index() || idOf(a) != idOf(b)) return false;
    if (const auto *i = std::get_if<change::Insert>(&a)) return same(i->values, std::get<change::Insert>(b).values);
    if (const auto *u = std::get_if<change::Update>(&a)) {
        const auto &v = std::get<change::Update>(b);
        return same(u->set, v.set) && same(u->expect, v.expect);
    }
    return std::get<change::Delete>(a).ids == std::get<change::Delete>(b).ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    auto parsed = change::parse(text);
    if (std::holds_alternative<change::Error>(parsed)) {
        VED_FUZZ_CHECK(!std::get<change::Error>(parsed).message.empty());
        return 0;
    }
    const auto &statement = std::get<change::Statement>(parsed);
    // This must come before idOf() and render(), which treat whatever is neither an insert nor an
    // update as a delete; std::get would throw on another kind.
    if (!change::isChange(statement)) return 0;  // a SELECT: the sql target's
    VED_FUZZ_CHECK(idOf(statement) >= 0 && idOf(statement) <= 999);
    const std::string again = render(statement);
    auto reparsed = change::parse(again);
    // Rendered text that the parser refuses is a failure in itself, and the std::get below relies
    // on this check.
    VED_FUZZ_CHECK(std::holds_alternative<change::Statement>(reparsed));
    VED_FUZZ_CHECK(same(statement, std::get<change::Statement>(reparsed)));
    return 0;
}
