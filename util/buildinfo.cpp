// The module's build record. The values come from the build system (see the
// compile definitions of the vieweventdest target).
#include "host/vieweventdest.h"

namespace {

const VED_BuildInfo kBuildInfo = {
    VED_BUILD_INFO_VERSION,
    "vieweventdest",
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
