#include "moncli/registry.h"

#include <cstring>
#include <set>

namespace moncli {
namespace {

// The text of a fixed-size name field, or nothing when it is not
// NUL-terminated within the field.
std::optional<std::string> fieldText(const char *field, std::size_t size) {
    const void *end = std::memchr(field, '\0', size);
    if (end == nullptr) return std::nullopt;
    return std::string(field, static_cast<const char *>(end) - field);
}

constexpr int kMaxEntries = 1024;

}  // namespace

std::optional<std::string> Registry::add(const CNT1_ModuleContents *contents,
                                         const std::string &path, std::string_view named) {
    if (contents == nullptr) return "registered a null contents record";
    std::optional<std::string> module = fieldText(contents->name, sizeof contents->name);
    if (!module || module->empty()) return "registered a module name that is empty or unterminated";
    if (contents->entryCount < 1 || contents->entryCount > kMaxEntries)
        return "module " + *module + " registered " + std::to_string(contents->entryCount) +
               " commands";
    if (contents->entries == nullptr) return "module " + *module + " registered no entry list";

    std::vector<Command> added;
    std::set<std::string, std::less<>> seen;
    for (int i = 0; i < contents->entryCount; ++i) {
        const CNT1_Entry &entry = contents->entries[i];
        std::optional<std::string> name = fieldText(entry.name, sizeof entry.name);
        if (!name || name->empty())
            return "module " + *module + ": entry " + std::to_string(i) +
                   " has an empty or unterminated name";
        if (entry.function == nullptr)
            return "module " + *module + ": command " + *name + " has no function";
        if (!seen.insert(*name).second)
            return "module " + *module + " registers command " + *name + " twice";
        if (const Command *taken = find(*name))
            return "module " + *module + ": command " + *name + " is already registered by " +
                   taken->path;
        added.push_back(Command{*name, entry.function, *module, path});
    }
    if (!named.empty() && seen.find(named) == seen.end())
        return "module " + *module + " is in the file named for command " + std::string(named) +
               " but does not register it";
    for (Command &c : added) {
        std::string name = c.name;
        commands_.emplace(std::move(name), std::move(c));
    }
    return std::nullopt;
}

const Command *Registry::find(std::string_view name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> Registry::names() const {
    std::vector<std::string> out;
    for (const auto &entry : commands_) out.push_back(entry.first);
    return out;
}

}  // namespace moncli
