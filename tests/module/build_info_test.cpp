/*
 * Checks the build record the module hands out as an untyped pointer: its layout version, its
 * module name, and that eight further text fields are filled in.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/vieweventdest.h"
#include "tests/fakehost/module.h"

namespace {

TEST(BuildInfo, RecordDescribesTheBuild) {
    const auto *info = static_cast<const VED_BuildInfo *>(fakehost::module().getBuildInfo());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->version, VED_BUILD_INFO_VERSION);
    EXPECT_STREQ(info->module, "vieweventdest");
    // These values depend on the build, so they are just tested for being non-empty.
    for (const char *field : {info->moduleVersion, info->buildDate, info->buildTime,
                              info->sourcePath, info->platform, info->osRelease, info->compiler,
                              info->buildType})
        EXPECT_FALSE(std::string(field).empty());
    EXPECT_EQ(fakehost::module().getBuildInfo(), info);  // one static record
}

}  // namespace
