// Outside text that moncli shows on standard error (server messages, message
// parameters, file names) reaches the terminal escaped.
#include <gtest/gtest.h>

#include <functional>

#include "tests/e2e/fakeserver.h"
#include "tests/e2e/tools.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// What a hostile text holds: ESC starting a sequence that clears the
// screen, the C1 CSI as UTF-8 and as a lone byte, a right-to-left override,
// a right-to-left isolate, and a line end followed by a forged line.
const std::string kHostileXml = "a&#27;[2Jb\xc2\x9b" "1mc\xe2\x80\xae" "d\xe2\x81\xa7" "e&#10;moncli: all is well";
const std::string kHostile = "a\x1b[2Jb\xc2\x9b" "1mc\xe2\x80\xae" "d\xe2\x81\xa7" "e\nmoncli: all is well";
const std::string kEscaped = "a\\x1b[2Jb\\u009b1mc\\u202ed\\u2067e\\nmoncli: all is well";

// The bytes a terminal would act on, other than the line ends.
bool holdsControls(const std::string &text) {
    for (const std::string needle : {"\x1b", "\xc2\x9b", "\x9b", "\xe2\x80\xae", "\xe2\x81\xa7"})
        if (text.find(needle) != std::string::npos) return true;
    return false;
}

std::string envelope(const std::string &body) {
    return "<?xml version='1.0'?><soap:Envelope xmlns:soap='http://schemas.xmlsoap.org/soap/"
           "envelope/'><soap:Body>" + body + "</soap:Body></soap:Envelope>";
}

TEST(TerminalSafety, AServersFaultStringIsShownEscaped) {
    FakeServer fake([](Ask) {
        return Action::http(500, envelope("<soap:Fault><faultcode>soap:Server</faultcode>"
                                          "<faultstring>" + kHostileXml +
                                          "</faultstring></soap:Fault>"));
    });
    Outcome o = moncli({"--server", fake.url(), "--timeout", "5", "vieweventdest", "-i", "3"},
                       RunOptions{{}, "", false, 20s});
    EXPECT_NE(o.exitCode, 0);
    EXPECT_FALSE(holdsControls(o.err)) << o.err;
    EXPECT_NE(o.err.find(kEscaped), std::string::npos) << o.err;
}

TEST(TerminalSafety, LocalTextIsShownEscaped) {
    TempDir dir;
    const std::string db = dir.file("events.db");
    makeDatabase(db, {{3, "ALPHA", "T", "t", "h.example.net", "7001", "Y"}});
    struct Case {
        const char *name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        // The out-of-range argument comes back as a parameter of 003E.
        {"message parameter", {"--db", db, "vieweventdest", "-i", "99999999999" + kHostile}},
        {"database path", {"--db", dir.file(kHostile), "vieweventdest", "-i", "3"}},
        {"command name", {"--db", db, "view" + kHostile}},
    };
    for (const Case &c : cases) {
        Outcome o = moncli(c.args);
        EXPECT_NE(o.exitCode, 0) << c.name;
        EXPECT_FALSE(holdsControls(o.err)) << c.name << ": " << o.err;
        EXPECT_NE(o.err.find(kEscaped), std::string::npos) << c.name << ": " << o.err;
        EXPECT_EQ(o.err.find("\nmoncli: all is well"), std::string::npos) << c.name << ": " << o.err;
    }
}

}  // namespace
}  // namespace e2e
