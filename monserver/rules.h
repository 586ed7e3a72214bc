// The rules every event destination keeps, whoever writes it: the editor
// refuses an INSERT or UPDATE that breaks one (InvalidValue, naming the
// column), and `monserver check` reports rows that other tools wrote. Each
// value is checked by the rules the commands apply (family/rules.h):
//
//   SRVRNAME  a name: 1 to 64 bytes, not only blanks
//   SRVRTYPE  T, W or M
//   TEXT      a description, up to 1024 bytes (NULL reads as empty)
//   HOSTNAME  1 to 8 hosts, comma-separated, each a host name
//   PORT      as many ports as hosts, each 0 to 65535 in digits
//   DFLTSRVR  Y or N (NULL reads as N)
#pragma once

#include "family/rules.h"
#include "monserver/sql/statement.h"

#include <array>
#include <optional>
#include <string>

namespace monserver {

inline constexpr std::size_t kMaxHosts = destination::kMaxHosts;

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
