// The rules every event destination keeps, whoever writes it: the editor
// refuses an INSERT or UPDATE that breaks one (InvalidValue, naming the
// column), and `monserver check` reports rows that other tools wrote.
//
//   SRVRNAME  a text, not empty
//   SRVRTYPE  T, W or M
//   HOSTNAME  1 to 8 hosts, comma-separated, none empty
//   PORT      as many ports as hosts, each 0 to 65535 in digits
//   DFLTSRVR  Y or N (NULL reads as N)
#pragma once

#include "monserver/sql/statement.h"

#include <array>
#include <optional>
#include <string>

namespace monserver {

inline constexpr std::size_t kMaxHosts = 8;

// A destination's columns in table order; the ID's is not read.
using Record = std::array<sql::Value, sql::kColumns.size()>;

struct RuleBreak {
    std::size_t column;   // index into sql::kColumns
    std::string message;  // starts with the column's name
};

// The first rule `record` breaks among those of the columns marked in
// `checked` (HOSTNAME and PORT are checked together when either is marked).
std::optional<RuleBreak> breaksRule(const Record &record, const std::array<bool, sql::kColumns.size()> &checked);

}  // namespace monserver
