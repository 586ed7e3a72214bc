// The server's log: one writer for every line, so that no line is ever
// written into the middle of another.
#pragma once

#include <chrono>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>

namespace monserver {

// Text from outside (paths, user names, messages) as it may appear in a log
// line: printable ASCII stays, backslash and double quote are escaped, every
// other byte is written \xHH, so no text can end a line or start a forged one.
std::string logSafe(std::string_view text);

// True when standard error is the journal's stream: JOURNAL_STREAM names
// its device and inode ("DEV:INODE"), as the service manager sets it for a
// service whose standard error it connects to the journal. The journal
// stamps each line itself.
bool standardErrorIsTheJournal();

// `when` as RFC 3339 in UTC, to the millisecond: 2027-01-02T03:16:05.123Z.
std::string utcStamp(std::chrono::system_clock::time_point when);

class Log {
public:
    // Whether each line starts with the time it was written.
    enum class Stamps { Never, Always, UnlessJournal };

    // Null: every line is dropped. UnlessJournal stamps the lines unless
    // standard error is the journal (which `out` is taken to write to).
    explicit Log(std::ostream *out, Stamps stamps = Stamps::UnlessJournal)
        : out_(out),
          stamped_(stamps == Stamps::Always || (stamps == Stamps::UnlessJournal && !standardErrorIsTheJournal())) {}
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;

    bool enabled() const { return out_ != nullptr; }
    // Writes "[TIME ]monserver: TEXT\n" in one piece; TEXT is the caller's
    // own, with anything from outside already passed through logSafe.
    void line(std::string_view text);

private:
    std::ostream *out_;
    bool stamped_;
    std::mutex mutex_;
};

}  // namespace monserver
