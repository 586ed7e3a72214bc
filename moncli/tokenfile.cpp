#include "moncli/tokenfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace moncli {
namespace {

constexpr std::size_t kMaxToken = 1024;

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

std::optional<std::string> readTokenFile(const std::string &path, std::string &error) {
    // Without blocking: opening a FIFO would wait for a writer, and reading
    // one for its data; fstat below refuses anything but a regular file.
    Fd file{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (file.fd < 0) {
        error = "cannot open token file " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // The checks look at the file that was opened, not at the name again.
    struct stat st{};
    if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "token file " + path + " is not a regular file";
        return std::nullopt;
    }
    // Others must neither read the token nor put one of their own in its place
    // (the owner of a file may change its mode at any time).
    if (st.st_uid != geteuid()) {
        error = "token file " + path + " is owned by another user (uid " +
                std::to_string(st.st_uid) + "); refusing to use it";
        return std::nullopt;
    }
    const bool readable = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    if (readable || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = "token file " + path + " is " + (readable ? "readable" : "writable") +
                " by group or others (mode " + mode + "); refusing to use it. Run: chmod 600 " +
                path;
        return std::nullopt;
    }
    std::string text(kMaxToken + 2, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = read(file.fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read token file " + path + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) {
        error = "token file " + path + " is empty";
        return std::nullopt;
    }
    if (text.size() > kMaxToken) {
        error = "token file " + path + " holds more than a token";
        return std::nullopt;
    }
    for (char c : text) {
        if (c < 0x21 || c > 0x7E) {
            error = "token file " + path + " holds characters that no token has";
            return std::nullopt;
        }
    }
    return text;
}

}  // namespace moncli
