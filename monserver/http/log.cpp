/*
 * Builds each log line whole and hands it to the stream in one write, with helpers that escape
 * outside text, format the time and tell whether the journal stamps lines itself. The journal
 * check runs once, in Log's constructor, and line() uses the stored result. Escaping is left to
 * the callers, since line() writes its text as given.
 */
#include "monserver/http/log.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <sys/stat.h>

namespace monserver {

std::string logSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte such as 0xc3 would otherwise be negative and print as
        // ffffffc3. With the cast, a newline comes out as \x0a.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        }
    }
    return out;
}

bool standardErrorIsTheJournal() {
    const char *stream = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    if (stream == nullptr || ::fstat(2, &st) != 0) return false;
    // "DEV:INODE", both decimal, nothing else.
    const std::string_view text(stream);
    const char *const end = text.data() + text.size();
    unsigned long long device = 0, inode = 0;
    const auto [afterDevice, deviceError] = std::from_chars(text.data(), end, device);
    if (deviceError != std::errc() || afterDevice == end || *afterDevice != ':') return false;
    const auto [afterInode, inodeError] = std::from_chars(afterDevice + 1, end, inode);
    if (inodeError != std::errc() || afterInode != end) return false;
    // The variable is inherited, so a process whose standard error was redirected may still see
    // it; it counts only when it names descriptor 2 as it is now.
    return device == static_cast<unsigned long long>(st.st_dev) && inode == static_cast<unsigned long long>(st.st_ino);
}

std::string utcStamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since = when.time_since_epoch();
    // floor keeps the milliseconds within 0 to 999 before 1970 too: -0.25 s gives second -1 and
    // 750 ms.
    const std::time_t seconds = static_cast<std::time_t>(floor<std::chrono::seconds>(since).count());
    const auto millis = duration_cast<milliseconds>(since - floor<std::chrono::seconds>(since)).count();
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[40];
    const std::size_t date = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + date, sizeof text - date, ".%03dZ", static_cast<int>(millis));
    return text;
}

void Log::line(std::string_view text) {
    if (!out_) return;
    std::string whole;
    // Room for the 24-character stamp, its space, the 11-character prefix and the newline: 37 in
    // all.
    whole.reserve(text.size() + 40);
    // Stamped under the lock, so that the times run in the order of the lines.
    std::lock_guard lock(mutex_);
    if (stamped_) whole.append(utcStamp(std::chrono::system_clock::now())).push_back(' ');
    whole.append("monserver: ").append(text).push_back('\n');
    // One write of the whole line: an unbuffered stream would otherwise
    // write each piece on its own.
    out_->write(whole.data(), static_cast<std::streamsize>(whole.size()));
    out_->flush();
}

}  // namespace monserver
