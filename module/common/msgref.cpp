#include "module/common/msgref.h"

#include <cstring>

#include "host/vieweventdest.h"

namespace ved {
namespace {

constexpr std::size_t kCapacity = CNT1_MESSAGE_BUFFER_SIZE - 1;  // without the NUL

// Appends as much of `text` as fits; returns the new length.
std::size_t append(char *buffer, std::size_t length, std::string_view text) {
    std::size_t n = text.size() < kCapacity - length ? text.size() : kCapacity - length;
    if (n > 0) std::memcpy(buffer + length, text.data(), n);
    return length + n;
}

}  // namespace

void clearMessage(char **messageBuffer) {
    if (messageBuffer != nullptr && *messageBuffer != nullptr) (*messageBuffer)[0] = '\0';
}

void setMessage(char **messageBuffer, std::string_view key) {
    if (messageBuffer == nullptr || *messageBuffer == nullptr) return;
    char *buffer = *messageBuffer;
    std::size_t length = append(buffer, 0, key);
    length = append(buffer, length, "@S");
    buffer[length] = '\0';
}

void setMessage(char **messageBuffer, std::string_view key, std::string_view parameter,
                char listDelimiter) {
    if (messageBuffer == nullptr || *messageBuffer == nullptr) return;
    char *buffer = *messageBuffer;
    std::size_t length = append(buffer, 0, key);
    length = append(buffer, length, "@S@1@");
    std::size_t room = kCapacity - length;
    if (parameter.size() > room) {
        std::string_view kept = parameter.substr(0, room);
        // Keep whole list items: cut before the item that was split.
        if (listDelimiter != '\0' && parameter[room] != listDelimiter) {
            std::size_t last = kept.rfind(listDelimiter);
            kept = last == std::string_view::npos ? std::string_view{} : kept.substr(0, last);
        }
        parameter = kept;
    }
    length = append(buffer, length, parameter);
    buffer[length] = '\0';
}

}  // namespace ved
