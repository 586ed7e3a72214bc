#include "moncli/help.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "moncli/codes.h"
#include "terminal/escape.h"

namespace moncli {

namespace {

constexpr const char *kHelpUsage =
    "help [COMMAND]\n"
    "  Lists the commands of the loaded modules, or shows the usage of one (also COMMAND --help).";

// The first line of a command's usage, or nothing when it has none.
std::string usageOf(Catalogs &catalogs, const std::string &command, bool firstLineOnly) {
    const Catalog *catalog = catalogs.forCommand(command);
    const Message *usage = catalog != nullptr ? catalog->find("usage:" + command) : nullptr;
    if (usage == nullptr) return {};
    return std::string(firstLineOnly ? usage->text.substr(0, usage->text.find('\n')) : usage->text);
}

}  // namespace

std::size_t editDistance(std::string_view a, std::string_view b) {
    // Optimal string alignment: three rows of the table are enough.
    std::vector<std::size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
    std::iota(last.begin(), last.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t replace = last[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, replace});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        std::swap(before, last);
        std::swap(last, row);
    }
    return last[b.size()];
}

std::string nearestCommand(const Registry &registry, const std::string &name) {
    std::vector<std::string> candidates = registry.names();
    candidates.emplace_back("help");
    std::string nearest;
    std::size_t best = 0;
    for (const std::string &candidate : candidates) {
        const std::size_t d = editDistance(name, candidate);
        if (nearest.empty() || d < best) {
            nearest = candidate;
            best = d;
        }
    }
    // A slip of the keyboard: one edit in six letters, at least one.
    return best <= std::max<std::size_t>(1, name.size() / 6) ? nearest : std::string();
}

int showHelp(const Registry &registry, Catalogs &catalogs, const std::string *command, std::FILE *out,
             std::FILE *err) {
    if (command == nullptr) {
        std::fprintf(out, "Commands (moncli help COMMAND shows one):\n");
        for (const std::string &name : registry.names()) {
            const std::string usage = usageOf(catalogs, name, true);
            std::fprintf(out, "  %s\n", usage.empty() ? name.c_str() : usage.c_str());
        }
        if (registry.find("help") == nullptr) std::fprintf(out, "  help [COMMAND]\n");
        return 0;
    }
    if (*command == "help" && registry.find("help") == nullptr) {
        std::fprintf(out, "%s\n", kHelpUsage);
        return 0;
    }
    if (registry.find(*command) == nullptr) {
        const std::string nearest = nearestCommand(registry, *command);
        std::fprintf(err, "moncli: unknown command '%s'; %s\n", terminal::escape(*command).c_str(),
                     nearest.empty() ? "moncli help lists the commands"
                                     : ("did you mean '" + nearest + "'?").c_str());
        return kExitUsage;
    }
    const std::string usage = usageOf(catalogs, *command, false);
    std::fprintf(out, "%s\n", usage.empty() ? (*command + ": no usage in the message files").c_str()
                                            : usage.c_str());
    const Catalog *catalog = catalogs.forCommand(*command);
    const std::vector<const Status *> statuses =
        catalog != nullptr ? catalog->statusesOf(*command) : std::vector<const Status *>();
    if (!statuses.empty()) std::fprintf(out, "  Exit status:\n");
    for (const Status *s : statuses)
        std::fprintf(out, "   %3d  %.*s\n", s->code, static_cast<int>(s->text.size()), s->text.data());
    return 0;
}

}  // namespace moncli
