/*
 * Checks that the PostgreSQL client library, loaded at run time, yields a full table of function
 * pointers or an error naming the cause, and that repeated calls share one table per process.
 */
#include "monserver/store/libpq.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using monserver::store::libpq::Api;
using monserver::store::libpq::load;

TEST(Libpq, LoadsEveryFunctionOrSaysWhichIsMissing) {
    struct Case {
        const char *library;
        const char *error;  // a part of the error; null when it loads
    } const cases[] = {
        {monserver::store::libpq::kLibrary, nullptr},
        {"libmonserver-absent.so.9", "the PostgreSQL client library cannot be loaded: libmonserver-absent.so.9"},
        // A library that exists but is not libpq: the first function missing is named.
        {"libc.so.6", "the PostgreSQL client library libc.so.6 has no PQclear"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.library);
        std::string error;
        const std::optional<Api> api = load(c.library, error);
        if (c.error == nullptr) {
            ASSERT_TRUE(api) << error;
// The function list applies this macro to each of its names, so a function added there is checked
// here too.
#define MONSERVER_LIBPQ_FOUND(name) EXPECT_NE(api->name, nullptr) << #name;
            MONSERVER_LIBPQ_FUNCTIONS(MONSERVER_LIBPQ_FOUND)
#undef MONSERVER_LIBPQ_FOUND
            EXPECT_EQ(api->PQstatus(nullptr), CONNECTION_BAD);
        } else {
            EXPECT_FALSE(api);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

TEST(Libpq, TheProcessCopyIsLoadedOnceAndKept) {
    std::string error;
    const Api *first = monserver::store::libpq::api(error);
    ASSERT_NE(first, nullptr) << error;
    EXPECT_EQ(monserver::store::libpq::api(error), first);
    // libpq answers 0 rows for a null result, so a call through the kept pointer is tried without
    // a database server.
    EXPECT_EQ(first->PQntuples(nullptr), 0);
}

}  // namespace
