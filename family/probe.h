// Trying the addresses of event destinations: every address at once, the
// whole try within one time limit. A TCP destination is tried by a
// connection, a mail destination also reads the server's greeting (a 220
// line) and says QUIT, a web destination sends a HEAD request and reads the
// status line. Nothing is sent that an event receiver would act on.
//
// testeventdest runs it in moncli, and the server runs the same code for
// testeventdest --from-server.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace probe {

struct Target {
    std::string host;  // a name, an IPv4 address, or an IPv6 address (with or without brackets)
    std::string port;  // as stored; "0" is the type's usual port (25 mail, 80 web), none for TCP
    char type = 'T';   // T, M or W
};

enum class Result { Ok, Refused, Timeout, NoSuchHost, Unexpected, Unreachable, NoPort };

struct Outcome {
    Result result = Result::Timeout;
    long milliseconds = 0;  // from the start until the result was known
};

// The outcome of each target, in order, within `limit` of the call
// (however many targets there are), with at most `maxOpen` connections
// open at once (the others wait for one to end; those still waiting when
// the time is up are a timeout).
std::vector<Outcome> run(const std::vector<Target> &targets, std::chrono::milliseconds limit,
                         std::size_t maxOpen = 256);

// "ok", "refused", "timeout", "no such host", "unexpected answer",
// "unreachable", "no port".
const char *name(Result result);

}  // namespace probe
