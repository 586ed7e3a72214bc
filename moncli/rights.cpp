#include "moncli/rights.h"

namespace moncli {

std::string_view rightFor(std::string_view command, Catalogs &catalogs) {
    const Catalog *catalog = catalogs.forCommand(command);
    std::string_view right = catalog != nullptr ? catalog->rightFor(command) : std::string_view();
    return right.empty() ? "edit" : right;
}

}  // namespace moncli
