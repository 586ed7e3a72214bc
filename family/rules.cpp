#include "family/rules.h"

#include <cstdint>

namespace destination {
namespace {

constexpr std::uint32_t kInvalid = 0xFFFFFFFF;

// The code point at the start of `text`, and its length in `size`; kInvalid
// (size 1) for a byte that does not start a well-formed UTF-8 sequence
// (overlong forms, surrogates and values past U+10FFFF included).
std::uint32_t decode(std::string_view text, std::size_t &size) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size = 1;
    if (lead < 0x80) return lead;
    std::size_t length;
    std::uint32_t cp, least;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, cp = lead & 0x1Fu, least = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, cp = lead & 0x0Fu, least = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, cp = lead & 0x07u, least = 0x10000;
    else return kInvalid;
    if (text.size() < length) return kInvalid;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return kInvalid;
        cp = cp << 6 | (byte(i) & 0x3Fu);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
    size = length;
    return cp;
}

bool isBlank(std::uint32_t cp) {
    return cp == ' ' || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

bool isControl(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Marks that show nothing or turn the text around them: a host holding one
// looks like another host.
bool isInvisible(std::uint32_t cp) {
    return cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF;
}

std::optional<std::string> tooLong(std::string_view text, std::size_t most) {
    if (text.size() <= most) return std::nullopt;
    return "is " + std::to_string(text.size()) + " bytes long, more than " + std::to_string(most);
}

std::optional<std::string> nul(std::string_view text) {
    if (text.find('\0') == std::string_view::npos) return std::nullopt;
    return std::string("holds a NUL");
}

}  // namespace

std::optional<std::string> nameFault(std::string_view name) {
    if (name.empty()) return "is empty";
    if (auto fault = tooLong(name, kMaxNameBytes)) return fault;
    if (auto fault = nul(name)) return fault;
    for (std::size_t at = 0, size = 0; at < name.size(); at += size) {
        const std::uint32_t cp = decode(name.substr(at), size);
        if (!isBlank(cp) && cp != '\t') return std::nullopt;
    }
    return "is only blanks";
}

std::optional<std::string> descriptionFault(std::string_view description) {
    if (auto fault = tooLong(description, kMaxDescriptionBytes)) return fault;
    return nul(description);
}

std::optional<std::string> hostFault(std::string_view host) {
    if (host.empty()) return "is empty";
    if (auto fault = tooLong(host, kMaxHostBytes)) return fault;
    if (auto fault = nul(host)) return fault;
    for (std::size_t at = 0, size = 0; at < host.size(); at += size) {
        const std::uint32_t cp = decode(host.substr(at), size);
        if (cp == kInvalid) return "is not valid UTF-8";
        if (cp == ',' || cp == ':') return std::string("holds '") + static_cast<char>(cp) + "'";
        if (isBlank(cp)) return "holds a blank";
        if (isControl(cp)) return "holds a control character";
        if (isInvisible(cp)) return "holds an invisible or bidirectional mark";
    }
    return std::nullopt;
}

std::optional<std::string> portFault(std::string_view port) {
    if (port.empty()) return "is empty";
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return "is not a number in digits";
        if (value > 65535) break;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return "is past 65535";
    if (port.size() > 1 && port.front() == '0') return "starts with a 0";
    return std::nullopt;
}

}  // namespace destination
