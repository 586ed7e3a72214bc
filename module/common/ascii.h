// Letter case for names that are plain ASCII (options, properties). Only
// A-Z and a-z are mapped: the C library's case mapping would depend on the
// locale of the host process.
#pragma once

#include <cstddef>
#include <string_view>

namespace ved {

constexpr char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `a` and `b` are the same text, ignoring ASCII letter case.
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

}  // namespace ved
