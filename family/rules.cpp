#include "family/rules.h"

#include <cstdint>

#include <arpa/inet.h>
#include <netinet/in.h>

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

// An IPv6 address in brackets: the only way a host may hold ':', so that
// "[2001:db8::1]" and its port ("[2001:db8::1]:80", as the view shows it)
// stand apart.
std::optional<std::string> bracketedFault(std::string_view host) {
    if (host.size() < 3 || host.back() != ']') return std::string("starts with '[' but is not an IPv6 address in brackets");
    const std::string literal(host.substr(1, host.size() - 2));
    in6_addr address{};
    if (::inet_pton(AF_INET6, literal.c_str(), &address) != 1)
        return "holds '" + literal + "' in brackets, which is not an IPv6 address";
    return std::nullopt;
}

bool isLetterOrDigit(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A host name as resolvers take one (RFC 1123): labels of letters, digits
// and '-', neither first nor last in a label, 1 to 63 bytes each, joined by
// '.', with one '.' at the end allowed. A dotted IPv4 address is such a name.
std::optional<std::string> labelFault(std::string_view host) {
    if (host.back() == '.') host.remove_suffix(1);
    std::size_t label = 0;
    for (std::size_t at = 0; at <= host.size(); ++at) {
        if (at < host.size() && host[at] != '.') {
            ++label;
            continue;
        }
        if (label == 0) return std::string("has an empty label (a '.' at its start or two in a row)");
        if (label > kMaxLabelBytes)
            return "has a label of " + std::to_string(label) + " bytes, more than " + std::to_string(kMaxLabelBytes);
        if (host[at - label] == '-' || host[at - 1] == '-') return std::string("has a label that starts or ends with '-'");
        label = 0;
    }
    return std::nullopt;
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
    if (host.front() == '[') return bracketedFault(host);
    for (std::size_t at = 0, size = 0; at < host.size(); at += size) {
        const std::uint32_t cp = decode(host.substr(at), size);
        if (cp == kInvalid) return "is not valid UTF-8";
        if (cp == ',' || cp == ':') return std::string("holds '") + static_cast<char>(cp) + "'";
        if (isBlank(cp)) return "holds a blank";
        if (isControl(cp)) return "holds a control character";
        if (isInvisible(cp)) return "holds an invisible or bidirectional mark";
        if (cp >= 0x80) return "holds a character beyond ASCII (an international name is written in its xn-- form)";
        if (!isLetterOrDigit(static_cast<unsigned char>(cp)) && cp != '-' && cp != '.')
            return std::string("holds '") + static_cast<char>(cp) + "', which no host name holds";
    }
    return labelFault(host);
}

std::string address(std::string_view host, std::string_view port) {
    std::string out;
    const bool bare6 = host.find(':') != std::string_view::npos && host.front() != '[';
    if (bare6) out += '[';
    out += host;
    if (bare6) out += ']';
    out += ':';
    out += port;
    return out;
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
