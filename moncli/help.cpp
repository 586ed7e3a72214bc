#include "moncli/help.h"

#include "moncli/codes.h"

namespace moncli {

namespace {

// The first line of a command's usage, or nothing when it has none.
std::string usageOf(Catalogs &catalogs, const std::string &command, bool firstLineOnly) {
    const Catalog *catalog = catalogs.forCommand(command);
    const Message *usage = catalog != nullptr ? catalog->find("usage:" + command) : nullptr;
    if (usage == nullptr) return {};
    return firstLineOnly ? usage->text.substr(0, usage->text.find('\n')) : usage->text;
}

}  // namespace

int showHelp(const Registry &registry, Catalogs &catalogs, const std::string *command, std::FILE *out,
             std::FILE *err) {
    if (command == nullptr) {
        std::fprintf(out, "Commands (moncli help COMMAND shows one):\n");
        for (const std::string &name : registry.names()) {
            const std::string usage = usageOf(catalogs, name, true);
            std::fprintf(out, "  %s\n", usage.empty() ? name.c_str() : usage.c_str());
        }
        return 0;
    }
    if (registry.find(*command) == nullptr) {
        std::fprintf(err, "moncli: unknown command '%s'; moncli help lists the commands\n",
                     command->c_str());
        return kExitUsage;
    }
    const std::string usage = usageOf(catalogs, *command, false);
    std::fprintf(out, "%s\n", usage.empty() ? (*command + ": no usage in the message files").c_str()
                                            : usage.c_str());
    return 0;
}

}  // namespace moncli
