// What this process uses, read from the kernel for the metrics' process
// series.
#pragma once

#include <cstdint>
#include <optional>

namespace monserver {

struct ProcessFigures {
    double cpuSeconds = 0;  // user and system time
    std::optional<std::uint64_t> residentBytes, virtualBytes;
    std::optional<std::uint64_t> openFds;
    std::optional<std::uint64_t> maxFds;  // the soft limit; none when unlimited
};

ProcessFigures readProcessFigures();

// When this process started, in seconds since 1970, from the kernel's
// count since boot; none when /proc cannot tell.
std::optional<double> processStartTime();

}  // namespace monserver
