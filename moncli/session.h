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
#include "soap/soap.h"

namespace moncli {

class Session {
public:
    struct OpenFailure {
        int exitCode;         // kExitUnavailable, kExitTimeout or kExitProtocol
        std::string message;
    };

    // Asks the server whether the user holds `right` ("view" or "edit", what
    // the command needs). A refusal is an answer (the session opens,
    // mayView() is false); a server that cannot be reached or gives no usable
    // answer is an OpenFailure.
    static std::variant<std::unique_ptr<Session>, OpenFailure> open(
        std::unique_ptr<Transport> transport, std::string_view right = "view");

    bool mayView() const { return mayView_; }

    // Sends the SQL text as a Query. Returns a SoapStatus; whenever the server
    // answered, *response points to the answer (a Fault included), kept until
    // releaseAnswers(); otherwise it is null.
    int query(std::string_view sql, const char **response);

    // Appends the ID of every event destination; a SoapStatus.
    int eventIds(std::list<std::string> &ids);

    // The table read from an answer that query() handed out, so that the
    // response parser need not read the same text again; null when
    // `response` is not such an answer or holds no table.
    const soap::PackedTable *tableOf(const char *response) const;
    // Lets go of that table once its reader has taken what it needs, so that
    // its memory serves what comes next; the answer's text stays.
    void forgetTable(const char *response);

    // Frees the answers handed out by query(); called when the command returns.
    void releaseAnswers() { answers_.clear(); }

    // What went wrong in the session, in words for the user, oldest first.
    const std::vector<std::string> &notes() const { return notes_; }
    void note(std::string text) { notes_.push_back(std::move(text)); }

private:
    explicit Session(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

    std::unique_ptr<Transport> transport_;
    bool mayView_ = false;
    struct Answer {
        std::string body;
        std::optional<soap::PackedTable> table;
    };
    std::deque<Answer> answers_;
    std::vector<std::string> notes_;
};

}  // namespace moncli
