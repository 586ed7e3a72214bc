// The two engines a store can be in, for tests that run over both: a new
// SQLite file, or a new database in this test process's own PostgreSQL
// cluster (a copy of the run's template cluster, started on first use and
// stopped at exit; see pgcluster.sh).
#pragma once

#include "fixture.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

enum class Engine { Sqlite, Postgres };

inline void PrintTo(Engine engine, std::ostream *out) { *out << (engine == Engine::Sqlite ? "sqlite" : "postgres"); }

inline std::string engineName(const ::testing::TestParamInfo<Engine> &info) {
    return info.param == Engine::Sqlite ? "sqlite" : "postgres";
}

// The output of a shell command and its exit status.
inline int runCommand(const std::string &command, std::string &out) {
    out.clear();
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buffer[512];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    const int status = ::pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The rows of a query on a PostgreSQL database, each value as its bytes
// (bytea and text) or in decimal (integers); null for NULL.
inline std::vector<std::vector<std::optional<std::string>>> pgSelect(const std::string &location,
                                                                      const std::string &sql) {
    std::vector<std::vector<std::optional<std::string>>> out;
    PGconn *conn = PQconnectdb(location.c_str());
    PGresult *r = PQexecParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) ADD_FAILURE() << sql << ": " << PQerrorMessage(conn);
    for (int i = 0; i < PQntuples(r); ++i) {
        auto &row = out.emplace_back();
        for (int c = 0; c < PQnfields(r); ++c) {
            if (PQgetisnull(r, i, c)) {
                row.emplace_back();
                continue;
            }
            const auto *p = reinterpret_cast<const unsigned char *>(PQgetvalue(r, i, c));
            const int size = PQgetlength(r, i, c);
            const Oid type = PQftype(r, c);
            if (type == 20 || type == 21 || type == 23) {  // int8, int2, int4
                std::uint64_t v = 0;
                for (int b = 0; b < size; ++b) v = (v << 8) | p[b];
                const std::int64_t n = size == 2   ? static_cast<std::int16_t>(v)
                                       : size == 4 ? static_cast<std::int32_t>(v)
                                                   : static_cast<std::int64_t>(v);
                row.emplace_back(std::to_string(n));
            } else if (type == 16) {  // bool
                row.emplace_back(p[0] ? "1" : "0");
            } else {
                row.emplace_back(std::string(reinterpret_cast<const char *>(p), static_cast<std::size_t>(size)));
            }
        }
    }
    PQclear(r);
    PQfinish(conn);
    return out;
}

class PgCluster {
public:
    // The process's cluster; null with the reason in `why` when it cannot
    // run: `absent` when PostgreSQL is not installed (a test skips then),
    // else it failed to start (a test fails then).
    static PgCluster *get(std::string &why, bool &absent) {
        static PgCluster cluster;
        why = cluster.why_;
        absent = cluster.absent_;
        return cluster.connection_.empty() ? nullptr : &cluster;
    }
    PgCluster(const PgCluster &) = delete;
    PgCluster &operator=(const PgCluster &) = delete;
    ~PgCluster() {
        if (dir_.empty()) return;
        std::string ignored;
        runCommand(std::string(MONSERVER_PGCLUSTER) + " stop " + dir_, ignored);
        ::rmdir(dir_.substr(0, dir_.rfind('/')).c_str());
    }

    // Connection words for a new, empty database of the cluster.
    std::string freshDatabase() {
        static std::atomic<int> next{0};
        const std::string name = "events" + std::to_string(++next);
        std::string error;
        if (!execute(connection_ + " dbname=postgres", "CREATE DATABASE " + name, error))
            ADD_FAILURE() << "cannot create a database: " << error;
        return connection_ + " dbname=" + name;
    }
    // Runs SQL on a database of the cluster; false with the reason in `error`.
    static bool execute(const std::string &location, const std::string &sql, std::string &error) {
        PGconn *conn = PQconnectdb(location.c_str());
        bool ok = PQstatus(conn) == CONNECTION_OK;
        if (ok) {
            PGresult *r = PQexec(conn, sql.c_str());
            ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
            PQclear(r);
        }
        if (!ok) error = PQerrorMessage(conn);
        PQfinish(conn);
        return ok;
    }
    const std::string &connection() const { return connection_; }
    const std::string &dir() const { return dir_; }

private:
    PgCluster() {
        const std::string script = MONSERVER_PGCLUSTER;
        std::string out;
        if (runCommand(script + " bindir", out) != 0) {
            absent_ = true;
            why_ = "PostgreSQL binaries are absent (install postgresql to run this case)";
            return;
        }
        const char *tmpl = std::getenv("MONSERVER_PG_TEMPLATE");
        if (!tmpl || ::access((std::string(tmpl) + "/PG_VERSION").c_str(), R_OK) != 0) {
            why_ = "no template cluster at MONSERVER_PG_TEMPLATE (" + std::string(tmpl ? tmpl : "unset") +
                   "); ctest's pg_template test makes it";
            return;
        }
        std::string pattern = "/tmp/monserver-pg-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            why_ = "mkdtemp failed";
            return;
        }
        // The cluster's own user makes its folder inside.
        ::chmod(pattern.c_str(), 0755);
        dir_ = pattern;
        if (runCommand(script + " start " + tmpl + " " + dir_ + "/c 2>&1", out) != 0) {
            why_ = "the cluster did not start: " + out;
            return;
        }
        dir_ += "/c";
        connection_ = out;
    }

    std::string connection_, dir_, why_;
    bool absent_ = false;
};

// A fixture over one engine: location() is a new, empty store's location
// (an SQLite path in the test's folder, or a new PostgreSQL database).
class EngineTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (engine() == Engine::Postgres) {
            std::string why;
            bool absent = false;
            cluster_ = PgCluster::get(why, absent);
            if (absent) GTEST_SKIP() << why;
            ASSERT_TRUE(cluster_) << why;
        }
    }
    // The engine of the case; a fixture over one engine alone says which.
    virtual Engine engine() const { return GetParam(); }
    std::string location(const std::string &name = "events.db") {
        return engine() == Engine::Sqlite ? dir_.file(name) : cluster_->freshDatabase();
    }
    // Everything the store at `at` holds, to compare before and after: the
    // SQLite file's bytes, or every row of the PostgreSQL tables.
    std::string contents(const std::string &at) {
        if (engine() == Engine::Sqlite) return readFile(at);
        std::string out;
        PGconn *conn = PQconnectdb(at.c_str());
        for (const char *sql : {"SELECT * FROM evntserver ORDER BY id", "SELECT * FROM users ORDER BY name",
                                "SELECT * FROM audit ORDER BY seq", "SELECT * FROM monserver_state"}) {
            PGresult *r = PQexec(conn, sql);
            for (int i = 0; i < PQntuples(r); ++i)
                for (int c = 0; c < PQnfields(r); ++c) out.append(PQgetvalue(r, i, c)).push_back('|');
            out += PQresultStatus(r) == PGRES_TUPLES_OK ? "\n" : PQresultErrorMessage(r);
            PQclear(r);
        }
        PQfinish(conn);
        return out;
    }
    // A store of smallTable() in which "alice" may view.
    std::string smallStore() {
        const std::string at = location();
        std::string error;
        if (!monserver::createDatabase(at, smallTable(), "alice", error)) ADD_FAILURE() << error;
        return at;
    }

    TempDir dir_;
    PgCluster *cluster_ = nullptr;
};

}  // namespace testing_support
