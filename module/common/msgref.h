// Message references in the host's message buffer ("KEY@S" or
// "KEY@S@1@parameter"). Writers replace the whole contents, never pass
// CNT1_MESSAGE_BUFFER_SIZE bytes, and always leave the text NUL-terminated
// with its key prefix intact; a parameter that does not fit is shortened.
#pragma once

#include <string_view>

namespace ved {

// Makes the buffer empty (first character NUL).
void clearMessage(char **messageBuffer);
// Writes "KEY@S".
void setMessage(char **messageBuffer, std::string_view key);
// Writes "KEY@S@1@" followed by `parameter`. When `listDelimiter` is not NUL
// the parameter is a list, and a shortened one ends after its last whole item.
void setMessage(char **messageBuffer, std::string_view key, std::string_view parameter,
                char listDelimiter = '\0');

}  // namespace ved
