/*
 * Builds a test's event-server database and runs the client in a controlled environment. The
 * server's own `init` creates the schema, then rows are inserted directly through SQLite, so that
 * step must come first. Client runs get their environment and configuration settled here before
 * everything passes to `run`, whose Outcome goes back unchanged.
 */
#include "tests/e2e/tools.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

namespace e2e {

void makeDatabase(const std::string &path, const std::vector<Destination> &destinations) {
    Outcome init = run({kMonserver, "init", "--db", path});
    ASSERT_EQ(init.exitCode, 0) << init.err;
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt *insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO EVNTSERVER (ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME,"
                                 " PORT, DFLTSRVR) VALUES (?, ?, ?, ?, ?, ?, ?)",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const Destination &d : destinations) {
        sqlite3_bind_int(insert, 1, d.id);
        const std::optional<std::string> *texts[] = {&d.name,  &d.type,  &d.text,
                                                     &d.hosts, &d.ports, &d.defaultServer};
        // Parameters count from 1 and the ID holds the first, so texts[0] binds to 2 and texts[5]
        // to 7. An absent value becomes SQL NULL, not an empty string.
        for (int i = 0; i < 6; ++i) {
            if (*texts[i])
                sqlite3_bind_text(insert, i + 2, (*texts[i])->c_str(), -1, SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(insert, i + 2);
        }
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
        // A statement must be reset before it is bound again. Reset keeps the old bindings, hence
        // the explicit NULLs above.
        sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);
    sqlite3_close(db);
}

std::string userName() {
    passwd *p = getpwuid(geteuid());
    return p != nullptr ? p->pw_name : std::to_string(geteuid());
}

Outcome moncli(const std::vector<std::string> &args, RunOptions options) {
    static const char *const kCleared[] = {
        "MONCLI_DB",      "MONCLI_FORMAT", "MONCLI_TRACE",      "MONCLI_TRACE_FILE",
        "MONCLI_MODULES", "MONCLI_MESSAGES", "MONCLI_SERVER",   "MONCLI_TOKEN_FILE",
        "MONCLI_TIMEOUT"};
    // try_emplace leaves an entry the test set itself, such as MONCLI_TRACE, untouched.
    for (const char *name : kCleared) options.env.try_emplace(name, std::nullopt);
    // No configuration file of the machine's or the user's may leak in.
    options.env.try_emplace("XDG_CONFIG_HOME", "/nonexistent-moncli-config");
    std::vector<std::string> argv = {kMoncli};
    // Only the separate word `--config` counts as the test's own choice.
    if (std::find(args.begin(), args.end(), "--config") == args.end()) {
        argv.push_back("--config");
        argv.push_back("/dev/null");
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, options);
}

}  // namespace e2e
