/*
 * Splits a request into statements at its semicolons, then parses each one and gathers them into a
 * Plan. The split runs to the end of the text before any parsing, so a request that turns out to
 * be a single statement yields nothing and is left to the caller. After that, the first statement
 * that fails ends the work and its error is returned in place of the plan.
 */
#include "monserver/plan.h"

#include "monserver/sql/lexer.h"

#include <set>
#include <string>

namespace monserver {
namespace {

// The IDs a change names.
std::vector<int> idsOf(const sql::Statement &statement) {
    if (const auto *insert = std::get_if<sql::Insert>(&statement)) return {insert->id};
    if (const auto *update = std::get_if<sql::Update>(&statement)) return {update->id};
    if (const auto *remove = std::get_if<sql::Delete>(&statement)) return remove->ids;
    return {};
}

}  // namespace

std::optional<std::variant<Plan, sql::Error>> readPlan(std::string_view text) {
    // The statements' extents, split at each ';' outside a quoted text.
    struct Piece {
        std::size_t begin, end;
    };
    // Most requests are one statement without a ';': nothing to split.
    if (text.find(';') == std::string_view::npos) return std::nullopt;
    std::vector<Piece> pieces;
    sql::Lexer lexer(text);
    sql::Token token;
    std::size_t begin = 0;
    bool tokens = false;  // the current piece holds a token
    for (;;) {
        lexer.next(token);
        if (token.kind == sql::Token::Bad) return std::nullopt;  // the statement reader says why
        if (token.kind == sql::Token::End) break;
        if (token.kind == sql::Token::Symbol && token.spelling == ";") {
            // The piece keeps its ';': one at offset 40 gives the piece 0 to 41, and the next
            // begins at 41.
            pieces.push_back({begin, token.offset + 1});
            begin = token.offset + 1;
            tokens = false;
            continue;
        }
        tokens = true;
    }
    // Blank text after the last ';' holds no token and adds no piece, so one statement ended by
    // ';' still counts as one.
    if (tokens) pieces.push_back({begin, text.size()});
    if (pieces.size() < 2) return std::nullopt;

    Plan plan;
    std::set<int> named;
    for (const Piece &piece : pieces) {
        auto statement = sql::parse(text.substr(piece.begin, piece.end - piece.begin));
        if (auto *bad = std::get_if<sql::Error>(&statement)) {
            // The parser saw only this piece: an error at 7 in a piece that begins at 41 becomes
            // 48.
            bad->offset += piece.begin;
            bad->message += " (in the plan's statement at offset " + std::to_string(piece.begin) + ")";
            return *bad;
        }
        auto &change = std::get<sql::Statement>(statement);
        if (!sql::isChange(change))
            return sql::Error{"UnsupportedSQL", "a plan holds only INSERT, UPDATE and DELETE statements", piece.begin};
        // The set spans all the pieces, so an INSERT of ID 5 followed by an UPDATE of ID 5 is
        // refused at the UPDATE.
        for (int id : idsOf(change))
            if (!named.insert(id).second)
                return sql::Error{"UnsupportedSQL",
                                  "destination " + std::to_string(id) + " is changed twice in one plan", piece.begin};
        plan.changes.push_back(std::move(change));
    }
    return plan;
}

}  // namespace monserver
