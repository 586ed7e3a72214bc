// Reading and changing an SQLite file from a test, apart from the code under
// test, and holding its write lock as another process would.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace test_support {

// One row of an answer; NULL is nullopt.
using SqlRow = std::vector<std::optional<std::string>>;

// Every row `sql` answers on the file at `path`, opened read-only (waiting up
// to 10 s for a lock); an error fails the test and gives no rows.
std::vector<SqlRow> selectRows(const std::string &path, const std::string &sql);

// The first column of the first row, or nullopt when there is none or it is
// NULL.
std::optional<std::string> selectValue(const std::string &path, const std::string &sql);

// Runs an SQL script on the file at `path`, made empty when missing (waiting
// up to 10 s for a lock); "" when it worked, else the error.
std::string execSql(const std::string &path, const std::string &sql);

// Another connection's open transaction on `path`, begun with `begin` (for
// example "BEGIN EXCLUSIVE", or a script ending in a change), rolled back by
// release() or at the end of the scope, so that a failed assertion never
// leaves the lock held for the tests after it.
class ForeignLock {
public:
    ForeignLock(const std::string &path, const std::string &begin);
    ~ForeignLock();
    ForeignLock(const ForeignLock &) = delete;
    ForeignLock &operator=(const ForeignLock &) = delete;

    // Whether the transaction was begun; error() says why not.
    bool held() const { return held_; }
    const std::string &error() const { return error_; }
    // Rolls back and closes; false when the rollback failed.
    bool release();

private:
    sqlite3 *db_ = nullptr;
    bool held_ = false;
    std::string error_;
};

}  // namespace test_support
