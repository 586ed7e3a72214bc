// Loading the module into a process that is not a host: this executable
// exports none of the host's services. The module binds to pymcnt1h when it
// is loaded, so even lazy binding fails without it, and succeeds once that
// one routine is there.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LoadTimeBinding, NeedsPymcnt1hEvenWithLazyBinding) {
    ASSERT_EQ(dlsym(RTLD_DEFAULT, "pymcnt1h"), nullptr) << "this process must not be a host";

    void *module = dlopen(VED_MODULE_PATH, RTLD_LAZY | RTLD_LOCAL);
    const char *error = module == nullptr ? dlerror() : nullptr;
    if (module != nullptr) dlclose(module);
    ASSERT_EQ(module, nullptr) << "loaded without a host";
    EXPECT_NE(std::string(error).find("pymcnt1h"), std::string::npos) << error;

    // With pymcnt1h present, the other host services still bind lazily.
    void *provider = dlopen(VED_PYMCNT1H_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(provider, nullptr) << dlerror();
    module = dlopen(VED_MODULE_PATH, RTLD_LAZY | RTLD_LOCAL);
    EXPECT_NE(module, nullptr) << dlerror();
    if (module != nullptr) dlclose(module);
    dlclose(provider);
}

}  // namespace
