/*
 * Turns listen addresses from text into a host and port and back, and prints or classifies numeric
 * hosts, without looking up any name. Brackets belong to the text form alone: parsing strips them,
 * and formatting puts them back around a host with a colon. The functions share no state.
 */
#include "monserver/http/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <charconv>
#include <cstring>
#include <string_view>

namespace monserver {

std::string ListenAddress::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool parseListenAddress(const std::string &text, ListenAddress &address, std::string &error) {
    // The last colon starts the port, so "[::1]:8470" splits into "[::1]" and "8470"; a bare "::1"
    // leaves the host ":", refused below.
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
    // from_chars stops at the first non-digit, so the end check refuses "80x"; it does accept a
    // minus sign, hence the test for negatives.
    if (ec != std::errc() || end != digits.data() + digits.size() || port < 0 || port > 65535) {
        error = "the port must be a number from 0 to 65535, not '" + std::string(digits) + "'";
        return false;
    }
    // Written only here, so a failed parse leaves the caller's address unchanged.
    address = {std::move(host), port};
    return true;
}

bool isLoopback(const std::string &host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A mapped address holds its IPv4 part in bytes 12 to 15, so byte 12 is the 127.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string numericHost(const sockaddr *address) {
    if (!address) return "-";
    const socklen_t size = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    char host[NI_MAXHOST];
    if (getnameinfo(address, size, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "-";
    return host;
}

}  // namespace monserver
