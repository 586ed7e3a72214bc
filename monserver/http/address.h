// Listen addresses: HOST:PORT or [IPV6]:PORT.
#pragma once

#include <string>

namespace monserver {

struct ListenAddress {
    std::string host;  // without brackets
    int port = 0;
    std::string text() const;  // HOST:PORT, an IPv6 host in brackets
};

// Reads HOST:PORT or [IPV6]:PORT; false with the reason in `error`.
bool parseListenAddress(const std::string &text, ListenAddress &address, std::string &error);

}  // namespace monserver
