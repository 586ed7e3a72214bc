// The INSERT, UPDATE and DELETE grammar of statement.h.
#include "monserver/sql/parser.h"

#include <algorithm>

namespace monserver::sql {

// Leaves sign and digits to integer() and checks the range itself, so +7 is an ID, while -1 and
// 1000 are refused as invalid values.
int Parser::id() {
    // integer() moves past the number, so the range error needs this copy to point at its start,
    // the sign if there is one.
    const Token at = token_;
    std::int64_t value = -1;
    bool inRange = true;
    try {
        if (!integer(value)) expected("a server ID");
    } catch (const Failure &) {
        // Too many digits for any integer: out of the ID's range too.
        if (token_.kind != Token::Integer) throw;
        // An overflow fails before integer() advances, so token_ is still the digits. A missing
        // number leaves a token of another kind, and its error is rethrown above.
        inRange = false;
    }
    if (!inRange || value < 0 || value > 999) fail(at, "a server ID is a number from 0 to 999", soap::word::kInvalidValue);
    return static_cast<int>(value);
}

// The value of a text column: a quoted text or NULL; DFLTSRVR takes only
// 'Y' or 'N', so that there is one way to say which one is the default.
Value Parser::value(std::size_t column) {
    Value v;
    if (token_.kind == Token::Text)
        v = std::move(token_.text);
    else if (!isWord("NULL"))
        expected("a quoted text or NULL for " + std::string(kColumns[column]));
    // NULL leaves v empty, which differs from both texts, so it is refused here too, as is 'y'.
    // Checking before advance() makes the error point at the value.
    if (kColumns[column] == "DFLTSRVR" && v != "Y" && v != "N") fail("DFLTSRVR is 'Y' or 'N'", soap::word::kInvalidValue);
    advance();
    return v;
}

// The caller has already read the value, so the error is placed by the column's own token instead
// of token_.
void Parser::once(std::vector<Assignment> &list, const Assignment &a, const Token &at) const {
    for (const Assignment &b : list)
        if (b.column == a.column) fail(at, "column " + std::string(kColumns[a.column]) + " is named twice");
    list.push_back(a);
}

void Parser::whereId() {
    if (!isWord("ID")) expected("ID");
    advance();
    symbol("=");
}

Insert Parser::insert() {
    advance();
    keyword("INTO");
    table();
    symbol("(");
    // All names come before the values, so each is kept in order: the index pairs it with its
    // value below, and its token places a later error.
    std::vector<std::pair<std::size_t, Token>> columns;
    for (;;) {
        Token at = token_;
        const std::size_t c = column("a column name");
        for (const auto &seen : columns)
            if (seen.first == c) fail(at, "column " + std::string(kColumns[c]) + " is named twice");
        columns.emplace_back(c, std::move(at));
        if (!isSymbol(",")) break;
        advance();
    }
    symbol(")");
    keyword("VALUES");
    symbol("(");
    Insert out;
    bool haveId = false;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        // Too few values fail here, on the missing comma; too many are caught after the loop.
        if (i > 0) symbol(",");
        if (columns[i].first == kIdColumn) {
            out.id = id();
            haveId = true;
        } else {
            out.values.push_back({columns[i].first, value(columns[i].first)});
        }
    }
    if (isSymbol(",")) fail("more values than columns (" + describe(token_) + ")");
    symbol(")");
    // The first loop reads at least one column or throws, so front() exists.
    if (!haveId) fail(columns.front().second, "an INSERT names the ID");
    endOfStatement("the end of the statement");
    return out;
}

Update Parser::update() {
    advance();
    table();
    keyword("SET");
    Update out;
    for (;;) {
        const Token at = token_;
        const std::size_t c = column("a column name");
        if (c == kIdColumn) fail(at, "the ID of a destination cannot be changed");
        symbol("=");
        once(out.set, {c, value(c)}, at);
        if (!isSymbol(",")) break;
        advance();
    }
    keyword("WHERE");
    whereId();
    out.id = id();
    while (isWord("AND")) {
        advance();
        const Token at = token_;
        const std::size_t c = column("a column name");
        if (c == kIdColumn) fail(at, "the ID is compared once, first");
        symbol("=");
        // A separate list from SET, so one column may stand in both: SET PORT = '2' WHERE ID = 1
        // AND PORT = '1'.
        once(out.expect, {c, value(c)}, at);
    }
    endOfStatement("the end of the statement");
    return out;
}

Delete Parser::remove() {
    advance();
    keyword("FROM");
    table();
    keyword("WHERE");
    Delete out;
    for (;;) {
        whereId();
        const int n = id();
        if (std::find(out.ids.begin(), out.ids.end(), n) == out.ids.end()) out.ids.push_back(n);
        if (!isWord("OR")) break;
        advance();
    }
    // After two different IDs this is skipped, and endOfStatement() refuses an AND.
    if (out.ids.size() == 1)
        while (isWord("AND")) {
            advance();
            const Token at = token_;
            const std::size_t c = column("a column name");
            if (c == kIdColumn) fail(at, "the ID is compared once, first");
            symbol("=");
            once(out.expect, {c, value(c)}, at);
        }
    endOfStatement("the end of the statement");
    return out;
}

}  // namespace monserver::sql
