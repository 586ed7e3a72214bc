// The host's message references and message files. The last input line is
// a message-buffer text; everything before it is a message file, loaded
// both from memory and from a file.
//
// Checked: a reference that parses has the shape it was read from (key,
// then "@S", then the count and the parameters, which rebuild the text); a
// file gives the same catalog whichever way it is read; filling in
// parameters follows the placeholder rule (a small model of it below).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "moncli/catalog.h"
#include "moncli/msgref.h"

namespace {

// %1..%9 take a parameter when there is one, %% is a percent sign, any
// other '%' stays.
std::string fill(std::string_view text, const std::vector<std::string> &params) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size()) {
            char next = text[i + 1];
            if (next == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (next >= '1' && next <= '9' && static_cast<std::size_t>(next - '1') < params.size()) {
                out += params[static_cast<std::size_t>(next - '1')];
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

void checkReference(std::string_view text, const moncli::MessageRef &ref) {
    VED_FUZZ_CHECK(ref.key.size() == 4 && text.substr(0, 4) == ref.key);
    VED_FUZZ_CHECK(text.substr(4, 2) == "@S");
    if (ref.params.empty()) {
        // "KEY@S", or a count of zero with nothing after it.
        VED_FUZZ_CHECK(text.size() == 6 || text.back() == '@');
        return;
    }
    std::string rebuilt = ref.key + "@S@";
    std::string_view count = text.substr(7, text.find('@', 7) - 7);
    rebuilt += count;
    for (const auto &p : ref.params) rebuilt += "@" + p;
    VED_FUZZ_CHECK(rebuilt == text);
    VED_FUZZ_CHECK(std::stoul(std::string(count)) == ref.params.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view all(reinterpret_cast<const char *>(data), size);
    const std::size_t lastLine = all.rfind('\n');
    const std::string_view xml = lastLine == std::string_view::npos ? std::string_view{} : all.substr(0, lastLine);
    std::string_view reference = lastLine == std::string_view::npos ? all : all.substr(lastLine + 1);
    reference = reference.substr(0, reference.find('\0'));  // as it sits in a C buffer

    const auto ref = moncli::parseMessageRef(reference);
    if (ref) checkReference(reference, *ref);

    std::string error;
    const auto fromMemory = moncli::Catalog::parse(xml, error);
    VED_FUZZ_CHECK(fromMemory != nullptr || !error.empty());

    // The same bytes through the file reader.
    const int fd = memfd_create("messages", 0);
    VED_FUZZ_CHECK(fd >= 0);
    VED_FUZZ_CHECK(write(fd, xml.data(), xml.size()) == static_cast<ssize_t>(xml.size()));
    std::string fileError;
    const auto fromFile = moncli::Catalog::load("/proc/self/fd/" + std::to_string(fd), fileError);
    close(fd);
    VED_FUZZ_CHECK((fromFile != nullptr) == (fromMemory != nullptr));

    if (fromMemory != nullptr && ref) {
        const moncli::Message *m = fromMemory->find(ref->key);
        const moncli::Message *f = fromFile->find(ref->key);
        VED_FUZZ_CHECK((m == nullptr) == (f == nullptr));
        if (m != nullptr) {
            VED_FUZZ_CHECK(m->text == f->text && m->field == f->field);
            VED_FUZZ_CHECK(moncli::fillParameters(m->text, ref->params) == fill(m->text, ref->params));
        }
    }
    return 0;
}
