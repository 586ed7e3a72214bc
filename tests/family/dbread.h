// Reading an event-server database in the family's tests: the shared reader,
// with NULL read as "".
#pragma once

#include "tests/support/sqlite.h"

#include <string>
#include <vector>

namespace family_test {

// Every row of `sql`; NULL reads as "".
inline std::vector<std::vector<std::string>> rows(const std::string &path, const std::string &sql) {
    std::vector<std::vector<std::string>> out;
    for (const auto &row : test_support::selectRows(path, sql)) {
        auto &texts = out.emplace_back();
        for (const auto &value : row) texts.push_back(value.value_or(""));
    }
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
