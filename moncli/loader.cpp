#include "moncli/exports.h"
#include "moncli/loader.h"

#include "moncli/trace.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace {

// The module being loaded, and what its cnt1entd handed to pymcnmnt.
struct Pending {
    int calls = 0;
    const CNT1_ModuleContents *contents = nullptr;
};
Pending *g_pending = nullptr;

}  // namespace

extern "C" {

int pymcnmnt(const CNT1_ModuleContents *contents, void * /*reserved*/) {
    if (g_pending == nullptr) return 1;  // outside a module's cnt1entd
    ++g_pending->calls;
    g_pending->contents = contents;
    return 0;
}

int pymcnt1h(void) { return 0; }

}  // extern "C"

namespace moncli {

namespace {

// The load address of the object that holds `address`.
const void *objectBase(const void *address) {
    Dl_info info{};
    return dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

}  // namespace

Loader::~Loader() {
    for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
        // The module's trace descriptors go with it.
        const void *base = it->base;
        trace::forgetWhere([base](const RAS1_Descriptor *d) { return objectBase(d) == base; });
        dlclose(it->handle);
    }
}

bool Loader::load(const std::string &path, std::string &error) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        error = "cannot load module " + path + ": " + (why != nullptr ? why : "unknown error");
        return false;
    }
    auto fail = [&](std::string why) {
        dlclose(handle);
        error = "module " + path + " skipped: " + std::move(why);
        return false;
    };
    dlerror();
    auto entry = reinterpret_cast<void (*)(void)>(dlsym(handle, "cnt1entd"));
    if (entry == nullptr) return fail("it exports no cnt1entd");

    Pending pending;
    g_pending = &pending;
    entry();
    g_pending = nullptr;
    if (pending.calls == 0) return fail("its cnt1entd registered nothing");
    if (pending.calls > 1) return fail("its cnt1entd registered more than once");
    if (std::optional<std::string> why = registry_.add(pending.contents, path)) return fail(*why);

    LoadedModule module{path, handle, objectBase(reinterpret_cast<const void *>(entry)), nullptr};
    if (auto info = reinterpret_cast<const void *(*)(void)>(dlsym(handle, "getBuildInfo"))) {
        auto *record = static_cast<const VED_BuildInfo *>(info());
        if (record != nullptr && record->version == VED_BUILD_INFO_VERSION)
            module.buildInfo = record;
    }
    modules_.push_back(std::move(module));
    return true;
}

bool Loader::loadFolder(const std::string &dir, const Warn &warn) {
    std::error_code ec;
    std::vector<std::string> files;
    for (const auto &item : std::filesystem::directory_iterator(dir, ec)) {
        const std::filesystem::path &p = item.path();
        if (p.extension() == ".so" && p.filename().string().front() != '.') files.push_back(p);
    }
    if (ec) {
        warn("cannot read the modules folder " + dir + ": " + ec.message());
        return false;
    }
    std::sort(files.begin(), files.end());
    for (const std::string &file : files) {
        std::string error;
        if (!load(file, error)) warn(error);
    }
    return true;
}

}  // namespace moncli
