#include "bench/benchhost.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>

#include "host/ras1.h"

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *p, std::size_t size);
void __libc_free(void *p);
}

namespace benchhost {
namespace {

Host g_host;
long g_allocations = 0;
int g_hostDepth = 0;

struct HostScope {
    HostScope() { ++g_hostDepth; }
    ~HostScope() { --g_hostDepth; }
};

void count() {
    if (g_hostDepth == 0) ++g_allocations;
}

}  // namespace

Host &host() { return g_host; }
long allocations() { return g_allocations; }

const Module &module() {
    static const Module m = [] {
        Module loaded;
        void *handle = dlopen(VED_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", VED_MODULE_PATH, dlerror());
            std::abort();
        }
        loaded.vieweventdest =
            reinterpret_cast<decltype(&::vieweventdest)>(dlsym(handle, "vieweventdest"));
        loaded.displayInfo =
            reinterpret_cast<decltype(&::displayInfo)>(dlsym(handle, "displayInfo"));
        return loaded;
    }();
    return m;
}

}  // namespace benchhost

using benchhost::g_host;
using benchhost::HostScope;

extern "C" {

void *malloc(std::size_t size) {
    benchhost::count();
    return __libc_malloc(size);
}
void *calloc(std::size_t n, std::size_t size) {
    benchhost::count();
    return __libc_calloc(n, size);
}
void *realloc(void *p, std::size_t size) {
    benchhost::count();
    return __libc_realloc(p, size);
}
void free(void *p) { __libc_free(p); }

unsigned RAS1_Sync(RAS1_Descriptor *d) {
    d->flags = 0;
    d->stamp = *d->syncCounter;
    return 0;
}
void RAS1_Event(RAS1_Descriptor *, int, int, ...) {}
void RAS1_Printf(RAS1_Descriptor *, int, const char *, ...) {}

int pymcnmnt(const CNT1_ModuleContents *, void *) { return 0; }
int pymcnt1h(void) { return 0; }
bool getUserAuthorization(void) { return true; }

int GetEventID(std::list<std::string> *existingIds, void *) {
    existingIds->splice(existingIds->end(), g_host.existingIds);
    return 0;
}

int issueSoapRequest(void *, const char *, void *, char **response, void *) {
    static char answer[] = "<answer/>";
    *response = answer;
    return 0;
}

int parseSoapResponseIntoArray(const char *, int *rowCount, int columnCount, char ***values) {
    HostScope scope;
    const std::size_t n = static_cast<std::size_t>(g_host.rows) * columnCount;
    auto **array = static_cast<char **>(std::malloc((n > 0 ? n : 1) * sizeof(char *)));
    for (std::size_t i = 0; i < n; ++i) array[i] = strdup(g_host.rowValues[i % columnCount].c_str());
    *rowCount = g_host.rows;
    *values = array;
    return 0;
}

const char *displayMsg(const char *key, char **, const char *, int, int, int) { return key; }

int vOutputResourceData(char ***, const char *, int rowCount, int columnCount, char ***, int) {
    g_host.printedCells += static_cast<long>(rowCount) * columnCount;
    return 0;
}

}  // extern "C"
