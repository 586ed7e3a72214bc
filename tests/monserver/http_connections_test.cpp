// The connection table's limits without the HTTP library: connections are
// socket pairs, the server's end handed to the table as the accepting
// thread hands it, and "started" as the library would report it. A cut
// connection is seen from the peer's end, as an end of file.
#include "monserver/http/budget.h"
#include "monserver/http/connections.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using monserver::Connections;
using Admission = Connections::Admission;

// One connection: the server's end (handed to the table), the peer's end
// (watched), and its state once the table has it started.
struct Pair {
    int server = -1, peer = -1;
    std::unique_ptr<monserver::ConnectionState> state;
};

class ConnectionTable : public ::testing::Test {
protected:
    // Four from one address, three of them without a token.
    ConnectionTable() : table_(limits(), answers_) {}

    static monserver::ConnectionLimits limits() {
        monserver::ConnectionLimits limits;
        limits.total = 100;
        limits.unprovenTotal = 75;
        limits.perPeer = 4;
        limits.unprovenPerPeer = 3;
        return limits;
    }

    ~ConnectionTable() override {
        for (Pair &pair : pairs_) {
            if (pair.state) table_.closed(*pair.state, false);
            if (pair.server >= 0) ::close(pair.server);
            ::close(pair.peer);
        }
    }

    // A new connection from `address`, offered to the table; its index.
    std::size_t connect(Admission expected, const std::string &address = "127.0.0.1") {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        pairs_.push_back({ends[0], ends[1], nullptr});
        EXPECT_EQ(table_.admit(ends[0], address), expected) << "connection " << pairs_.size() - 1;
        if (expected != Admission::Admitted) {
            ::close(pairs_.back().server);
            pairs_.back().server = -1;
        }
        return pairs_.size() - 1;
    }

    // The library starts connection `i`.
    monserver::ConnectionState &start(std::size_t i, const std::string &address = "127.0.0.1") {
        pairs_[i].state = table_.opened(pairs_[i].server, address);
        return *pairs_[i].state;
    }

    // Which connections the peer sees shut down (refused ones included).
    std::vector<std::size_t> cut() const {
        std::vector<std::size_t> seen;
        for (std::size_t i = 0; i < pairs_.size(); ++i) {
            if (pairs_[i].server < 0) continue;
            pollfd watched{pairs_[i].peer, POLLIN, 0};
            char byte;
            if (::poll(&watched, 1, 0) > 0 && ::recv(pairs_[i].peer, &byte, 1, MSG_DONTWAIT) == 0) seen.push_back(i);
        }
        return seen;
    }

    monserver::Budget answers_{1 << 20};
    Connections table_;
    std::vector<Pair> pairs_;
};

using Cut = std::vector<std::size_t>;

// Connections the event loops have not started yet count against the
// cap like any other: a newer one takes the oldest one's place, and the
// library later starts the displaced one already cut.
TEST_F(ConnectionTable, ConnectionsNotYetStartedAreDisplacedAtTheCapOldestFirst) {
    for (int i = 0; i < 4; ++i) connect(Admission::Admitted);
    EXPECT_TRUE(cut().empty()) << "the tokenless quota applies only once a connection starts";
    connect(Admission::Admitted);
    EXPECT_EQ(cut(), (Cut{0}));
    connect(Admission::Admitted);
    EXPECT_EQ(cut(), (Cut{0, 1}));

    const monserver::ConnectionState &late = start(0);
    EXPECT_TRUE(late.cut);
    EXPECT_FALSE(table_.closed(late, false)) << "a displaced connection is not logged as one that timed out";
    pairs_[0].state.reset();
    connect(Admission::Admitted);
    EXPECT_EQ(cut(), (Cut{0, 1, 2}));
    EXPECT_EQ(table_.takeRefusals().displaced, 3u);
}

// Started and waiting connections compete at the cap by when they were
// handed over, not by when they started.
TEST_F(ConnectionTable, TheOldestHandedOverGoesFirstWhetherStartedOrNot) {
    for (int i = 0; i < 4; ++i) connect(Admission::Admitted);
    start(1);
    connect(Admission::Admitted);
    EXPECT_EQ(cut(), (Cut{0}));
    connect(Admission::Admitted);
    EXPECT_EQ(cut(), (Cut{0, 1}));
    EXPECT_TRUE(pairs_[1].state->cut);
}

// Of the started connections, three may be without a token: the fourth
// to start cuts the oldest one that has sent no headers, itself when every
// other has; a token shown frees its place.
TEST_F(ConnectionTable, TheTokenlessQuotaIsKeptAsConnectionsStart) {
    for (int i = 0; i < 4; ++i) connect(Admission::Admitted);
    for (std::size_t i = 0; i < 3; ++i) start(i);
    EXPECT_TRUE(cut().empty());
    start(3);
    EXPECT_EQ(cut(), (Cut{0}));

    for (std::size_t i = 1; i <= 3; ++i) table_.headersIn(*pairs_[i].state);
    connect(Admission::Admitted);
    EXPECT_TRUE(start(4).cut);
    EXPECT_EQ(cut(), (Cut{0, 4}));

    table_.proven(*pairs_[1].state);
    connect(Admission::Admitted);
    EXPECT_FALSE(start(5).cut);
    EXPECT_EQ(cut(), (Cut{0, 4}));
}

// Connections that have sent their headers or shown a token are never
// displaced; with nothing else to cut, a new one is refused. Another
// address is not touched.
TEST_F(ConnectionTable, ConnectionsWithHeadersOrATokenAreNeverDisplaced) {
    connect(Admission::Admitted, "127.0.0.2");
    for (std::size_t i = 1; i <= 3; ++i) {
        connect(Admission::Admitted);
        monserver::ConnectionState &state = start(i);
        if (i == 1) table_.proven(state);
        else table_.headersIn(state);
    }
    connect(Admission::Admitted);
    EXPECT_TRUE(cut().empty());
    // At the cap: the one silent connection gives way.
    connect(Admission::Admitted);
    EXPECT_EQ(cut(), (Cut{4}));
    table_.headersIn(start(5));
    connect(Admission::AtPeerLimit);
    EXPECT_EQ(cut(), (Cut{4})) << "the other address's connection was cut";
}

// A connection the library refuses, or drops without starting it, no
// longer counts: the next one is admitted without displacing anyone.
TEST_F(ConnectionTable, AConnectionTheLibraryDropsNoLongerCounts) {
    for (int i = 0; i < 4; ++i) connect(Admission::Admitted);
    table_.handOverFailed(pairs_[1].server);
    ::close(pairs_[1].server);
    pairs_[1].server = -1;
    connect(Admission::Admitted);
    EXPECT_TRUE(cut().empty());

    // Dropped unannounced: the descriptor's number comes back with a new
    // connection.
    const int number = pairs_[2].server;
    ::close(number);
    pairs_[2].server = -1;
    const std::size_t next = connect(Admission::Admitted);
    ASSERT_EQ(pairs_[next].server, number);
    EXPECT_TRUE(cut().empty());
}

}  // namespace
