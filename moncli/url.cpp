#include "moncli/http.h"

namespace moncli {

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
    std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (authority.empty() || authority.find('@') != std::string_view::npos ||
        path.find_first_of("?# \r\n") != std::string::npos) {
        error = "server URL " + url + " is not of the form http://HOST[:PORT][/PATH]";
        return std::nullopt;
    }
    std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.back() != ']') {
        std::string_view port = authority.substr(colon + 1);
        bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string_view::npos;
        if (!digits || std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535) {
            error = "server URL " + url + " has an invalid port";
            return std::nullopt;
        }
    }
    return HttpTarget{scheme + "://" + std::string(authority), path};
}

}  // namespace moncli
