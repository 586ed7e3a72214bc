#include "moncli/paths.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
    // The executable stays where it is while the process runs: read once.
    static const std::string dir = [] {
        char target[4096];
        const ssize_t n = ::readlink("/proc/self/exe", target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) return std::string();
        const std::string_view exe(target, static_cast<std::size_t>(n));
        const std::size_t slash = exe.rfind('/');
        if (slash == std::string_view::npos) return std::string();
        return std::string(exe.substr(0, slash == 0 ? 1 : slash));
    }();
    return dir;
}

std::string lexicallyNormal(std::string_view path) {
    return std::filesystem::path(path).lexically_normal().string();
}

std::string firstExistingDir(const std::string &base, const std::vector<std::string> &relatives) {
    // An absolute candidate stands for itself.
    auto from = [&](const std::string &rel) { return rel.starts_with('/') ? rel : inFolder(base, rel); };
    for (const std::string &rel : relatives) {
        const std::string p = from(rel);
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return lexicallyNormal(p);
    }
    return lexicallyNormal(from(relatives.front()));
}

std::string defaultModulesDir() {
    return firstExistingDir(executableDir(), {"../modules", MONCLI_INSTALL_MODULES});
}

std::string defaultMessagesDir() {
    return firstExistingDir(executableDir(), {"../messages", MONCLI_INSTALL_MESSAGES});
}

std::string inFolder(const std::string &dir, std::string_view name) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

std::vector<std::string> namesEndingIn(const std::string &dir, std::string_view suffix, std::error_code &ec) {
    std::vector<std::string> names;
    DIR *folder = ::opendir(dir.c_str());
    if (folder == nullptr) {
        ec.assign(errno, std::generic_category());
        return names;
    }
    while (const dirent *entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name.size() > suffix.size() && name.ends_with(suffix)) names.emplace_back(name);
    }
    ::closedir(folder);
    std::sort(names.begin(), names.end());
    ec.clear();
    return names;
}

std::string defaultDatabase(const Env &env) {
    return xdgDir(env, "XDG_DATA_HOME", ".local/share") + "/moncli/eventservers.db";
}

std::vector<std::string> defaultConfigFiles(const Env &env) {
    return {xdgDir(env, "XDG_CONFIG_HOME", ".config") + "/moncli/config", "/etc/moncli/config"};
}

}  // namespace moncli
