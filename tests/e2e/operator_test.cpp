// What an operator does to a running server: reload it (SIGHUP), and, with
// the database, back it up, stop it and use it as its owner.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/e2e/tools.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::vector<Destination> kDestinations = {
    {3, "ALPHA", "T", "Main events", "a1.example", "7320", "Y"},
    {40, "BETA", "W", "Hooks", "hook.example", "443", "N"},
};

// The one number a query on `path` answers; -1 when it cannot be read.
long long number(const std::string &path, const std::string &sql) {
    const auto value = test_support::selectValue(path, sql);
    return value ? std::stoll(*value) : -1;
}

// The IDs of the event destinations of the file at `path`.
std::set<int> ids(const std::string &path) {
    std::set<int> found;
    for (const auto &row : test_support::selectRows(path, "SELECT ID FROM EVNTSERVER")) found.insert(std::stoi(*row[0]));
    return found;
}

// A copy of the database file alone, as a careless backup takes it, in a
// folder of its own; its path.
std::string copyFileAlone(const std::string &from, const TempDir &dir, const std::string &name) {
    std::filesystem::create_directory(dir.file(name));
    const std::string to = dir.file(name) + "/events.db";
    std::filesystem::copy_file(from, to);
    return to;
}

// A database that the user running the test may view, served on loopback.
class Served : public testing::Test {
protected:
    void SetUp() override {
        makeDatabase(db_, kDestinations);
        // init gave the user running it both rights; a token too now.
        Outcome o = run({kMonserver, "rotate-token", "--db", db_, "--token-file", token_, userName()});
        ASSERT_EQ(o.exitCode, 0) << o.err;
        server_ = std::make_unique<Background>(
            std::vector<std::string>{kMonserver, "serve", "--db", db_, "--listen", "127.0.0.1:0"},
            std::map<std::string, std::optional<std::string>>{}, log_);
        std::optional<std::string> line = server_->firstLine(10s);
        ASSERT_TRUE(line.has_value()) << "monserver serve did not start";
        url_ = "http://" + line->substr(std::string("listening on ").size());
    }
    Outcome create(int id) {
        return remote({"createeventdest", "-i", std::to_string(id), "-p", "NAME=N" + std::to_string(id), "TYPE=T",
                       "HOST1=h" + std::to_string(id) + ".example:7320"});
    }
    Outcome remote(const std::vector<std::string> &args) {
        std::vector<std::string> full = {"--server", url_, "--token-file", token_, "--timeout", "5"};
        full.insert(full.end(), args.begin(), args.end());
        return moncli(full);
    }
    TempDir dir_;
    std::string db_ = dir_.file("events.db"), token_ = dir_.file("token"), log_ = dir_.file("log");
    std::unique_ptr<Background> server_;
    std::string url_;
};

TEST_F(Served, SighupNeverStopsTheServer) {
    for (int i = 0; i < 3; ++i) {
        server_->signal(SIGHUP);
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(server_->running()) << "SIGHUP " << i + 1 << " stopped the server";
        Outcome o = remote({"vieweventdest", "-i", "3"});
        EXPECT_EQ(o.exitCode, 0) << o.err;
        EXPECT_NE(o.out.find("ALPHA"), std::string::npos) << o.out;
    }
    EXPECT_EQ(server_->stop(), 0);
    const std::string log = server_->stderrText();
    std::size_t reloads = 0;
    for (std::size_t at = log.find("reloading on SIGHUP"); at != std::string::npos;
         at = log.find("reloading on SIGHUP", at + 1))
        ++reloads;
    EXPECT_EQ(reloads, 3u) << log;
}

// A token past its expiry is refused with that time and the command that
// gives a new one, in moncli's words and the log's (never the token); the
// rotated token, put over the old file, works at once, and its use shows.
TEST_F(Served, AnExpiredTokenIsRefusedWithItsTimeAndARotationMendsIt) {
    ASSERT_EQ(remote({"vieweventdest", "-i", "3"}).exitCode, 0);
    const std::string old = test_support::readFile(token_).substr(0, 64);
    ASSERT_EQ(execSql(db_, "UPDATE TOKENS SET EXPIRES = '2001-01-01T00:00:00.000Z'"), "");
    Outcome o = remote({"vieweventdest", "-i", "3"});
    EXPECT_EQ(o.exitCode, 2) << o.err;
    EXPECT_NE(o.err.find("the access token of user '" + userName() + "' expired at 2001-01-01T00:00:00.000Z"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("monserver rotate-token --db DATABASE NAME"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("monserver grant"), std::string::npos) << o.err;

    o = run({kMonserver, "rotate-token", "--db", db_, "--token-file", token_, userName()});
    ASSERT_EQ(o.exitCode, 0) << o.err;
    EXPECT_NE(test_support::readFile(token_).substr(0, 64), old);
    o = remote({"vieweventdest", "-i", "3"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    o = run({kMonserver, "users", "--db", db_});
    EXPECT_NE(o.out.find(userName() + "\tview,edit\tcurrent\t20"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("\t-\t-\n"), std::string::npos) << "the new token's use is not shown: " << o.out;

    EXPECT_EQ(server_->stop(), 0);
    const std::string log = server_->stderrText();
    EXPECT_NE(log.find(" 401 "), std::string::npos) << log;
    EXPECT_NE(log.find("user=" + userName()), std::string::npos) << log;
    EXPECT_NE(log.find("expired at 2001-01-01T00:00:00.000Z"), std::string::npos) << log;
    EXPECT_EQ(log.find(old), std::string::npos) << log;
}

// The case that lost data: changes and a granted right are in the -wal
// file while the server runs; after a graceful stop the database file alone
// holds every one of them.
TEST_F(Served, AGracefulStopLeavesEveryChangeInTheFile) {
    for (int id : {100, 101, 102}) ASSERT_EQ(create(id).exitCode, 0);
    ASSERT_EQ(remote({"editeventdest", "-i", "100", "-p", "DESC=changed"}).exitCode, 0);
    ASSERT_EQ(run({kMonserver, "add-user", "--db", db_, "bob"}).exitCode, 0);
    ASSERT_EQ(run({kMonserver, "grant", "--db", db_, "bob", "--view"}).exitCode, 0);
    const long long audited = number(db_, "SELECT COUNT(*) FROM AUDIT");
    ASSERT_GE(audited, 4);  // the four destination changes, and the admin changes where they are audited

    EXPECT_EQ(server_->stop(), 0);
    EXPECT_EQ(server_->stderrText().find("checkpoint"), std::string::npos) << server_->stderrText();
    struct stat wal {};
    EXPECT_TRUE(::stat((db_ + "-wal").c_str(), &wal) != 0 || wal.st_size == 0)
        << "the write-ahead log still holds " << wal.st_size << " bytes";
    const std::string alone = copyFileAlone(db_, dir_, "copy");
    EXPECT_EQ(number(alone, "SELECT COUNT(*) FROM AUDIT"), audited);
    EXPECT_EQ(number(alone, "SELECT MAY_VIEW FROM USERS WHERE NAME = 'bob'"), 1);
    EXPECT_EQ(ids(alone), (std::set<int>{3, 40, 100, 101, 102}));
}

// Backups taken while the server serves a stream of changes: each is a
// whole, checked, private copy of one committed state holding every change
// committed before it started.
TEST_F(Served, ABackupWhileChangesAreMadeHoldsEveryCommittedOne) {
    std::atomic<bool> stop{false};
    std::atomic<int> committed{0};  // changes 200 .. 200 + committed - 1 are done
    std::thread writer([&] {
        for (int id = 200; id < 999 && !stop; ++id) {
            if (create(id).exitCode != 0) break;
            committed = id - 200 + 1;
        }
    });
    while (committed < 5) std::this_thread::sleep_for(10ms);
    for (int round = 0; round < 3; ++round) {
        const int before = committed;
        const std::string copy = dir_.file("backup" + std::to_string(round) + ".db");
        Outcome o = run({kMonserver, "backup", "--db", db_, "--to", copy});
        ASSERT_EQ(o.exitCode, 0) << o.err;
        struct stat st {};
        ASSERT_EQ(::stat(copy.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_FALSE(std::filesystem::exists(copy + "-wal"));
        Outcome check = run({kMonserver, "check", "--db", copy});
        EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
        const std::set<int> saved = ids(copy);
        for (int id = 200; id < 200 + before; ++id) EXPECT_EQ(saved.count(id), 1u) << "lost change " << id;
        // One state: each destination made is there with its audit row.
        EXPECT_EQ(number(copy, "SELECT COUNT(*) FROM AUDIT WHERE ID >= 200"),
                  number(copy, "SELECT COUNT(*) FROM EVNTSERVER WHERE ID >= 200"));
        // One file in rollback-journal mode: the header's read and write versions are 1.
        std::ifstream header(copy, std::ios::binary);
        char bytes[20] = {};
        header.read(bytes, sizeof bytes);
        EXPECT_EQ(bytes[18], 1);
        EXPECT_EQ(bytes[19], 1);
    }
    stop = true;
    writer.join();
    EXPECT_GE(committed, 5);
}

TEST_F(Served, ABackupNeverReplacesAFile) {
    const std::string existing = dir_.file("existing.db");
    std::ofstream(existing) << "keep";
    Outcome o = run({kMonserver, "backup", "--db", db_, "--to", existing});
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_NE(o.err.find("File exists"), std::string::npos) << o.err;
    std::ifstream in(existing);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    Outcome missing = run({kMonserver, "backup", "--db", dir_.file("none.db"), "--to", dir_.file("new.db")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("new.db"))) << "a failed backup left its file";
}

// --db, else MONSERVER_DB, else the packaged path.
TEST(DatabasePath, FlagThenEnvironmentThenThePackagedPath) {
    TempDir dir;
    const std::string db = dir.file("events.db");
    makeDatabase(db, kDestinations);
    RunOptions fromEnv;
    fromEnv.env["MONSERVER_DB"] = db;
    Outcome o = run({kMonserver, "check"}, fromEnv);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out, db + ": ok\n");
    RunOptions elsewhere;
    elsewhere.env["MONSERVER_DB"] = dir.file("missing.db");
    o = run({kMonserver, "check", "--db", db}, elsewhere);
    EXPECT_EQ(o.out, db + ": ok\n") << o.err;
    if (!std::filesystem::exists("/var/lib/monserver/events.db")) {
        RunOptions none;
        none.env["MONSERVER_DB"] = std::nullopt;
        o = run({kMonserver, "check"}, none);
        EXPECT_EQ(o.exitCode, 1);
        EXPECT_NE(o.err.find("/var/lib/monserver/events.db"), std::string::npos) << o.err;
    }
}

// On a fresh account moncli's default database and its folder are missing:
// the command moncli gives makes both, and moncli then works.
TEST(DatabasePath, TheAdviceForAMissingDefaultDatabaseWorksOnAFreshAccount) {
    TempDir home;
    RunOptions fresh;
    fresh.env["HOME"] = home.path();
    fresh.env["XDG_DATA_HOME"] = std::nullopt;
    fresh.env["PATH"] = std::filesystem::path(kMonserver).parent_path().string() + ":/usr/bin:/bin";
    Outcome o = moncli({"vieweventdest", "-i", "0"}, fresh);
    ASSERT_EQ(o.exitCode, 69) << o.err;
    const std::string marker = "create it with: ";
    const std::size_t at = o.err.find(marker);
    ASSERT_NE(at, std::string::npos) << o.err;
    std::string advice = o.err.substr(at + marker.size());
    advice = advice.substr(0, advice.find('\n'));
    const std::size_t optional = advice.find(" [--sample]");
    ASSERT_NE(optional, std::string::npos) << advice;
    advice.replace(optional, std::string(" [--sample]").size(), " --sample");
    EXPECT_NE(advice.find("mkdir -p "), std::string::npos) << advice;
    o = run({"/bin/bash", "-c", advice}, fresh);
    ASSERT_EQ(o.exitCode, 0) << advice << ": " << o.err;
    o = moncli({"vieweventdest", "-i", "0"}, fresh);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_NE(o.out.find("EVENTS_MAIN"), std::string::npos) << o.out;
}

// Root running the admin subcommands on a database that another user owns
// (here "nobody"): each acts as that user, so every file it leaves is the
// owner's; a -wal file left by root earlier is refused before anything is
// touched, with the command that works.
class AsOwner : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        const passwd *nobody = ::getpwnam("nobody");
        if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
        uid_ = nobody->pw_uid;
        gid_ = nobody->pw_gid;
        ::chmod(dir_.path().c_str(), 0755);
        ASSERT_EQ(::mkdir(folder_.c_str(), 0750), 0);
        ASSERT_EQ(::chown(folder_.c_str(), uid_, gid_), 0);
        Outcome o = run({kMonserver, "init", "--db", db_, "--sample"});
        ASSERT_EQ(o.exitCode, 0) << o.err;
    }
    // Every file in the folder belongs to the owner.
    void expectOwnersFiles(const std::string &after) {
        for (const auto &entry : std::filesystem::directory_iterator(folder_)) {
            struct stat st {};
            ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, uid_) << entry.path() << " after " << after;
        }
    }
    TempDir dir_;
    std::string folder_ = dir_.file("state"), db_ = folder_ + "/events.db";
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

TEST_F(AsOwner, EachAdminSubcommandLeavesOnlyTheOwnersFiles) {
    expectOwnersFiles("init into the owner's folder");
    const std::vector<std::vector<std::string>> commands = {
        {"add-user", "--db", db_, "alice", "--may-view", "--may-edit"},
        {"grant", "--db", db_, "alice", "--view"},
        {"revoke", "--db", db_, "alice", "--edit"},
        {"add-user", "--db", db_, "carol"},
        {"rotate-token", "--db", db_, "carol", "--overlap", "1h"},
        {"check", "--db", db_},
        {"audit", "--db", db_},
        {"users", "--db", db_},
        {"remove-user", "--db", db_, "carol"},
        {"backup", "--db", db_, "--to", folder_ + "/copy.db"},
    };
    for (const auto &args : commands) {
        std::vector<std::string> argv = {kMonserver};
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome o = run(argv);
        EXPECT_EQ(o.exitCode, 0) << args[0] << ": " << o.err;
        EXPECT_NE(o.err.find("acting as nobody"), std::string::npos) << args[0] << ": " << o.err;
        expectOwnersFiles(args[0]);
    }
    EXPECT_EQ(number(db_, "SELECT MAY_VIEW + 2 * MAY_EDIT FROM USERS WHERE NAME = 'alice'"), 1);
}

// The audit names the person who ran the command, not the owner it acted
// as: root as root, a sudo user as that user acting as the owner; a
// SUDO_USER that sudo cannot have set (its SUDO_UID is another user's, or
// there is no such user) is not believed.
TEST_F(AsOwner, TheAuditNamesWhoRanTheCommand) {
    const passwd *daemon = ::getpwnam("daemon");
    if (daemon == nullptr) GTEST_SKIP() << "no user daemon";
    const std::string daemonUid = std::to_string(daemon->pw_uid);
    ASSERT_EQ(run({kMonserver, "add-user", "--db", db_, "alice"}).exitCode, 0);
    struct Case {
        std::optional<std::string> sudoUser, sudoUid;
        std::string audited;
    } cases[] = {
        {std::nullopt, std::nullopt, "root"},
        {"daemon", daemonUid, "daemon (as nobody)"},
        {"daemon", std::to_string(daemon->pw_uid + 4242), "root"},
        {"no-such-user", daemonUid, "root"},
        {"daemon", std::nullopt, "root"},
    };
    bool view = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sudoUser.value_or("-") + " " + c.sudoUid.value_or("-"));
        RunOptions options;
        options.env["SUDO_USER"] = c.sudoUser;
        options.env["SUDO_UID"] = c.sudoUid;
        // Each run changes a right, so that each leaves a row.
        Outcome o = run({kMonserver, view ? "grant" : "revoke", "--db", db_, "alice", "--view"}, options);
        view = !view;
        ASSERT_EQ(o.exitCode, 0) << o.err;
        o = run({kMonserver, "audit", "--db", db_, "--format", "json"});
        ASSERT_EQ(o.exitCode, 0) << o.err;
        const std::size_t last = o.out.rfind("{\"time\"");
        ASSERT_NE(last, std::string::npos) << o.out;
        EXPECT_NE(o.out.find("\"user\":\"" + c.audited + "\",\"command\":\"rights\"", last), std::string::npos)
            << o.out.substr(last);
    }
}

// Root writes a backup where root may write, the copy made as the owner:
// the file is root's, the database's folder keeps only the owner's files; a
// folder of the owner's gets a copy of the owner's, named by the time;
// standard output gets the copy's bytes. A copy that fails leaves no file.
TEST_F(AsOwner, RootsBackupGoesWhereRootMayWrite) {
    struct Case {
        std::string to;
        uid_t owner;
    } cases[] = {
        {dir_.file("root-copy.db"), 0},
        {folder_ + "/", uid_},
        {"-", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.to);
        Outcome o = run({kMonserver, "backup", "--db", db_, "--to", c.to});
        ASSERT_EQ(o.exitCode, 0) << o.err;
        std::string copy = c.to;
        if (c.to == "-") {
            copy = dir_.file("from-stdout.db");
            std::ofstream(copy, std::ios::binary) << o.out;
        } else if (c.to.back() == '/') {
            for (const auto &entry : std::filesystem::directory_iterator(folder_))
                if (entry.path().filename().string().rfind("events-", 0) == 0) copy = entry.path().string();
            ASSERT_NE(copy, c.to) << "no events-TIME.db in " << folder_;
        }
        struct stat st {};
        ASSERT_EQ(::stat(copy.c_str(), &st), 0) << copy;
        if (c.to != "-") {
            EXPECT_EQ(st.st_uid, c.owner);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
        EXPECT_EQ(ids(copy), (std::set<int>{0, 1, 2, 5, 10, 11, 12, 20, 100, 250, 500, 999})) << o.err;
        EXPECT_EQ(run({kMonserver, "check", "--db", copy}).out, copy + ": ok\n");
        expectOwnersFiles("backup --to " + c.to);
    }
    // Two copies into one folder within a second get names of their own.
    for (int i = 0; i < 2; ++i) {
        Outcome again = run({kMonserver, "backup", "--db", db_, "--to", folder_});
        EXPECT_EQ(again.exitCode, 0) << again.err;
    }
    int copies = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder_))
        copies += entry.path().filename().string().rfind("events-", 0) == 0;
    EXPECT_EQ(copies, 3);
    // A copy that cannot be made (no database) leaves no file of root's.
    const std::string text = folder_ + "/text.db";
    std::ofstream(text) << "not a database";
    ASSERT_EQ(::chown(text.c_str(), uid_, gid_), 0);
    Outcome o = run({kMonserver, "backup", "--db", text, "--to", dir_.file("failed.db")});
    EXPECT_EQ(o.exitCode, 1) << o.err;
    EXPECT_NE(o.err.find("no copy was made"), std::string::npos) << o.err;
    EXPECT_FALSE(std::filesystem::exists(dir_.file("failed.db")));
    o = run({kMonserver, "backup", "--db", db_, "--to", dir_.file("root-copy.db")});
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_NE(o.err.find("never replaces a file"), std::string::npos) << o.err;
}

TEST_F(AsOwner, ARootOwnedLogIsRefusedWithTheCommandThatWorks) {
    ASSERT_EQ(run({kMonserver, "add-user", "--db", db_, "alice"}).exitCode, 0);
    // What an older monserver run as root left behind.
    std::ofstream(db_ + "-wal").close();
    Outcome o = run({kMonserver, "grant", "--db", db_, "alice", "--view"});
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_NE(o.err.find("runuser -u nobody -- "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("grant --db " + db_ + " alice --view"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("nothing was changed"), std::string::npos) << o.err;
    std::filesystem::remove(db_ + "-wal");
    EXPECT_EQ(number(db_, "SELECT MAY_VIEW FROM USERS WHERE NAME = 'alice'"), 0);
}

// The token file is written by the person who asked for it, not by the
// database's owner the command acts as: root's is root's, a sudo user's is
// that user's, each mode 0600, so that moncli run by that person takes it.
// A link, another user's file, or a change that fails leave everything as
// it was, and no file of the owner's appears beside the database.
TEST_F(AsOwner, TheTokenFileIsWrittenByWhoAskedForIt) {
    const passwd *daemon = ::getpwnam("daemon");
    if (daemon == nullptr) GTEST_SKIP() << "no user daemon";
    ASSERT_EQ(run({kMonserver, "add-user", "--db", db_, "alice", "--may-view"}).exitCode, 0);
    const std::string daemons = dir_.file("daemons");
    ASSERT_EQ(::mkdir(daemons.c_str(), 0700), 0);
    ASSERT_EQ(::chown(daemons.c_str(), daemon->pw_uid, daemon->pw_gid), 0);
    const std::string own = dir_.file("own.token"), others = dir_.file("others.token"),
                      link = dir_.file("link.token"), target = dir_.file("target");
    for (const std::string &file : {own, others, target}) test_support::writeFile(file, "old\n");
    ASSERT_EQ(::chown(others.c_str(), uid_, gid_), 0);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

    struct Case {
        const char *name;
        std::string file, user;
        bool sudo;
        int status;
        uid_t owner;
        const char *says;
    } cases[] = {
        {"root, a new file", dir_.file("root.token"), "alice", false, 0, 0, "its token is in"},
        {"root, its own file", own, "alice", false, 0, 0, "its token is in"},
        {"a sudo user", daemons + "/alice.token", "alice", true, 0, daemon->pw_uid, "its token is in"},
        {"another user's file", others, "alice", false, 1, uid_, "never replaces another's"},
        {"a link", link, "alice", false, 1, 0, "symbolic link"},
        {"a user that does not exist", dir_.file("nobody.token"), "carl", false, 1, 0, "no user carl"},
        {"a sudo user where it may not write", dir_.file("denied.token"), "alice", true, 1, 0, "Permission denied"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        if (c.sudo) {
            options.env["SUDO_USER"] = "daemon";
            options.env["SUDO_UID"] = std::to_string(daemon->pw_uid);
        }
        const long long tokens = number(db_, "SELECT count(*) FROM TOKENS");
        const std::string before = test_support::readFile(c.file);
        Outcome o = run({kMonserver, "rotate-token", "--db", db_, c.user, "--token-file", c.file}, options);
        EXPECT_EQ(o.exitCode, c.status) << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        expectOwnersFiles(c.name);
        struct stat st {};
        if (c.status != 0) {
            EXPECT_EQ(number(db_, "SELECT count(*) FROM TOKENS"), tokens);
            EXPECT_EQ(test_support::readFile(c.file), before);
            continue;
        }
        ASSERT_EQ(::lstat(c.file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(test_support::readFile(c.file).size(), 65u);
    }
    EXPECT_EQ(test_support::readFile(target), "old\n");
    // No temporary file is left in any folder.
    for (const std::string &folder : {dir_.path(), daemons})
        for (const auto &entry : std::filesystem::directory_iterator(folder))
            EXPECT_NE(entry.path().filename().string().rfind('.', 0), 0u) << entry.path();

    // moncli run by root takes root's file (it goes on to a server that is
    // not there), and refuses the sudo user's, which is not root's.
    const std::vector<std::string> view = {"--server", "http://127.0.0.1:9", "vieweventdest", "-i", "3"};
    auto withToken = [&](const std::string &file) {
        std::vector<std::string> args = {"--token-file", file};
        args.insert(args.end(), view.begin(), view.end());
        return moncli(args);
    };
    EXPECT_NE(withToken(dir_.file("root.token")).exitCode, 77);
    EXPECT_EQ(withToken(daemons + "/alice.token").exitCode, 77);
}

// A link that the owner made in its folder to a file only root may change:
// root's command acts as the link's owner, never as the owner of what it
// points to, so the file behind it is not touched.
TEST_F(AsOwner, ALinkToARootFileIsNotFollowedToFindTheOwner) {
    const std::string rootDb = dir_.file("root.db");
    ASSERT_EQ(run({kMonserver, "init", "--db", rootDb}).exitCode, 0);
    const std::string link = folder_ + "/link.db";
    ASSERT_EQ(::symlink(rootDb.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), uid_, gid_), 0);
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"add-user", "--db", link, "mallory", "--may-view", "--may-edit"},
             {"grant", "--db", link, "root", "--edit"}}) {
        std::vector<std::string> argv = {kMonserver};
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome o = run(argv);
        EXPECT_EQ(o.exitCode, 1) << args[0] << ": " << o.err;
        EXPECT_NE(o.err.find("acting as nobody"), std::string::npos) << args[0] << ": " << o.err;
    }
    EXPECT_EQ(number(rootDb, "SELECT count(*) FROM USERS WHERE NAME = 'mallory'"), 0);
}


// Whatever the command, a --db that is a FIFO, a folder or a socket is
// refused before anything opens it (a FIFO would wait for a writer).
TEST(DatabasePath, EveryCommandRefusesAFileThatIsNotADatabaseWithoutWaiting) {
    TempDir dir;
    const std::string fifo = dir.file("events.fifo"), folder = dir.file("events.dir");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::vector<std::vector<std::string>> commands = {
        {"users"}, {"check"}, {"audit"}, {"grant", "alice", "--view"}, {"revoke", "alice", "--view"},
        {"add-user", "alice"}, {"remove-user", "alice"}, {"backup", "--to", dir.file("copy.db")},
        {"serve", "--listen", "127.0.0.1:0"}, {"init"},
    };
    for (const std::string &path : {fifo, folder}) {
        for (const auto &args : commands) {
            SCOPED_TRACE(path + ": " + args[0]);
            std::vector<std::string> argv = {kMonserver, args[0], "--db", path};
            argv.insert(argv.end(), args.begin() + 1, args.end());
            RunOptions options;
            options.limit = std::chrono::seconds(10);
            const Outcome o = run(argv, options);
            EXPECT_FALSE(o.timedOut);
            EXPECT_EQ(o.exitCode, 1) << o.err;
            EXPECT_NE(o.err.find(path + " is a " + (path == fifo ? "FIFO" : "folder") + ", not a database file"),
                      std::string::npos)
                << o.err;
            EXPECT_EQ(o.out, "");
        }
    }
}

}  // namespace
}  // namespace e2e
