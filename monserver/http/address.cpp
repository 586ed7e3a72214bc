#include "monserver/http/address.h"

#include <charconv>
#include <string_view>

namespace monserver {

std::string ListenAddress::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool parseListenAddress(const std::string &text, ListenAddress &address, std::string &error) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        error = "expected HOST:PORT, not '" + text + "'";
        return false;
    }
    std::string host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') {
            error = "an IPv6 address goes in brackets: [::1]:PORT";
            return false;
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        error = "an IPv6 address goes in brackets: [::1]:PORT";
        return false;
    }
    const std::string_view digits(text.data() + colon + 1, text.size() - colon - 1);
    int port = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port < 0 || port > 65535) {
        error = "the port must be a number from 0 to 65535, not '" + std::string(digits) + "'";
        return false;
    }
    address = {std::move(host), port};
    return true;
}

}  // namespace monserver
