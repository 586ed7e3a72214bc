// Running the monserver executable in the tests of its commands.
#pragma once

#include "tests/e2e/process.h"

#include <string>
#include <vector>

namespace testing_support {

inline const std::string kMonserver = MONSERVER_PATH;

inline e2e::Outcome runToEnd(const std::vector<std::string> &args) { return e2e::run(args); }

}  // namespace testing_support
