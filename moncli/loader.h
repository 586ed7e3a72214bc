// Loading command modules: dlopen(RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE),
// then the module's cnt1entd, which hands its contents record to pymcnmnt;
// the record is checked and its commands join the registry. A module stays
// loaded until the Loader goes; one that fails is closed again and
// reported. A closed module stays mapped (RTLD_NODELETE) until the process
// ends. Host and modules share the system's C++ runtime.
//
// A module's file is named for its command (vieweventdest.so registers
// vieweventdest), so that running one command loads one module; the whole
// folder is loaded where every command is needed (help, versions) or no
// file is named for the command.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/vieweventdest.h"
#include "moncli/registry.h"

namespace moncli {

struct LoadedModule {
    std::string path;
    void *handle = nullptr;
    const void *base = nullptr;                // where the module is mapped
    const VED_BuildInfo *buildInfo = nullptr;  // null when the module exports none
};

class Loader {
public:
    using Warn = std::function<void(const std::string &)>;
    explicit Loader(Registry &registry) : registry_(registry) {}
    ~Loader();
    Loader(const Loader &) = delete;
    Loader &operator=(const Loader &) = delete;

    // Loads one module file; false with a reason (path and loader error).
    // With `command`, the module must register that command among its own.
    bool load(const std::string &path, std::string &error, std::string_view command = {});
    // Loads every "*.so" in the folder in name order; each failure goes to
    // `warn` and the module is skipped. False when the folder cannot be read.
    bool loadFolder(const std::string &dir, const Warn &warn);
    // Loads the module named for `command` (COMMAND.so in the folder) and
    // only checks that the folder's other module files are shared objects.
    // Falls back to the whole folder when no file is named for the command
    // or the one that is does not register it. False when the folder cannot
    // be read.
    bool loadFor(const std::string &dir, std::string_view command, const Warn &warn);

    const std::vector<LoadedModule> &modules() const { return modules_; }

private:
    bool loadEach(const std::vector<std::string> &files, const std::string &skip, const Warn &warn);

    Registry &registry_;
    std::vector<LoadedModule> modules_;
};

}  // namespace moncli
