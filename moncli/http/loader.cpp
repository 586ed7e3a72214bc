// Loads the HTTP transport plugin (moncli_http.so) on first use.
#include <arpa/inet.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "moncli/http.h"
#include "moncli/paths.h"

#ifndef MONCLI_INSTALL_PLUGINS
#define MONCLI_INSTALL_PLUGINS "../lib/moncli"
#endif

namespace moncli {

using HttpFactory = Transport *(*)(const HttpTarget *, const HttpSettings *);

std::string defaultHttpPlugin() {
    const std::string base = executableDir();
    std::error_code ec;
    for (const char *dir : {"../lib", MONCLI_INSTALL_PLUGINS}) {
        std::filesystem::path p = std::filesystem::path(base) / dir / "moncli_http.so";
        if (std::filesystem::exists(p, ec)) return p.lexically_normal().string();
    }
    return (std::filesystem::path(base) / MONCLI_INSTALL_PLUGINS / "moncli_http.so")
        .lexically_normal()
        .string();
}

namespace {

// The host of scheme://HOST[:PORT], without brackets.
std::string hostOf(const std::string &origin) {
    std::string_view rest = origin;
    rest.remove_prefix(std::min(rest.size(), rest.find("://") + 3));
    if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(1, rest.find(']') - 1));
    return std::string(rest.substr(0, rest.find(':')));
}

bool isLoopbackHost(const std::string &host) {
    std::string lower;
    for (char c : host) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "localhost" || (lower.size() > 10 && lower.ends_with(".localhost"))) return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

bool tokenMayTravel(const HttpTarget &target, const HttpSettings &settings, bool allowPlainHttp,
                    std::string &error) {
    if (!settings.token || allowPlainHttp || target.origin.rfind("http://", 0) != 0) return true;
    const std::string host = hostOf(target.origin);
    if (isLoopbackHost(host)) return true;
    error = "refusing to send the access token over plain HTTP to " + host +
            ", where anyone on the network between could read it; use an https:// server URL "
            "(see --ca-file), or --allow-plain-http to send it anyway";
    return false;
}

std::unique_ptr<Transport> openHttp(const HttpTarget &target, const HttpSettings &settings,
                                    std::string &error) {
    // Loaded once and kept for the life of the process.
    static void *plugin = nullptr;
    const std::string path = defaultHttpPlugin();
    if (plugin == nullptr) plugin = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) {
        const char *why = dlerror();
        error = "cannot load the HTTP transport " + path + ": " + (why ? why : "unknown error");
        return nullptr;
    }
    auto factory = reinterpret_cast<HttpFactory>(dlsym(plugin, "moncliHttpTransport"));
    if (factory == nullptr) {
        error = "the HTTP transport " + path + " has no moncliHttpTransport";
        return nullptr;
    }
    std::unique_ptr<Transport> transport(factory(&target, &settings));
    if (!transport) error = "the HTTP transport " + path + " could not start";
    return transport;
}

}  // namespace moncli
