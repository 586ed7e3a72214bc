#include "moncli/rights.h"

#include <array>

namespace moncli {

std::string_view rightFor(std::string_view command) {
    static constexpr std::array<std::string_view, 2> kReaders = {"vieweventdest", "listeventdest"};
    for (std::string_view reader : kReaders)
        if (command == reader) return "view";
    return "edit";
}

}  // namespace moncli
