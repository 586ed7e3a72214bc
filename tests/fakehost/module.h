// The built vieweventdest.so, loaded once per test or benchmark process with
// dlopen, and its exports looked up with dlsym. Tests and benchmarks call the
// module only through these pointers, so what they check is the shared object
// as it ships.
#pragma once

#include "host/vieweventdest.h"

namespace fakehost {

struct Module {
    void *handle = nullptr;
    decltype(&::cnt1entd) cnt1entd = nullptr;
    const CNT1_Entry *entryList = nullptr;
    decltype(&::vieweventdest) vieweventdest = nullptr;
    decltype(&::displayInfo) displayInfo = nullptr;
    decltype(&::getBuildInfo) getBuildInfo = nullptr;
    decltype(&::getCmdLineArgsArray) getCmdLineArgsArray = nullptr;
    decltype(&::freeCmdLineArgsArray) freeCmdLineArgsArray = nullptr;
    decltype(&::deleteValuesArray) deleteValuesArray = nullptr;
    decltype(&::parsePropertiesIntoParallelArrays) parsePropertiesIntoParallelArrays = nullptr;
    decltype(&::getPropertyIndex) getPropertyIndex = nullptr;
    decltype(&::validateHostArgument) validateHostArgument = nullptr;
    decltype(&::parseHostAndPort) parseHostAndPort = nullptr;
    decltype(&::getDelimitedStringFromArray) getDelimitedStringFromArray = nullptr;
    decltype(&::displayOneParamMessage) displayOneParamMessage = nullptr;
    decltype(&::displayTwoParamMessage) displayTwoParamMessage = nullptr;
    decltype(&::displayThreeParamMessage) displayThreeParamMessage = nullptr;
    decltype(&::confirmCommandExection) confirmCommandExection = nullptr;
};

// Loads the module on first use; aborts the test process if it cannot.
// Symbols that the module does not (yet) export stay null.
const Module &module();

// Path of the built module, for tests that load it in other ways.
const char *modulePath();

}  // namespace fakehost
