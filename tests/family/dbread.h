// Reading an event-server database in the family's tests, with SQLite.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace family_test {

// Every row of `sql`; NULL reads as "".
inline std::vector<std::vector<std::string>> rows(const std::string &path, const std::string &sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path;
        sqlite3_close(db);
        return out;
    }
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
    } else {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            auto &row = out.emplace_back();
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, c));
                row.emplace_back(text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)))
                                      : std::string());
            }
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

// The first row, or nothing.
inline std::vector<std::string> row(const std::string &path, const std::string &sql) {
    auto all = rows(path, sql);
    return all.empty() ? std::vector<std::string>{} : all.front();
}

// The rows as text: values joined by '|', each row ended by '\n'.
inline std::string dump(const std::string &path, const std::string &sql) {
    std::string out;
    for (const auto &r : rows(path, sql)) {
        for (std::size_t i = 0; i < r.size(); ++i) out += (i ? "|" : "") + r[i];
        out += '\n';
    }
    return out;
}

}  // namespace family_test
