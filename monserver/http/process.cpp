#include "monserver/http/process.h"

#include <charconv>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>

namespace monserver {

ProcessFigures readProcessFigures() {
    ProcessFigures out;
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) == 0)
        out.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // statm: the sizes in pages, the whole first, then the resident part.
    std::uint64_t pages = 0, resident = 0;
    if (std::ifstream statm("/proc/self/statm"); statm >> pages >> resident) {
        const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        out.virtualBytes = pages * page;
        out.residentBytes = resident * page;
    }
    if (DIR *fds = ::opendir("/proc/self/fd")) {
        std::uint64_t count = 0;
        while (const dirent *entry = ::readdir(fds))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(fds);
        out.openFds = count - 1;  // less the one reading the folder
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        out.maxFds = static_cast<std::uint64_t>(limit.rlim_cur);
    return out;
}

std::optional<double> processStartTime() {
    // The 22nd field of /proc/self/stat is the start in clock ticks since
    // boot; the name before it, in parentheses, may hold blanks.
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const auto name = stat.rfind(')');
    if (name == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(name + 1));
    std::string field;
    for (int i = 3; i < 22; ++i) fields >> field;
    unsigned long long ticks = 0;
    if (!(fields >> ticks)) return std::nullopt;
    std::ifstream kernel("/proc/stat");
    // The line "btime SECONDS": when the system booted.
    constexpr std::string_view kBoot = "btime ";
    for (std::string line; std::getline(kernel, line);) {
        unsigned long long boot = 0;
        if (line.rfind(kBoot, 0) == 0 &&
            std::from_chars(line.data() + kBoot.size(), line.data() + line.size(), boot).ec == std::errc())
            return static_cast<double>(boot) + static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return std::nullopt;
}

}  // namespace monserver
