// Build record that a module hands out through its exported getBuildInfo.
// The record is static and lives as long as the module stays loaded.
#pragma once

extern "C" {

enum { VED_BUILD_INFO_VERSION = 1 };

struct VED_BuildInfo {
    int         version;     // VED_BUILD_INFO_VERSION
    const char *module;      // module name
    const char *moduleVersion;
    const char *buildDate;   // compile date, as __DATE__
    const char *buildTime;   // compile time, as __TIME__
    const char *sourcePath;  // source tree it was built from
    const char *platform;    // operating system and processor
    const char *osRelease;   // release of the build machine's kernel
    const char *compiler;    // compiler id and version
    const char *buildType;   // CMake build type and sanitizers
};

}  // extern "C"
