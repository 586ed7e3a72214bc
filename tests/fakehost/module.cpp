/*
 * Opens the built shared object and fills a Module with the addresses of its exports. The first
 * call of module() runs load; later calls return the same table.
 */
#include "tests/fakehost/module.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace fakehost {
namespace {

// T is deduced from the slot, so the pointer takes the type the host header declares; nothing
// checks that the symbol matches it. For a name that is not exported dlsym returns null, and so
// the slot is null.
template <class T>
void bind(void *handle, const char *name, T &slot) {
    slot = reinterpret_cast<T>(dlsym(handle, name));
}

Module load() {
    Module m;
    // RTLD_NOW resolves the module's function references here, so a host service that the process
    // does not export stops the load and not some later call.
    m.handle = dlopen(VED_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (m.handle == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", VED_MODULE_PATH, dlerror());
        std::abort();
    }
    bind(m.handle, "cnt1entd", m.cnt1entd);
    m.entryList = static_cast<const CNT1_Entry *>(dlsym(m.handle, "CNT1_entryList"));
    bind(m.handle, "vieweventdest", m.vieweventdest);
    bind(m.handle, "displayInfo", m.displayInfo);
    bind(m.handle, "getBuildInfo", m.getBuildInfo);
    bind(m.handle, "getCmdLineArgsArray", m.getCmdLineArgsArray);
    bind(m.handle, "freeCmdLineArgsArray", m.freeCmdLineArgsArray);
    bind(m.handle, "deleteValuesArray", m.deleteValuesArray);
    bind(m.handle, "parsePropertiesIntoParallelArrays", m.parsePropertiesIntoParallelArrays);
    bind(m.handle, "getPropertyIndex", m.getPropertyIndex);
    bind(m.handle, "validateHostArgument", m.validateHostArgument);
    bind(m.handle, "parseHostAndPort", m.parseHostAndPort);
    bind(m.handle, "getDelimitedStringFromArray", m.getDelimitedStringFromArray);
    bind(m.handle, "displayOneParamMessage", m.displayOneParamMessage);
    bind(m.handle, "displayTwoParamMessage", m.displayTwoParamMessage);
    bind(m.handle, "displayThreeParamMessage", m.displayThreeParamMessage);
    bind(m.handle, "confirmCommandExection", m.confirmCommandExection);
    return m;
}

}  // namespace

const Module &module() {
    static const Module m = load();  // never unloaded: the host keeps descriptor addresses
    return m;
}

const char *modulePath() { return VED_MODULE_PATH; }

}  // namespace fakehost
