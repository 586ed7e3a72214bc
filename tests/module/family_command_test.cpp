// The family's commands loaded from their built modules into the fake host:
// what each makes of the host's answer to its request, and where its exit
// is traced.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/vieweventdest.h"
#include "tests/fakehost/fakehost.h"
#include "tests/fakehost/module.h"

namespace {

constexpr unsigned kAll = RAS1_DETAIL | RAS1_FLOW | RAS1_ERROR;

// The command of a family module, loaded once.
CNT1_CommandFunction command(const std::string &name) {
    static std::map<std::string, CNT1_CommandFunction> loaded;
    if (auto it = loaded.find(name); it != loaded.end()) return it->second;
    fakehost::module();  // vieweventdest.so first, as a host loads it
    const std::string path = std::string(VED_FAMILY_MODULES_DIR) + "/" + name + ".so";
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        ADD_FAILURE() << dlerror();
        return nullptr;
    }
    auto function = reinterpret_cast<CNT1_CommandFunction>(dlsym(handle, name.c_str()));
    loaded[name] = function;
    return function;
}

struct Outcome {
    int result = -1;
    std::string message;
};

Outcome run(const std::string &name, std::vector<std::string> args) {
    args.insert(args.begin(), {"moncli", name});
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    std::vector<char> buffer(CNT1_MESSAGE_BUFFER_SIZE, '\0');
    char *messageBuffer = buffer.data();
    char yes = '?', no = '?';
    Outcome out;
    CNT1_CommandFunction function = command(name);
    if (function == nullptr) return out;
    out.result = function(static_cast<int>(argv.size()), argv.data(), &messageBuffer, nullptr, 0, nullptr,
                          &yes, &no, reinterpret_cast<void *>(0x5e55));
    out.message = buffer.data();
    return out;
}

class FamilyCommand : public ::testing::Test {
protected:
    void SetUp() override {
        fakehost::reset();
        host().existingIds = {"3", "5"};
        // The change's answer row, CHANGED IDS CLEARED, as the fake parser reads it.
        host().rowsFromResponse = true;
        host().soapResponse = "1\t12\t";
    }
    static fakehost::Host &host() { return fakehost::host(); }
};

// The statuses the message file documents for `command`: <status code="N"
// commands="..."> rows, a row without commands being every command's, with
// each row's text.
std::multimap<int, std::string> documentedStatuses(const std::string &command) {
    std::ifstream in(std::string(VED_SOURCE_DIR) + "/moncli/messages/qareventdestUsg.xml");
    std::stringstream text;
    text << in.rdbuf();
    const std::string xml = text.str();
    // Read by hand: <regex> at GCC 12 warns of its own internals under the
    // sanitizers, and the rows are plain.
    std::multimap<int, std::string> out;
    const std::string open = "<status code=\"";
    for (std::size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at)) {
        at += open.size();
        const std::size_t codeEnd = xml.find('"', at);
        const std::size_t tagEnd = xml.find('>', codeEnd);
        const std::size_t textEnd = xml.find("</status>", tagEnd);
        if (codeEnd == std::string::npos || tagEnd == std::string::npos || textEnd == std::string::npos) break;
        const std::string attributes = xml.substr(codeEnd + 1, tagEnd - codeEnd - 1);
        const std::string commands = " commands=\"";
        bool mine = attributes.find(commands) == std::string::npos;
        if (!mine) {
            const std::size_t from = attributes.find(commands) + commands.size();
            std::istringstream names(attributes.substr(from, attributes.find('"', from) - from));
            for (std::string name; names >> name;) mine = mine || name == command;
        }
        if (mine) out.emplace(std::stoi(xml.substr(at, codeEnd - at)), xml.substr(tagEnd + 1, textEnd - tagEnd - 1));
        at = textEnd;
    }
    return out;
}

// The host tells the command what the server said by the status: each
// refusal has its own result, the one the message file documents for the
// command, and a message that the documented row names.
TEST_F(FamilyCommand, EachRefusalOfTheServerHasItsOwnDocumentedResult) {
    const std::vector<std::string> create = {"-i", "12", "-p", "NAME=A", "TYPE=T", "HOST1=h"};
    const std::vector<std::string> edit = {"-i", "3", "-p", "NAME=B"};
    const std::vector<std::string> remove = {"-i", "3", "5", "-f"};
    const std::vector<std::string> one = {"-i", "3"};
    const std::vector<std::string> none = {};
    const std::vector<std::string> since = {"-i", "3", "--since", "someday"};
    const std::vector<std::string> revert = {"--change", "4"};
    struct Case {
        const char *what;
        const char *command;
        const std::vector<std::string> &args;
        int status;
        int result;
        const char *message;
    } cases[] = {
        {"created", "createeventdest", create, VED_REQUEST_OK, 0, ""},
        {"create refused", "createeventdest", create, VED_REQUEST_NOT_AUTHORIZED, 2, "020E@S"},
        {"exists meanwhile", "createeventdest", create, VED_REQUEST_EXISTS, 5, "021E@S@1@12"},
        {"create of a value the server refuses", "createeventdest", create, VED_REQUEST_INVALID_VALUE, 7, "073E@S"},
        {"create on a busy database", "createeventdest", create, VED_REQUEST_BUSY, 10, "074E@S"},
        {"another fault", "createeventdest", create, VED_REQUEST_FAULT, 8, "099E@S"},
        {"conflict on create", "createeventdest", create, VED_REQUEST_CONFLICT, 8, "099E@S"},
        {"unreachable", "createeventdest", create, VED_REQUEST_UNREACHABLE, 8, "099E@S"},
        {"edit of one gone meanwhile", "editeventdest", edit, VED_REQUEST_NOT_FOUND, 3, "022E@S@1@3"},
        {"edit refused", "editeventdest", edit, VED_REQUEST_NOT_AUTHORIZED, 2, "020E@S"},
        {"edit that keeps meeting a conflict", "editeventdest", edit, VED_REQUEST_CONFLICT, 9, "035E@S@1@3"},
        {"edit of a value the server refuses", "editeventdest", edit, VED_REQUEST_INVALID_VALUE, 7, "073E@S"},
        {"edit on a busy database", "editeventdest", edit, VED_REQUEST_BUSY, 10, "074E@S"},
        {"delete of ones gone meanwhile", "deleteeventdest", remove, VED_REQUEST_NOT_FOUND, 3, "006E@S@1@3,5"},
        {"delete failed", "deleteeventdest", remove, VED_REQUEST_GARBLED, 8, "099E@S"},
        {"delete on a busy database", "deleteeventdest", remove, VED_REQUEST_BUSY, 10, "074E@S"},
        {"list refused", "listeventdest", none, VED_REQUEST_NOT_AUTHORIZED, 2, "001E@S"},
        {"list on a busy database", "listeventdest", none, VED_REQUEST_BUSY, 10, "074E@S"},
        {"list failed", "listeventdest", none, VED_REQUEST_TIMEOUT, 8, "099E@S"},
        {"export on a busy database", "exporteventdest", one, VED_REQUEST_BUSY, 10, "074E@S"},
        {"export failed", "exporteventdest", one, VED_REQUEST_FAULT, 8, "099E@S"},
        {"test refused", "testeventdest", one, VED_REQUEST_NOT_AUTHORIZED, 2, "001E@S"},
        {"test on a busy database", "testeventdest", one, VED_REQUEST_BUSY, 10, "074E@S"},
        {"history on a busy database", "historyeventdest", one, VED_REQUEST_BUSY, 10, "074E@S"},
        {"history since a time the server cannot read", "historyeventdest", since, VED_REQUEST_INVALID_VALUE, 6,
         "067E@S@1@someday"},
        // A time the server could not be asked about is not a bad time.
        {"history since a time on a busy database", "historyeventdest", since, VED_REQUEST_BUSY, 10, "074E@S"},
        {"revert of a change not in the audit", "reverteventdest", revert, VED_REQUEST_NOT_FOUND, 3, "070E@S@1@4"},
        {"revert after a later change", "reverteventdest", revert, VED_REQUEST_CONFLICT, 9, "069E@S@1@4"},
        {"revert to a value the rules refuse now", "reverteventdest", revert, VED_REQUEST_INVALID_VALUE, 7,
         "073E@S"},
        {"revert on a busy database", "reverteventdest", revert, VED_REQUEST_BUSY, 10, "074E@S"},
        {"revert refused", "reverteventdest", revert, VED_REQUEST_NOT_AUTHORIZED, 2, "020E@S"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        host().soapStatus = c.status;
        const Outcome r = run(c.command, c.args);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.message, c.message);
        const auto documented = documentedStatuses(c.command);
        const auto [first, last] = documented.equal_range(r.result);
        ASSERT_NE(first, last) << c.command << " does not document the result " << r.result;
        if (r.message.empty()) continue;
        const std::string key = r.message.substr(0, 4);
        bool named = false;
        for (auto it = first; it != last; ++it) named = named || it->second.find(key) != std::string::npos;
        EXPECT_TRUE(named) << "the row of " << r.result << " for " << c.command << " does not name " << key;
    }
}

TEST_F(FamilyCommand, AnEditThatKeepsMeetingAConflictGivesUpAfterEightTries) {
    host().soapStatus = VED_REQUEST_CONFLICT;
    const Outcome r = run("editeventdest", {"-i", "3", "-p", "NAME=B"});
    EXPECT_EQ(r.result, 9);
    EXPECT_EQ(r.message, "035E@S@1@3");
    EXPECT_EQ(host().soapCalls.size(), 8u);
}

// Whether an ID is taken or there is the server's to say, in the change's
// own transaction: create and edit send their change without reading every
// ID first, and an edit whose hosts it must read learns there that the
// destination is gone.
TEST_F(FamilyCommand, CreateAndEditLeaveTheExistenceCheckToTheServer) {
    struct Case {
        const char *what;
        const char *command;
        std::vector<std::string> args;
        int status;
        const char *sent;  // how the one request starts
        int result;
        const char *message;
    } cases[] = {
        {"create of a taken ID", "createeventdest", {"-i", "3", "-p", "NAME=A", "TYPE=T", "HOST1=h"}, 8,
         "INSERT", 5, "021E@S@1@3"},
        {"edit of a missing ID", "editeventdest", {"-i", "12", "-p", "NAME=B"}, 9, "UPDATE", 3, "022E@S@1@12"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        host().soapStatus = c.status;
        const Outcome r = run(c.command, c.args);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.message, c.message);
        EXPECT_TRUE(host().getEventIdSessions.empty());
        ASSERT_EQ(host().soapCalls.size(), 1u);
        EXPECT_EQ(host().soapCalls[0].request.rfind(c.sent, 0), 0u) << host().soapCalls[0].request;
    }

    // The hosts of a missing destination: no row to read them from.
    SetUp();
    host().soapResponse = "";
    const Outcome r = run("editeventdest", {"-i", "12", "-p", "HOST2=h2"});
    EXPECT_EQ(r.result, 3);
    EXPECT_EQ(r.message, "022E@S@1@12");
    EXPECT_TRUE(host().getEventIdSessions.empty());
    EXPECT_EQ(host().soapCalls.size(), 1u) << "nothing is changed";
}

// The exit event names a line of the command's own file, the one whose
// macro writes the entry that runs it.
TEST_F(FamilyCommand, TheExitIsTracedAtALineOfTheCommandsFile) {
    fakehost::setTraceFlags(kAll);
    for (const char *name : {"listeventdest", "createeventdest", "editeventdest", "deleteeventdest"}) {
        SCOPED_TRACE(name);
        run(name, {"-x"});
        int line = 0;
        for (const fakehost::TraceRecord &r : host().trace)
            if (r.kind == fakehost::TraceRecord::Event && r.function == name && r.event != RAS1_EV_ENTRY)
                line = r.line;
        ASSERT_GT(line, 0);
        std::ifstream source(std::string(VED_SOURCE_DIR) + "/family/" + name + ".cpp");
        std::string text;
        for (int n = 0; n < line && std::getline(source, text); ++n) {
        }
        // The entry that runs it, written by the module's one macro.
        EXPECT_NE(text.find("FAMILY_COMMAND_MODULE(" + std::string(name) + ")"), std::string::npos)
            << name << ".cpp:" << line << ": " << text;
    }
}

}  // namespace
