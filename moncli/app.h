// One run of moncli: options, trace, modules, session, the command, and what
// the command left to show.
#pragma once

namespace moncli {

// Returns the exit status (see codes.h).
int run(int argc, char **argv);

}  // namespace moncli
