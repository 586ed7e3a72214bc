// Turning a fuzzer's bytes into the texts and buffers that the routines
// under test receive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "host/vieweventdest.h"
#include "tests/fakehost/fakehost.h"

namespace fuzzinput {

// The fake host as every module target starts it: every answer at its
// default, the parser reading rows from the answer text (lines of
// tab-separated values), and every trace flag on, so that each trace line is
// formatted with its real arguments under the sanitizers. It records the
// service calls but keeps no trace.
inline fakehost::Host &resetHost() {
    fakehost::reset();
    fakehost::setTraceFlags(RAS1_DETAIL | RAS1_FLOW | RAS1_ERROR);
    fakehost::host().recording = fakehost::Recording::Calls;
    fakehost::host().rowsFromResponse = true;
    return fakehost::host();
}

// The input cut at every '\n'; each piece ends at its first NUL, as a C
// string would. An empty input gives no pieces.
inline std::vector<std::string> lines(const std::uint8_t *data, std::size_t size) {
    std::vector<std::string> out;
    if (size == 0) return out;
    std::string_view all(reinterpret_cast<const char *>(data), size);
    std::size_t start = 0;
    while (true) {
        std::size_t end = all.find('\n', start);
        std::string_view piece = all.substr(start, end == std::string_view::npos ? end : end - start);
        out.emplace_back(piece.substr(0, piece.find('\0')));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// Texts in separate heap blocks of exactly their size, so that a read past
// a text's NUL is caught by AddressSanitizer, and an array of pointers to
// them (null entries allowed).
class CStrings {
public:
    explicit CStrings(const std::vector<std::string> &texts) {
        for (const auto &text : texts) add(text);
    }
    CStrings() = default;

    void add(const std::string &text) {
        auto block = std::make_unique<char[]>(text.size() + 1);
        std::memcpy(block.get(), text.c_str(), text.size() + 1);
        pointers_.push_back(block.get());
        blocks_.push_back(std::move(block));
    }
    void addNull() { pointers_.push_back(nullptr); }

    char **data() { return pointers_.data(); }
    int count() const { return static_cast<int>(pointers_.size()); }
    // True when no text and no pointer was changed.
    bool unchanged(const std::vector<std::string> &texts) const {
        std::size_t t = 0;
        for (std::size_t i = 0; i < pointers_.size(); ++i) {
            if (pointers_[i] == nullptr) continue;
            if (pointers_[i] != blocks_[t].get() || texts[t] != pointers_[i]) return false;
            ++t;
        }
        return true;
    }

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::vector<char *> pointers_;
};

// The host's message buffer, CNT1_MESSAGE_BUFFER_SIZE bytes, followed by a
// guard region. The whole buffer starts filled with a pattern, so that a
// routine that must not write it can be caught writing it.
class MessageBuffer {
public:
    MessageBuffer() : storage_(new char[kTotal]) {
        std::memset(storage_.get(), kFill, CNT1_MESSAGE_BUFFER_SIZE);
        std::memset(storage_.get() + CNT1_MESSAGE_BUFFER_SIZE, kGuard, kGuardSize);
        pointer_ = storage_.get();
    }

    char **slot() { return &pointer_; }

    // Nothing past the buffer was written and the host's pointer still
    // points to it.
    void checkBounds() const {
        VED_FUZZ_CHECK(pointer_ == storage_.get());
        for (std::size_t i = 0; i < kGuardSize; ++i)
            VED_FUZZ_CHECK(storage_[CNT1_MESSAGE_BUFFER_SIZE + i] == kGuard);
    }
    bool untouched() const {
        for (std::size_t i = 0; i < CNT1_MESSAGE_BUFFER_SIZE; ++i)
            if (storage_[i] != kFill) return false;
        return true;
    }
    // The text in the buffer, which must end inside it.
    std::string_view text() const {
        checkBounds();
        const void *nul = std::memchr(storage_.get(), '\0', CNT1_MESSAGE_BUFFER_SIZE);
        VED_FUZZ_CHECK(nul != nullptr);
        return {storage_.get(), static_cast<std::size_t>(static_cast<const char *>(nul) - storage_.get())};
    }

private:
    static constexpr std::size_t kGuardSize = 256;
    static constexpr std::size_t kTotal = CNT1_MESSAGE_BUFFER_SIZE + kGuardSize;
    static constexpr char kFill = 'X';
    static constexpr char kGuard = '\x5a';
    std::unique_ptr<char[]> storage_;
    char *pointer_;
};

// Checks a one-parameter message reference "KEY@S@1@PARAM" as the module
// writes it: key prefix intact, and the parameter `expected` or, when the
// whole reference would not fit, a shortening of it that fills the buffer.
// With a list delimiter, a shortened list ends at an item boundary.
inline void checkReference(std::string_view text, std::string_view key, std::string_view expected,
                           char listDelimiter = '\0') {
    const std::string prefix = std::string(key) + "@S@1@";
    constexpr std::size_t capacity = CNT1_MESSAGE_BUFFER_SIZE - 1;
    VED_FUZZ_CHECK(text.size() <= capacity);
    if (prefix.size() >= capacity) {
        VED_FUZZ_CHECK(text == std::string_view(prefix).substr(0, capacity));
        return;
    }
    VED_FUZZ_CHECK(text.substr(0, prefix.size()) == prefix);
    std::string_view parameter = text.substr(prefix.size());
    if (prefix.size() + expected.size() <= capacity) {
        VED_FUZZ_CHECK(parameter == expected);
        return;
    }
    VED_FUZZ_CHECK(expected.substr(0, parameter.size()) == parameter);
    if (listDelimiter == '\0') {
        VED_FUZZ_CHECK(text.size() == capacity);
    } else {
        // Cut before the item that did not fit whole.
        VED_FUZZ_CHECK(parameter.empty() || expected[parameter.size()] == listDelimiter);
    }
}

}  // namespace fuzzinput
