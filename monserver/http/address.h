// Listen addresses: HOST:PORT or [IPV6]:PORT.
#pragma once

#include <string>

struct sockaddr;

namespace monserver {

struct ListenAddress {
    std::string host;  // without brackets
    int port = 0;
    std::string text() const;  // HOST:PORT, an IPv6 host in brackets
};

// Reads HOST:PORT or [IPV6]:PORT; false with the reason in `error`.
bool parseListenAddress(const std::string &text, ListenAddress &address, std::string &error);

// The numeric host of a socket address ("127.0.0.1", "::1"); "-" when it
// has none.
std::string numericHost(const sockaddr *address);

// True for a host that names the loopback interface: 127.0.0.0/8, ::1
// (also as ::ffff:127.x.x.x) or "localhost".
bool isLoopback(const std::string &host);

}  // namespace monserver
