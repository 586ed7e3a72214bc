// The statements the event-server accepts, read into statements of our own.
// One reader with two grammars, both over one lexer:
//
//   SELECT column-list FROM TQCAT.EVNTSERVER [WHERE condition] [;]
//     column-list := '*' | column {',' column}
//     condition   := term {OR term}
//     term        := factor {AND factor}
//     factor      := '(' condition ')' | column '=' literal
//     literal     := [-|+] digits | text
//
// A condition holds at most kMaxComparisons comparisons, leaving aside
// "ID = number" in its outermost OR or AND: the view command's chain of
// ORs over IDs may be of any length (repeats included), and costs memory
// per distinct ID only. A condition past the bound is refused as soon as the
// reader is past it, before the rest is read; when its outermost OR already
// costs each row more than kMaxRowCost (see monserver/query.h), the refusal
// names that first, which a shorter condition would be refused for too.
//
//   INSERT INTO TQCAT.EVNTSERVER '(' column {',' column} ')'
//          VALUES '(' value {',' value} ')' [;]
//   UPDATE TQCAT.EVNTSERVER SET column '=' value {',' column '=' value}
//          WHERE ID '=' id {AND column '=' value} [;]
//   DELETE FROM TQCAT.EVNTSERVER WHERE ID '=' id
//          ({OR ID '=' id} | {AND column '=' value}) [;]
//     value := text | NULL   (the ID's value: id)
//     id    := [-|+] digits, 0 to 999
//
//   text := 'characters' (a doubled quote stands for one)
//
// Keywords and column names ignore letter case. The conditions after the ID
// of an UPDATE, and of a DELETE of one ID, are expectations: the change
// applies only while those columns
// still hold those values (NULL compares as ''), which lets a command that
// computed a value from what it read make sure nobody changed it meanwhile.
// The text of a request is never executed; values reach the database only as
// bound values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace monserver::sql {

// The columns of EVNTSERVER in table order. ID has integer affinity, the
// others text affinity.
inline constexpr std::array<std::string_view, 7> kColumns = {
    "ID", "SRVRNAME", "SRVRTYPE", "TEXT", "HOSTNAME", "PORT", "DFLTSRVR"};
inline constexpr std::size_t kIdColumn = 0;

// Deepest nesting of parentheses accepted in a condition. What a condition
// may cost each row is bounded where it is evaluated (monserver/query.h).
inline constexpr int kMaxNesting = 64;
// Most comparisons a condition may hold besides "ID = number" in its
// outermost OR or AND: four times the view command's 1,000 IDs.
inline constexpr std::size_t kMaxComparisons = 4096;
// Most set lookups a row may cost (monserver/query.h tells how they count).
inline constexpr std::size_t kMaxRowCost = 64;

// ------------------------------------------------------------- SELECT ----

struct Literal {
    std::variant<std::int64_t, std::string> value;
};

// An OR or AND keeps the integers its "ID = number" operands compare with
// apart from its other operands, as one set: a chain of them costs memory
// per distinct ID, not per comparison.
struct Condition {
    enum Kind { Or, And, Equals } kind = Equals;
    std::vector<std::int64_t> ids;    // Or, And: ID = each of these, ascending, each once
    std::vector<Condition> operands;  // Or, And: the others; with those in ids, two or more as written
    std::size_t column = 0;           // Equals: index into kColumns
    Literal literal;                  // Equals
};

struct Select {
    std::vector<std::size_t> columns;  // indexes into kColumns, in requested order
    std::optional<Condition> where;
};

// ------------------------------------------------------------ changes ----

// A column's value: a text, or SQL NULL.
using Value = std::optional<std::string>;

struct Assignment {
    std::size_t column = 0;  // index into kColumns, never the ID
    Value value;
};

struct Insert {
    int id = 0;
    std::vector<Assignment> values;  // every other column given, each once
};

struct Update {
    int id = 0;
    std::vector<Assignment> set;     // each column once
    std::vector<Assignment> expect;  // column = value conditions
};

struct Delete {
    std::vector<int> ids;            // in the order written, repeats removed
    std::vector<Assignment> expect;  // column = value conditions, with one ID only
};

using Statement = std::variant<Select, Insert, Update, Delete>;

// True for INSERT, UPDATE and DELETE.
inline bool isChange(const Statement &statement) { return !std::holds_alternative<Select>(statement); }

// Why a statement is refused. The Fault text is "word: message"; the
// message names what was found and its offset.
struct Error {
    std::string word;  // a Fault word (soap/fault.h): UnsupportedSQL; InvalidValue for a value
                       // out of its range; QueryTooComplex for a condition past the bounds above
    std::string message;
    std::size_t offset = 0;  // in the statement's text
};

std::variant<Statement, Error> parse(std::string_view text);

// The QueryTooComplex message for a condition that costs each row at least
// `cost` set lookups, past kMaxRowCost.
std::string rowCostRefusal(std::size_t cost);

}  // namespace monserver::sql
