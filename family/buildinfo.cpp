// The build record of one family module (VED_MODULE_NAME), so that a host
// names the module it loaded rather than vieweventdest.so, which it links.
#include "host/vieweventdest.h"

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

extern "C" VED_EXPORT const void *getBuildInfo(void) { return &kBuildInfo; }
