// The server's log: one writer for every line, so that no line is ever
// written into the middle of another.
#pragma once

#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>

namespace monserver {

// Text from outside (paths, user names, messages) as it may appear in a log
// line: printable ASCII stays, backslash and double quote are escaped, every
// other byte is written \xHH, so no text can end a line or start a forged one.
std::string logSafe(std::string_view text);

class Log {
public:
    // Null: every line is dropped.
    explicit Log(std::ostream *out) : out_(out) {}
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;

    bool enabled() const { return out_ != nullptr; }
    // Writes "monserver: TEXT\n" in one piece; TEXT is the caller's own,
    // with anything from outside already passed through logSafe.
    void line(std::string_view text);

private:
    std::ostream *out_;
    std::mutex mutex_;
};

}  // namespace monserver
