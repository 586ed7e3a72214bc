// Temporary folders and databases for the server tests.
#pragma once

#include "monserver/database.h"

#include "tests/support/sqlite.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testing_support {

using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

// Destinations that cover NULL values, awkward text and a name that looks
// like a number.
inline const std::vector<monserver::Destination> &smallTable() {
    static const std::vector<monserver::Destination> rows = {
        {1, "ALPHA", "T", "first", "a1,a2", "80,81", "Y"},
        {2, "BETA", "W", nullptr, "b1", "90", "N"},
        {3, "GAMMA", "M", "it's <special> & \"quoted\"", nullptr, nullptr, nullptr},
        {42, "3", "T", "named like a number", "h", "1", "N"},
        {999, "LAST", "T", "last", "z", "9", "N"},
    };
    return rows;
}

// A database of smallTable() in which "alice" may view.
inline std::string makeSmallDatabase(const TempDir &dir, const std::string &name = "events.db") {
    const std::string path = dir.file(name);
    std::string error;
    if (!monserver::createDatabase(path, smallTable(), "alice", error)) ADD_FAILURE() << error;
    return path;
}

// A database of smallTable() as the first version of the schema made it
// (no MAY_EDIT, no AUDIT, user_version 1), in which "alice" may view.
inline std::string makeFirstSchemaDatabase(const TempDir &dir, const std::string &name = "first.db") {
    const std::string path = dir.file(name);
    std::string sql =
        "CREATE TABLE EVNTSERVER (ID INTEGER PRIMARY KEY CHECK (ID BETWEEN 0 AND 999), SRVRNAME TEXT,"
        " SRVRTYPE TEXT, TEXT TEXT, HOSTNAME TEXT, PORT TEXT, DFLTSRVR TEXT);"
        "CREATE TABLE USERS (NAME TEXT PRIMARY KEY NOT NULL,"
        " MAY_VIEW INTEGER NOT NULL DEFAULT 0 CHECK (MAY_VIEW IN (0, 1)), TOKEN_HASH BLOB);"
        "INSERT INTO USERS (NAME, MAY_VIEW) VALUES ('alice', 1);"
        "PRAGMA user_version = 1;";
    for (const auto &d : smallTable()) {
        auto literal = [](const char *text) {
            if (!text) return std::string("NULL");
            std::string out = "'";
            for (const char *c = text; *c; ++c) out += *c == '\'' ? std::string("''") : std::string(1, *c);
            return out + "'";
        };
        sql += "INSERT INTO EVNTSERVER VALUES (" + std::to_string(d.id) + ", " + literal(d.name) + ", " +
               literal(d.type) + ", " + literal(d.text) + ", " + literal(d.hosts) + ", " + literal(d.ports) + ", " +
               literal(d.defaultServer) + ");";
    }
    const std::string error = test_support::execSql(path, sql);
    if (!error.empty()) ADD_FAILURE() << error;
    return path;
}

}  // namespace testing_support
