// Loads the HTTP transport plugin (moncli_http.so) on first use.
#include <dlfcn.h>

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

bool tokenMayTravel(const HttpTarget &target, const HttpSettings &settings, bool allowPlainHttp,
                    std::string &error) {
    if (!settings.token || allowPlainHttp || target.origin.rfind("http://", 0) != 0) return true;
    if (target.loopback) return true;
    error = "refusing to send the access token over plain HTTP to " + target.host +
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
