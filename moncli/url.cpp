/*
 * Splits a server URL into the base, path and host of an HttpTarget and tells whether the host is
 * this machine, going by its spelling alone, without a name lookup.
 */
#include <arpa/inet.h>

#include <cctype>

#include "moncli/http.h"

namespace moncli {

bool isLoopbackHost(const std::string &host) {
    std::string lower;
    for (char c : host) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // ".localhost" has 10 characters, so the size test asks for a name before the dot:
    // "a.localhost" passes.
    if (lower == "localhost" || (lower.size() > 10 && lower.ends_with(".localhost"))) return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::optional<HttpTarget> parseServerUrl(const std::string &url, std::string &error) {
    std::string_view rest = url;
    std::string scheme;
    if (rest.rfind("http://", 0) == 0) {
        scheme = "http";
        rest.remove_prefix(7);
    } else if (rest.rfind("https://", 0) == 0) {
        scheme = "https";
        rest.remove_prefix(8);
    } else {
        error = "server URL " + url + " does not start with http:// or https://";
        return std::nullopt;
    }
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // The path keeps its leading slash, and a URL without one gets "/".
    std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (authority.empty() || authority.find('@') != std::string_view::npos ||
        path.find_first_of("?# \r\n") != std::string::npos) {
        error = "server URL " + url + " is not of the form http://HOST[:PORT][/PATH]";
        return std::nullopt;
    }
    std::size_t colon = authority.rfind(':');
    // In "[::1]" the last colon belongs to the address, so there is no port to check; "[::1]:8080"
    // ends in a digit and has one.
    if (colon != std::string_view::npos && authority.back() != ']') {
        std::string_view port = authority.substr(colon + 1);
        // At most five digits, so that stoi cannot overflow and throw; 99999 gets this far and
        // fails the range check.
        bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string_view::npos;
        if (!digits || std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535) {
            error = "server URL " + url + " has an invalid port";
            return std::nullopt;
        }
    }
    // The host loses its brackets, as inet_pton does not take them, while the base URL keeps them.
    std::string host(authority.front() == '['
                         ? authority.substr(1, authority.find(']') - 1)
                         : authority.substr(0, authority.rfind(':')));
    const bool loopback = isLoopbackHost(host);
    return HttpTarget{scheme + "://" + std::string(authority), path, std::move(host), loopback};
}

}  // namespace moncli
