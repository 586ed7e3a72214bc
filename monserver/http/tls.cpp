#include "monserver/http/tls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace monserver {
namespace {

constexpr off_t kLargestPem = 1024 * 1024;

// Reads a small regular file through one descriptor, so that the checks and
// the read see the same file.
bool readPem(const std::string &path, const char *what, bool secret, std::string &text, std::string &error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = std::string("cannot open the TLS ") + what + " " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        error = std::string("the TLS ") + what + " " + path + " is not a regular file";
        ok = false;
    } else if (ok && secret && (st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = std::string("the TLS ") + what + " " + path + " may be read or written by group or others (mode " +
                mode + "); make it the server's alone: chmod 600 " + path;
        ok = false;
    } else if (ok && st.st_size > kLargestPem) {
        error = std::string("the TLS ") + what + " " + path + " is larger than 1 MiB";
        ok = false;
    }
    if (ok) {
        text.assign(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t done = 0;
        while (ok && done < text.size()) {
            const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = std::string("cannot read the TLS ") + what + " " + path;
                ok = false;
            } else {
                done += static_cast<std::size_t>(n);
            }
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool readTlsFiles(const std::string &certPath, const std::string &keyPath, std::string &cert, std::string &key,
                  std::string &error) {
    return readPem(certPath, "certificate", false, cert, error) && readPem(keyPath, "key", true, key, error);
}

}  // namespace monserver
