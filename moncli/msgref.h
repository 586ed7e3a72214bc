// Message references that a command leaves in the message buffer:
// "KEY@S" or "KEY@S@N@p1@...@pN", KEY being three digits and a severity
// letter. With N = 1 the parameter is the whole rest, '@' included.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace moncli {

struct MessageRef {
    std::string key;
    std::vector<std::string> params;
};

// Nothing when the text is not a message reference.
std::optional<MessageRef> parseMessageRef(std::string_view text);

}  // namespace moncli
