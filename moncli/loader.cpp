#include "moncli/exports.h"
#include "moncli/loader.h"

#include "moncli/paths.h"
#include "moncli/trace.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace {

// The module being loaded, and what its cnt1entd handed to pymcnmnt.
struct Pending {
    int calls = 0;
    const CNT1_ModuleContents *contents = nullptr;
};
Pending *g_pending = nullptr;

struct FileHandle {
    explicit FileHandle(int f) : fd(f) {}
    ~FileHandle() {
        if (fd >= 0) ::close(fd);
    }
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;
    explicit operator bool() const { return fd >= 0; }
    int fd;
};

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

// The "*.so" files of the folder, but hidden ones, in name order.
std::vector<std::string> moduleFiles(const std::string &dir, std::error_code &ec) {
    std::vector<std::string> files;
    for (const std::string &name : namesEndingIn(dir, ".so", ec))
        if (name.front() != '.') files.push_back(inFolder(dir, name));
    return files;
}

// Why the file cannot be a shared object of this machine, judged from its
// ELF header alone; empty when it may be one.
std::string notASharedObject(const std::string &path) {
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::strerror(errno);
    ElfW(Ehdr) header{};
    const ssize_t got = ::pread(file.fd, &header, sizeof header, 0);
    if (got != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return "invalid ELF header";
    constexpr unsigned char kClass = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;
    if (header.e_ident[EI_CLASS] != kClass) return "wrong ELF class";
    if (header.e_type != ET_DYN) return "not a shared object";
    return {};
}

// A command name that can be a file name in the folder.
bool plainName(std::string_view command) {
    return !command.empty() && command.front() != '.' && command.find('/') == std::string_view::npos;
}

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

bool Loader::load(const std::string &path, std::string &error, std::string_view command) {
    // RTLD_NODELETE: a module that is closed again (one that fails its
    // checks) stays mapped until the process ends, so that nothing the host
    // took from it while it ran (a trace descriptor it synced) points into
    // unmapped memory.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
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
    if (std::optional<std::string> why = registry_.add(pending.contents, path, command)) return fail(*why);

    LoadedModule module{path, handle, objectBase(reinterpret_cast<const void *>(entry)), nullptr};
    if (auto info = reinterpret_cast<const void *(*)(void)>(dlsym(handle, "getBuildInfo"))) {
        auto *record = static_cast<const VED_BuildInfo *>(info());
        if (record != nullptr && record->version == VED_BUILD_INFO_VERSION)
            module.buildInfo = record;
    }
    modules_.push_back(std::move(module));
    return true;
}

bool Loader::loadEach(const std::vector<std::string> &files, const std::string &skip,
                      const Warn &warn) {
    for (const std::string &file : files) {
        if (file == skip) continue;
        std::string error;
        if (!load(file, error)) warn(error);
    }
    return true;
}

bool Loader::loadFolder(const std::string &dir, const Warn &warn) {
    std::error_code ec;
    std::vector<std::string> files = moduleFiles(dir, ec);
    if (ec) {
        warn("cannot read the modules folder " + dir + ": " + ec.message());
        return false;
    }
    return loadEach(files, {}, warn);
}

bool Loader::loadFor(const std::string &dir, std::string_view command, const Warn &warn) {
    std::error_code ec;
    std::vector<std::string> files = moduleFiles(dir, ec);
    if (ec) {
        warn("cannot read the modules folder " + dir + ": " + ec.message());
        return false;
    }
    const std::string named = plainName(command) ? inFolder(dir, std::string(command) + ".so") : std::string();
    if (named.empty() || !std::binary_search(files.begin(), files.end(), named))
        return loadEach(files, {}, warn);
    std::string error;
    if (!load(named, error, command)) {
        warn(error);
        return loadEach(files, named, warn);
    }
    // The others stay closed; a file among them that no loader could open
    // is still reported on every run.
    for (const std::string &file : files)
        if (file != named)
            if (std::string why = notASharedObject(file); !why.empty())
                warn("cannot load module " + file + ": " + why);
    return true;
}

}  // namespace moncli
