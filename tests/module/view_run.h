// Runs the view command of the loaded module against the fake host, with a
// message buffer of the agreed capacity followed by guard bytes, and a stale
// value in the answer slot.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace viewtest {

inline void *const kSession = reinterpret_cast<void *>(0x5e55);
inline void *const kContext = reinterpret_cast<void *>(0xc0de);

inline constexpr std::string_view kQueryPrefix =
    "SELECT ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR FROM TQCAT.EVNTSERVER "
    "WHERE (ID = ";

// The query that asks for the IDs of `clause` ("5 OR ID = 7").
inline std::string query(std::string_view clause) {
    return std::string(kQueryPrefix) + std::string(clause) + ")";
}

// An argument vector: the tool, the command, then `args`.
class Argv {
public:
    explicit Argv(const std::vector<std::string> &args);
    int argc() const { return static_cast<int>(pointers_.size()); }
    char **argv() { return pointers_.data(); }
    // True when the module left every argument as it was.
    bool unchanged() const;

private:
    std::vector<std::string> texts_;
    std::vector<std::string> copies_;
    std::vector<char *> pointers_;
};

struct ViewRun {
    int result = -1;
    std::string message;        // the buffer's text up to its NUL
    char yes = '?', no = '?';
    bool withinBuffer = false;  // nothing written past the agreed capacity
    bool argvUnchanged = false;
};

ViewRun runView(const std::vector<std::string> &args);

}  // namespace viewtest
