// The commands that loaded modules registered, by name.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/vieweventdest.h"

namespace moncli {

struct Command {
    std::string name;
    CNT1_CommandFunction function = nullptr;
    std::string module;  // the module's name as it registered it
    std::string path;    // the file it came from
};

class Registry {
public:
    // Checks a module's contents record and adds its commands. Nothing is
    // added and a reason is returned when the record is malformed, one of
    // its command names is taken, or it does not register `named` (the
    // command its file is named for, when given).
    std::optional<std::string> add(const CNT1_ModuleContents *contents, const std::string &path,
                                   std::string_view named = {});

    const Command *find(std::string_view name) const;
    std::vector<std::string> names() const;  // sorted
    bool empty() const { return commands_.empty(); }

private:
    std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace moncli
