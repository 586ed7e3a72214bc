// Several monitoring servers behind one transport: each exchange goes to
// them in turn, within one deadline, until one answers. A read may go on to
// the next server after any failure; a change only while no server has
// received it. Nothing is remembered from one run of moncli to the next.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "moncli/transport.h"

namespace moncli {

// The URLs of a --server value, separated by commas, blanks around each one
// ignored. Nothing, with why in `error`, when an entry is empty or a URL is
// named twice.
std::optional<std::vector<std::string>> splitServerList(std::string_view text, std::string &error);

// What a Query's text does: a read when it is one SELECT, HISTORY or TEST
// statement; anything else (a change, a plan of changes, a revert, text that
// cannot be read) counts as a change.
RequestKind requestKindOf(std::string_view sql);

class ServerList final : public Transport {
public:
    struct Server {
        std::string url;
        std::unique_ptr<Transport> transport;
    };
    using Tell = std::function<void(const std::string &)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `seconds` is the time of one exchange over all the servers. `tell`
    // hears which server answered whenever that is not the first of the list
    // and not the one told before.
    ServerList(std::vector<Server> servers, double seconds, Tell tell, Clock clock = {});

    // An exchange of unknown kind is sent as a change.
    Exchange exchange(const std::string &envelope) override {
        return send(envelope, RequestKind::Change);
    }
    Exchange send(const std::string &envelope, RequestKind kind) override;
    // The server that answered or took the last request; "servers A, B" when
    // none did.
    std::string describe() const override;

private:
    // Whether a reply is the server's answer rather than its failure: a
    // refusal of the caller (an HTTP refusal, a Fault of the client's kind)
    // is an answer; a Fault of the server's own trouble is not.
    static bool isAnswer(const Exchange &reply);
    void tellAnswered(std::size_t index, const std::vector<std::string> &failures);

    std::vector<Server> servers_;
    std::chrono::steady_clock::duration time_;
    Tell tell_;
    Clock clock_;
    std::size_t current_ = 0;                // tried first: the one that answered last
    std::optional<std::size_t> reached_ = 0; // named by describe(); none after all failed
    std::optional<std::size_t> told_;        // the server last named to the user
};

}  // namespace moncli
