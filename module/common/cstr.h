// malloc-based text copies handed across the C interface. Each returns null
// when memory cannot be had; callers give their "nothing" result then.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace ved {

// A malloc'ed, NUL-terminated copy of `text`.
inline char *copyText(std::string_view text) {
    auto *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy == nullptr) return nullptr;
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// Frees a malloc'ed text on scope exit.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

}  // namespace ved
