#include "moncli/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifndef MONCLI_INSTALL_MODULES
#define MONCLI_INSTALL_MODULES "../lib/moncli/modules"
#endif
#ifndef MONCLI_INSTALL_MESSAGES
#define MONCLI_INSTALL_MESSAGES "../share/moncli/messages"
#endif

namespace moncli {

std::string homeDir(const Env &env) {
    if (auto home = env("HOME"); home && !home->empty()) return *home;
    passwd entry{};
    passwd *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
        return found->pw_dir;
    return ".";
}

namespace {

std::string xdgDir(const Env &env, const char *variable, const char *fallback) {
    // Relative XDG values are to be ignored.
    if (auto dir = env(variable); dir && !dir->empty() && dir->front() == '/') return *dir;
    return homeDir(env) + "/" + fallback;
}

}  // namespace

Env processEnv() {
    return [](const std::string &name) -> std::optional<std::string> {
        const char *value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

std::string executableDir() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string();
}

std::string firstExistingDir(const std::string &base, const std::vector<std::string> &relatives) {
    std::error_code ec;
    for (const std::string &rel : relatives) {
        std::filesystem::path p = std::filesystem::path(base) / rel;
        if (std::filesystem::is_directory(p, ec)) return p.lexically_normal().string();
    }
    return (std::filesystem::path(base) / relatives.front()).lexically_normal().string();
}

std::string defaultModulesDir() {
    return firstExistingDir(executableDir(), {"../modules", MONCLI_INSTALL_MODULES});
}

std::string defaultMessagesDir() {
    return firstExistingDir(executableDir(), {"../messages", MONCLI_INSTALL_MESSAGES});
}

std::string defaultDatabase(const Env &env) {
    return xdgDir(env, "XDG_DATA_HOME", ".local/share") + "/moncli/eventservers.db";
}

std::vector<std::string> defaultConfigFiles(const Env &env) {
    return {xdgDir(env, "XDG_CONFIG_HOME", ".config") + "/moncli/config", "/etc/moncli/config"};
}

}  // namespace moncli
