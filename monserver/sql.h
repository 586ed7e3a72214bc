// The subset of SELECT that the event-server accepts:
//
//   SELECT column-list FROM TQCAT.EVNTSERVER [WHERE condition] [;]
//   column-list := '*' | column {',' column}
//   condition   := term {OR term}
//   term        := factor {AND factor}
//   factor      := '(' condition ')' | column '=' literal
//   literal     := [-|+] digits | 'text' (a doubled quote stands for one)
//
// Keywords and column names ignore letter case.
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

}  // namespace monserver::sql
