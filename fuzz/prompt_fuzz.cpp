// The yes/no prompt, reading the input as a terminal delivers it: each read
// of standard input returns at most one line.
//
// Checked against a model of the rule: only the first character read
// counts; after an invalid one the rest of that line is dropped and the
// message is shown with that one character; end of input means no. The
// prompt must end on every input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/input.h"
#include "host/vieweventdest.h"

namespace {

struct Terminal {
    std::string_view rest;
};

ssize_t readLine(void *cookie, char *buffer, std::size_t size) {
    auto *terminal = static_cast<Terminal *>(cookie);
    std::size_t line = terminal->rest.find('\n');
    std::size_t n = line == std::string_view::npos ? terminal->rest.size() : line + 1;
    if (n > size) n = size;
    terminal->rest.copy(buffer, n);
    terminal->rest.remove_prefix(n);
    return static_cast<ssize_t>(n);
}

bool isAnswer(char c) { return c == 'Y' || c == 'y' || c == 'N' || c == 'n'; }

// The answer and the characters shown, when every line fits the stream's buffer.
bool expectedAnswer(std::string_view input, std::vector<std::string> &shown) {
    while (!input.empty()) {
        char c = input.front();
        if (isAnswer(c)) return c == 'Y' || c == 'y';
        // A NUL read is shown as the empty text that its C string makes.
        shown.push_back(c == '\0' ? std::string() : std::string(1, c));
        std::size_t line = input.find('\n');
        input = line == std::string_view::npos ? std::string_view{} : input.substr(line + 1);
    }
    return false;
}

constexpr std::size_t kStreamBuffer = 1 << 20;  // above any input length the runs use

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > kStreamBuffer) return -1;
    fuzzinput::resetHost();
    Terminal terminal{std::string_view(reinterpret_cast<const char *>(data), size)};
    cookie_io_functions_t io{readLine, nullptr, nullptr, nullptr};
    std::FILE *input = fopencookie(&terminal, "r", io);
    VED_FUZZ_CHECK(input != nullptr);
    static std::vector<char> streamBuffer(kStreamBuffer);
    VED_FUZZ_CHECK(setvbuf(input, streamBuffer.data(), _IOFBF, streamBuffer.size()) == 0);

    std::FILE *saved = stdin;
    stdin = input;
    bool answer = confirmCommandExection("999E", "qareventdestUsg.xml");
    stdin = saved;
    std::fclose(input);

    std::vector<std::string> shown;
    const std::string_view all(reinterpret_cast<const char *>(data), size);
    VED_FUZZ_CHECK(answer == expectedAnswer(all, shown));
    const auto hostShown = fakehost::host().shown();
    VED_FUZZ_CHECK(hostShown.size() == shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i)
        VED_FUZZ_CHECK(hostShown[i] == std::vector<std::string>{shown[i]});
    return 0;
}
