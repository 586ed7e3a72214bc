#include "monserver/store/libpq.h"

#include <dlfcn.h>


namespace monserver::store::libpq {

std::optional<Api> load(const char *library, std::string &error) {
    // RTLD_LOCAL: libpq's symbols stay out of the process's global scope, so
    // that modules loaded later bind nothing of it by chance.
    void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        error = std::string("the PostgreSQL client library cannot be loaded: ") +
                (why != nullptr ? why : library);
        return std::nullopt;
    }
    Api api = {};
#define MONSERVER_LIBPQ_FIND(name)                                                              \
    api.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                      \
    if (api.name == nullptr) {                                                                 \
        error = std::string("the PostgreSQL client library ") + library + " has no " #name; \
        dlclose(handle);                                                                        \
        return std::nullopt;                                                                    \
    }
    MONSERVER_LIBPQ_FUNCTIONS(MONSERVER_LIBPQ_FIND)
#undef MONSERVER_LIBPQ_FIND
    return api;
}

const Api *api(std::string &error) {
    struct Once {
        std::string error;
        std::optional<Api> api = load(kLibrary, error);
    };
    static const Once once;
    if (!once.api) {
        error = once.error;
        return nullptr;
    }
    return &*once.api;
}

}  // namespace monserver::store::libpq
