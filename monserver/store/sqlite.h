// The store in an SQLite file: the engine behind a location that is a path.
#pragma once

#include "monserver/store/store.h"

struct sqlite3;

namespace monserver::store::sqlite {

std::unique_ptr<Connection> connect(const std::string &path, Use use, int waitMs, Failure &failure);
// A connection over an open SQLite handle that stays the caller's, for a
// caller that holds one; the handle outlives it.
std::unique_ptr<Connection> borrow(sqlite3 *db);
// Brings a file of the first schema to the current one.
bool upgrade(const std::string &path, Failure &failure);
// `error` is empty when there is no file at the path.
bool serveable(const std::string &path, std::string &error);
std::string explainUnopenable(const std::string &path, const Failure &failure);
std::unique_ptr<Connection> create(const std::string &path, std::optional<gid_t> group, std::string &error);
// Copies the file at `path` into the empty file at `to`, page by page.
bool backup(const std::string &path, const std::string &to, std::string &error);
bool closeDown(const std::string &path, std::string &error);

}  // namespace monserver::store::sqlite
