// A module's build record. The values come from the build system (see the
// compile definitions of the vieweventdest target); each family module
// compiles this file too, naming itself in VED_MODULE_NAME, so that a host
// names the module it loaded rather than vieweventdest.so, which it links.
#include "host/vieweventdest.h"

#ifndef VED_MODULE_NAME
#define VED_MODULE_NAME "vieweventdest"
#endif

namespace {

const VED_BuildInfo kBuildInfo = {
    VED_BUILD_INFO_VERSION,
    VED_MODULE_NAME,
    VED_VERSION,
    VED_BUILD_DATE,
    VED_BUILD_TIME,
    VED_SOURCE_DIR,
    VED_PLATFORM,
    VED_OS_RELEASE,
    VED_COMPILER,
    VED_BUILD_TYPE,
};

}  // namespace

extern "C" const void *getBuildInfo(void) { return &kBuildInfo; }
