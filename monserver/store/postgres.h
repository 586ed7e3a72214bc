// The store in a PostgreSQL database: the engine behind a location that is
// a connection string.
#pragma once

#include "monserver/store/store.h"

namespace monserver::store::postgres {

std::unique_ptr<Connection> connect(const std::string &location, Use use, int waitMs, Failure &failure);
std::unique_ptr<Connection> create(const std::string &location, std::string &error, bool acceptEmpty);
bool upgrade(const std::string &location, Failure &failure);

// How SQLite reads a text compared with an integer column, for the ID
// lookups of a query: the integer it stands for, if any.
std::optional<std::int64_t> integerOf(std::string_view text);

}  // namespace monserver::store::postgres
