// Marks a definition as part of the module's exported C interface; the
// linker version script (cmake/vieweventdest.map) lists the same names.
#pragma once

#define VED_EXPORT __attribute__((visibility("default")))
