// The host's side of the module interface. moncli is built with hidden
// visibility; the declarations read here are the ones it exports to modules.
// Include this before anything else in the files that define them.
#pragma once

#pragma GCC visibility push(default)
#include "host/vieweventdest.h"
#pragma GCC visibility pop
