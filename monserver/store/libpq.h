// The PostgreSQL client library, opened on the first connection to a
// PostgreSQL store: libpq and the libraries it needs (Kerberos, LDAP, TLS)
// cost every process that links them several million instructions at start,
// and a view of an SQLite file never uses them.
#pragma once

#include <libpq-fe.h>

#include <optional>
#include <string>

namespace monserver::store::libpq {

// The functions the PostgreSQL store calls, each with libpq's own type.
#define MONSERVER_LIBPQ_FUNCTIONS(X) \
    X(PQclear)                       \
    X(PQcmdTuples)                   \
    X(PQconnectdbParams)             \
    X(PQconsumeInput)                \
    X(PQerrorMessage)                \
    X(PQexec)                        \
    X(PQexecParams)                  \
    X(PQfinish)                      \
    X(PQgetisnull)                   \
    X(PQgetlength)                   \
    X(PQgetvalue)                    \
    X(PQntuples)                     \
    X(PQresultErrorField)            \
    X(PQresultStatus)                \
    X(PQsetNoticeProcessor)          \
    X(PQstatus)                      \
    X(PQtransactionStatus)

struct Api {
// The argument names a member, which no parentheses may enclose.
#define MONSERVER_LIBPQ_MEMBER(name) decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
    MONSERVER_LIBPQ_FUNCTIONS(MONSERVER_LIBPQ_MEMBER)
#undef MONSERVER_LIBPQ_MEMBER
};

// The client library's soname.
inline constexpr const char *kLibrary = "libpq.so.5";

// Opens `library` and finds each function in it; nothing, with `error`
// saying why, when the library or one of the functions is missing. A library
// that has them all stays loaded until the process ends.
std::optional<Api> load(const char *library, std::string &error);

// The process's one copy of kLibrary, opened on the first call; the error of
// that first call is kept and given to each later one.
const Api *api(std::string &error);

}  // namespace monserver::store::libpq
