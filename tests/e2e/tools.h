// The built tools and event-server databases made for a test.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/process.h"
#include "tests/support/sqlite.h"

namespace e2e {

inline const std::string kMoncli = MONCLI_BIN;
inline const std::string kMonserver = MONSERVER_BIN;

struct Destination {
    int id;
    std::optional<std::string> name, type, text, hosts, ports, defaultServer;
};

// Creates a database with `monserver init` (which grants the current user)
// and adds the destinations; fails the test on any error.
void makeDatabase(const std::string &path, const std::vector<Destination> &destinations);

using test_support::execSql;

// The name of the user running the test.
std::string userName();

// moncli with the given global options and command, standard environment
// cleaned of MONCLI_* and pointing at an empty configuration folder.
Outcome moncli(const std::vector<std::string> &args, RunOptions options = {});

}  // namespace e2e
