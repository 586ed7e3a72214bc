// When each access token was last used, recorded in the store without
// costing a write per request: a token is written at most once an interval
// (a minute), by one request at a time, waiting for no lock; a write that
// fails (a busy or read-only database) is dropped and tried again in the
// next interval, and never refuses the request.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace monserver {

namespace store {
class Connection;
}

class TokenUse {
public:
    using Hash = std::array<unsigned char, 32>;
    using Clock = std::chrono::steady_clock;

    explicit TokenUse(Clock::duration interval = std::chrono::minutes(1));
    ~TokenUse();
    TokenUse(const TokenUse &) = delete;
    TokenUse &operator=(const TokenUse &) = delete;

    // The token whose hash this is was used at `now`: records it in the
    // store at `location` unless it was recorded less than an interval ago.
    // True when it wrote.
    bool note(const std::string &location, const Hash &hash, Clock::time_point now = Clock::now()) noexcept;

private:
    Clock::duration interval_;
    std::mutex seen_;                        // guards last_
    std::map<Hash, Clock::time_point> last_;  // when each token was last written (or tried)
    std::mutex writing_;                     // guards writer_; held by one request at a time
    std::unique_ptr<store::Connection> writer_;
};

}  // namespace monserver
