#include "monserver/http/log.h"

#include <cstdio>
#include <ostream>

namespace monserver {

std::string logSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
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

void Log::line(std::string_view text) {
    if (!out_) return;
    std::string whole;
    whole.reserve(text.size() + 12);
    whole.append("monserver: ").append(text).push_back('\n');
    // One write of the whole line: an unbuffered stream would otherwise
    // write each piece on its own.
    std::lock_guard lock(mutex_);
    out_->write(whole.data(), static_cast<std::streamsize>(whole.size()));
    out_->flush();
}

}  // namespace monserver
