#include "moncli/msgref.h"

namespace moncli {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::optional<MessageRef> parseMessageRef(std::string_view text) {
    if (text.size() < 6 || !isDigit(text[0]) || !isDigit(text[1]) || !isDigit(text[2]) ||
        !isUpper(text[3]) || text.substr(4, 2) != "@S")
        return std::nullopt;
    MessageRef ref{std::string(text.substr(0, 4)), {}};
    std::string_view rest = text.substr(6);
    if (rest.empty()) return ref;
    if (rest[0] != '@') return std::nullopt;
    rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 2 && isDigit(rest[digits])) ++digits;
    if (digits == 0 || digits == rest.size() || rest[digits] != '@') return std::nullopt;
    int count = std::stoi(std::string(rest.substr(0, digits)));
    rest.remove_prefix(digits + 1);
    for (int i = 1; i < count; ++i) {
        std::size_t at = rest.find('@');
        if (at == std::string_view::npos) return std::nullopt;
        ref.params.emplace_back(rest.substr(0, at));
        rest.remove_prefix(at + 1);
    }
    if (count > 0)
        ref.params.emplace_back(rest);
    else if (!rest.empty())
        return std::nullopt;
    return ref;
}

}  // namespace moncli
