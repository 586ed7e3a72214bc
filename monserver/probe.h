// testeventdest --from-server: the server tries the addresses of
// destinations in its table, from where it stands (family/probe.h does the
// trying), for a user who may view them. The request is
//
//   TEST TQCAT.EVNTSERVER WHERE condition WITHIN milliseconds
//
// (the condition as a SELECT's), and the answer a table of ID, ADDRESS,
// RESULT, MS, a row per address. Only addresses stored in the table are
// tried, never one the request names, and within bounds, so that the
// server cannot be used to scan a network: the whole test within at most
// kMaxWait, at most kMaxInFlight addresses being tried at once over all
// requests, and at most kPerUserPerMinute addresses a user in any minute.
// A request past a bound gets ServerBusy and tries nothing.
#pragma once

#include "monserver/reply.h"
#include "monserver/sql/statement.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace monserver {

struct ProbeRequest {
    sql::Select select;  // of ID, SRVRTYPE, HOSTNAME, PORT with the request's condition
    std::chrono::milliseconds wait{0};
};

// Nothing when `text` is not a TEST request; else the request, or why it is refused.
std::optional<std::variant<ProbeRequest, sql::Error>> readProbe(std::string_view text);

class Prober {
public:
    static constexpr std::chrono::milliseconds kMaxWait{10000};
    static constexpr std::size_t kMaxInFlight = 256;
    static constexpr std::size_t kPerUserPerMinute = 240;
    static constexpr std::size_t kOpenPerRequest = 32;

    // Tries the addresses of `rows` (the SELECT's answer) for `user`.
    Reply run(std::string_view user, std::string_view rows, std::chrono::milliseconds wait);

private:
    // Takes room for `addresses` tries, or says why not.
    std::optional<std::string> reserve(const std::string &user, std::size_t addresses);

    std::mutex mutex_;
    std::size_t inFlight_ = 0;
    // Per user, when each of the last minute's tries began.
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>, std::less<>> tries_;
};

}  // namespace monserver
