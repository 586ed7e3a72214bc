// Ways to hand a SOAP envelope to the monitoring server and get its answer.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "moncli/codes.h"

namespace moncli {

// The largest answer accepted unless told otherwise (--max-answer).
inline constexpr std::size_t kDefaultMaxAnswer = 64u * 1024 * 1024;

// What one exchange brought back. The transport knows whether the body is a
// SOAP Fault (the in-process server says so; over HTTP the status tells), so
// nobody reads the body to find out.
struct Exchange {
    SoapStatus status = kSoapOk;  // kSoapOk: `body` holds what the server answered
    std::string body;
    std::string error;            // why, when status is not kSoapOk
    bool fault = false;           // `body` is a SOAP Fault
    // Whether the request may have reached the server: false only when it
    // certainly never left (no connection was made), so that another server
    // may be sent even a change.
    bool requestSent = true;
};

// What a request does, for a transport that can send it to another server
// when one fails: a read may be asked again anywhere; a change is sent
// again only where the first server never received it.
enum class RequestKind { Read, Change };

class Transport {
public:
    virtual ~Transport() = default;
    virtual Exchange exchange(const std::string &envelope) = 0;
    // The exchange of a request whose kind the caller knows; a transport of
    // one server sends it as any other.
    virtual Exchange send(const std::string &envelope, RequestKind kind) {
        (void)kind;
        return exchange(envelope);
    }
    // The exchange within `seconds` instead of the transport's own time,
    // when several servers share one deadline.
    virtual Exchange exchangeWithin(const std::string &envelope, double seconds, RequestKind kind) {
        (void)seconds;
        (void)kind;
        return exchange(envelope);
    }
    // The ID of every event destination, in ID order, where the transport
    // reaches the server without an envelope (in-process): `ids` gets them
    // and the reply's body is empty, or the reply is the server's Fault and
    // `ids` is left alone. Nothing where only a Query can ask.
    virtual std::optional<Exchange> eventIds(std::list<std::string> &ids) {
        (void)ids;
        return std::nullopt;
    }
    // What the transport talks to, for messages: "database PATH", "server
    // URL"; over several servers, the one that answered last.
    virtual std::string describe() const = 0;
};

// The server in this process, on the database at `dbPath`, acting for the
// operating-system user; an answer larger than `maxAnswer` bytes becomes a
// Fault. Null with a reason when the database is unusable.
std::unique_ptr<Transport> openInProcess(const std::string &dbPath, std::size_t maxAnswer,
                                         std::string &error);

}  // namespace moncli
