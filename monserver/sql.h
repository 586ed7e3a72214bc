// The subset of SELECT that the event-server accepts, and its translation
// into a statement with bound values:
//
//   SELECT column-list FROM TQCAT.EVNTSERVER [WHERE condition] [;]
//   column-list := '*' | column {',' column}
//   condition   := term {OR term}
//   term        := factor {AND factor}
//   factor      := '(' condition ')' | column '=' literal
//   literal     := [-|+] digits | 'text' (a doubled quote stands for one)
//
// Keywords and column names ignore letter case. Nothing of the request's text
// reaches the translated statement except as a bound value.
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

// Deepest nesting of parentheses accepted in a condition.
inline constexpr int kMaxNesting = 64;

struct Literal {
    std::variant<std::int64_t, std::string> value;
};

struct Condition {
    enum Kind { Or, And, Equals } kind = Equals;
    std::vector<Condition> operands;  // Or, And: two or more
    std::size_t column = 0;           // Equals: index into kColumns
    Literal literal;                  // Equals
};

struct Select {
    std::vector<std::size_t> columns;  // indexes into kColumns, in requested order
    std::optional<Condition> where;
};

struct ParseError {
    std::string message;  // names what is unsupported or missing, with its offset
};

std::variant<Select, ParseError> parse(std::string_view text);

// A statement ready to prepare: `text` holds only fixed keywords, column names
// from kColumns and numbered parameters; `bindings[i]` is the value of ?(i+1).
struct Statement {
    std::string text;
    std::vector<std::variant<std::int64_t, std::string>> bindings;
};

// Translates a parsed SELECT. Equalities on one column joined by OR become a
// single IN over a JSON array bound as one value, and long chains are nested
// as balanced trees, so neither the number of values nor the length of a
// chain runs into the database's limits on parameters or expression depth.
// Rows come in ID order.
Statement compile(const Select &select);

}  // namespace monserver::sql
