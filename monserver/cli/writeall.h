// Writing a whole text to a descriptor, for the admin commands' files,
// pipes and standard output.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace monserver::cli {

// Writes all of `text` to `fd`, again after a signal; false with errno set
// when a write fails.
inline bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace monserver::cli
