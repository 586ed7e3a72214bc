// A session with the monitoring server: the transport, what the server said
// about the user's rights when the session opened, and the answers that the
// command still reads.
#pragma once

#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "moncli/transport.h"
#include "soap/fault.h"

namespace moncli {

class Session {
public:
    struct OpenFailure {
        int exitCode;         // kExitUnavailable, kExitTimeout or kExitProtocol
        std::string message;
    };

    // Asks the server whether the user holds `right` ("view" or "edit", what
    // the command needs). A refusal is an answer (the session opens,
    // hasRight() is false); a server that cannot be reached or gives no usable
    // answer is an OpenFailure.
    static std::variant<std::unique_ptr<Session>, OpenFailure> open(
        std::unique_ptr<Transport> transport, std::string_view right = "view");

    bool hasRight() const { return hasRight_; }

    // Sends the SQL text as a Query. Returns a SoapStatus: a Fault is read
    // here, for its status and the user's note; any other answer is left to
    // its reader. Whenever the server answered, *response points to the
    // answer (a Fault included), kept until releaseAnswers(); otherwise null.
    int query(std::string_view sql, const char **response);

    // The ID of every event destination, straight from the transport where
    // it can (see Transport::eventIds): a SoapStatus, a Fault read as query()
    // reads it. Nothing where only a Query can ask.
    std::optional<int> eventIds(std::list<std::string> &ids);

    // Whether a change went out and no answer came back (a timeout, a cut
    // connection), so that nobody knows whether the server made it.
    bool outcomeUnknown() const { return outcomeUnknown_; }

    // Frees the answers handed out by query(); called when the command returns.
    void releaseAnswers() { answers_.clear(); }

    // The server's latest NotAuthorized Fault; null when it sent none (it
    // answered a plain "no" to the right asked for, or refused by HTTP
    // status alone).
    const soap::Fault *refusal() const { return refusal_ ? &*refusal_ : nullptr; }

    // What went wrong in the session, in words for the user, oldest first.
    const std::vector<std::string> &notes() const { return notes_; }
    void note(std::string text) { notes_.push_back(std::move(text)); }
    // Whether note `i` tells of a Fault whose status (Exists, NotFound,
    // Conflict) the command reads and reports in its own message.
    bool toldByStatus(std::size_t i) const { return i < toldByStatus_.size() && toldByStatus_[i]; }

private:
    // The status of an answer that arrived; a Fault is read for its status
    // and the user's note (also in `why`). *response points to the answer,
    // kept until releaseAnswers().
    int settle(Exchange reply, const char **response, std::string &why);

    explicit Session(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

    std::unique_ptr<Transport> transport_;
    bool hasRight_ = false;
    bool outcomeUnknown_ = false;
    std::deque<std::string> answers_;
    std::vector<std::string> notes_;
    std::vector<bool> toldByStatus_;  // by note
    std::optional<soap::Fault> refusal_;
};

}  // namespace moncli
