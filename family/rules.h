// What one value of an event destination may be. The commands check what
// they are given against these rules before they send a change, and the
// server checks every row it stores and every row `monserver check` reads
// against the same, so that no tool can store what another one refuses.
//
//   name         1 to 64 bytes, not only blanks
//   description  up to 1024 bytes
//   host         1 to 253 bytes: a host name as resolvers take one (labels
//                of ASCII letters, digits and '-', not first or last, 1 to
//                63 bytes, joined by '.', one '.' at the end allowed; a
//                dotted IPv4 address is one), or an IPv6 address in
//                brackets ("[2001:db8::1]"), the only host that holds ':'.
//                Blanks, controls and invisible or bidirectional marks are
//                named as such in the reason
//   port         0, or 1 to 65535 in digits without a leading zero
//
// No text holds a NUL. Each check gives why a value breaks its rule, or
// nothing when it keeps it; the reason reads after the value's name
// ("is empty", "holds a NUL").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace destination {

inline constexpr std::size_t kMaxHosts = 8;
inline constexpr std::size_t kMaxNameBytes = 64;
inline constexpr std::size_t kMaxDescriptionBytes = 1024;
inline constexpr std::size_t kMaxHostBytes = 253;
inline constexpr std::size_t kMaxLabelBytes = 63;
inline constexpr std::size_t kMaxPortBytes = 5;
// The comma-separated lists of a full record.
inline constexpr std::size_t kMaxHostListBytes = kMaxHosts * (kMaxHostBytes + 1) - 1;
inline constexpr std::size_t kMaxPortListBytes = kMaxHosts * (kMaxPortBytes + 1) - 1;

std::optional<std::string> nameFault(std::string_view name);
std::optional<std::string> descriptionFault(std::string_view description);
std::optional<std::string> hostFault(std::string_view host);
std::optional<std::string> portFault(std::string_view port);

// "host:port" as the family shows an address: a host that holds ':' and no
// brackets (an IPv6 address another tool stored bare) in brackets, so that
// its port stands apart.
std::string address(std::string_view host, std::string_view port);

}  // namespace destination
