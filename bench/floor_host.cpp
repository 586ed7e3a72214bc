// The least that any host of the command interface does for the benchmark's
// one-ID view: start with the shared C++ runtime, map the command's module,
// open the database read-only (which reads its schema), build the list of
// every existing ID as the module receives it (one std::string per ID in a
// std::list), then read and print the one row. No options, message files,
// rights, requests or table layout: moncli's time above this program's is
// what its own work costs; this program's above the sqlite3 shell's is the
// price of the runtime and the interface.
//
//   floor_host DB MODULE [ID]
#include <sqlite3.h>

#include <dlfcn.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>

// The host services a module binds to when it is loaded; never called here.
extern "C" {
void pymcnmnt() {}
void pymcnt1h() {}
void getUserAuthorization() {}
void GetEventID() {}
void issueSoapRequest() {}
void parseSoapResponseIntoArray() {}
void displayMsg() {}
void vOutputResourceData() {}
void RAS1_Event() {}
void RAS1_Printf() {}
void RAS1_Sync() {}
}

namespace {

struct CloseDb {
    void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
struct Finalize {
    void operator()(sqlite3_stmt *st) const { sqlite3_finalize(st); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

Statement prepare(sqlite3 *db, const char *sql) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "floor_host: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
    return Statement(st);
}

const char *text(sqlite3_stmt *st, int column) {
    const unsigned char *value = sqlite3_column_text(st, column);
    return value != nullptr ? reinterpret_cast<const char *>(value) : "";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: floor_host DB MODULE [ID]\n");
        return 2;
    }
    if (dlopen(argv[2], RTLD_NOW | RTLD_LOCAL) == nullptr) {
        std::fprintf(stderr, "floor_host: %s\n", dlerror());
        return 1;
    }
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(argv[1], &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, CloseDb> db(raw);
    if (rc != SQLITE_OK) {
        std::fprintf(stderr, "floor_host: %s\n", sqlite3_errstr(rc));
        return 1;
    }
    int wanted = 7;
    if (argc > 3) {
        const char *end = argv[3] + std::strlen(argv[3]);
        const auto [stop, ec] = std::from_chars(argv[3], end, wanted);
        if (ec != std::errc() || stop != end) {
            std::fprintf(stderr, "floor_host: not an ID: %s\n", argv[3]);
            return 2;
        }
    }
    std::list<std::string> ids;
    Statement all = prepare(db.get(), "SELECT ID FROM EVNTSERVER");
    while (sqlite3_step(all.get()) == SQLITE_ROW) ids.emplace_back(text(all.get(), 0));
    Statement one = prepare(db.get(), "SELECT ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR "
                                      "FROM EVNTSERVER WHERE ID = ?");
    sqlite3_bind_int(one.get(), 1, wanted);
    while (sqlite3_step(one.get()) == SQLITE_ROW) {
        for (int i = 0; i < 7; ++i) std::printf("%s%s", i > 0 ? "  " : "", text(one.get(), i));
        std::printf("\n");
    }
    std::printf("%zu IDs\n", ids.size());
    return 0;
}
