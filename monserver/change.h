// The change statements that the event-destination commands send, read into
// statements of our own. Only this subset is accepted:
//
//   INSERT INTO TQCAT.EVNTSERVER '(' column {',' column} ')'
//          VALUES '(' literal {',' literal} ')' [;]
//   UPDATE TQCAT.EVNTSERVER SET column '=' literal {',' column '=' literal}
//          WHERE ID '=' integer {AND column '=' literal} [;]
//   DELETE FROM TQCAT.EVNTSERVER WHERE ID '=' integer {OR ID '=' integer} [;]
//   literal := [-] digits | 'text' (a doubled quote stands for one) | NULL
//
// Keywords and column names ignore letter case. The conditions after the ID
// of an UPDATE are expectations: the change applies only while those columns
// still hold those values (NULL compares as ''), which lets a command that
// computed a value from what it read make sure nobody changed it meanwhile.
// The text of a request is never executed; values reach the database only as
// bound values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace monserver::change {

// A column's value: a text, or SQL NULL.
using Value = std::optional<std::string>;

struct Assignment {
    std::size_t column = 0;  // index into sql::kColumns, never the ID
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
    std::vector<int> ids;  // in the order written, repeats removed
};

using Statement = std::variant<Insert, Update, Delete>;

struct ParseError {
    std::string word;     // "UnsupportedSQL" or "InvalidValue"
    std::string message;  // what is wrong, with its offset where it helps
};

// True when the statement's first word is INSERT, UPDATE or DELETE, so that
// it belongs here rather than to the SELECT reader.
bool isChange(std::string_view text);

std::variant<Statement, ParseError> parse(std::string_view text);

}  // namespace monserver::change
