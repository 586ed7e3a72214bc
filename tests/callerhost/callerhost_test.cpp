// The built command modules in a host of another party (host.h): one that
// replaces the global operator new and delete, whose services throw, and
// whose allocations fail one at a time. Whatever happens, a command returns
// one of its documented results with its message, stores "Y" and "N",
// leaves no block of the host's allocator behind and never ends the process.
// (Blocks are counted around each run, after the test's own trace is made.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "headed_new.h"
#include "host.h"

namespace callerhost {
namespace {

const Module &view() {
    static const Module module(CALLERHOST_VIEW_MODULE, "vieweventdest");
    return module;
}

const Module &list() {
    static const Module module(CALLERHOST_LIST_MODULE, "listeventdest");
    return module;
}

int lines(const std::string &text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

class CallerHost : public ::testing::Test {
protected:
    void SetUp() override {
        settings() = Settings{};
        view();
        list();
    }
};

struct RunCase {
    const char *label;
    bool listCommand;
    std::vector<std::string> args;
    bool authorized;
    int result;
    const char *message;
    int rows;  // -1: no table printed
};

// Strings and list nodes made on one side are freed on the other: the
// module's list of existing IDs is filled by the host, the host's answer
// read by the module, the module's cells read by the host.
TEST_F(CallerHost, CommandsRunWithTheHostsOwnAllocator) {
    const RunCase cases[] = {
        {"two IDs that exist", false, {"-i", "5", "8"}, true, 0, "", 2},
        {"one of two missing", false, {"-i", "5", "9"}, true, 11, "004I@S@1@9", 1},
        {"none exists", false, {"--id", "9", "77"}, true, 6, "006E@S@1@9,77", -1},
        {"out of range", false, {"-i", "1000"}, true, 6, "003E@S@1@1000", -1},
        {"not authorized", false, {"-i", "5"}, false, 2, "001E@S", -1},
        {"the family's list", true, {}, true, 0, "", 3},
    };
    for (const RunCase &c : cases) {
        SCOPED_TRACE(c.label);
        settings().authorized = c.authorized;
        const long before = liveBlocks();
        {
            const Outcome out = (c.listCommand ? list() : view()).run(c.args);
            EXPECT_EQ(out.result, c.result);
            EXPECT_EQ(out.message, c.message);
            EXPECT_EQ(out.yes, 'Y');
            EXPECT_EQ(out.no, 'N');
            EXPECT_FALSE(out.misuse);
            EXPECT_EQ(out.tablesPrinted, c.rows < 0 ? 0 : 1);
            if (c.rows >= 0) {
                EXPECT_EQ(lines(out.table), c.rows) << out.table;
            }
        }
        EXPECT_EQ(liveBlocks(), before) << "blocks left behind";
    }
    const Outcome out = view().run({"-i", "5"});
    EXPECT_EQ(out.table.substr(0, out.table.find('|', 2)), "5|orchard-relay");
    EXPECT_NE(out.table.find("|relay1.orchard.test:7211|relay2.orchard.test:7212|"), std::string::npos)
        << out.table;
}

// An exception from a host service, the standard's or one of the host's own,
// is caught in the module and answered with 099E and 8; the command runs
// normally afterwards.
TEST_F(CallerHost, AnExceptionFromAServiceIsTheCommandsFailure) {
    struct Case {
        bool listCommand;
        Service service;
    };
    const Case cases[] = {
        {false, Service::Authorization}, {false, Service::EventIds}, {false, Service::Request},
        {false, Service::Parse},         {false, Service::MessageText}, {false, Service::Output},
        {true, Service::Authorization},  {true, Service::Request},   {true, Service::Parse},
        {true, Service::MessageText},    {true, Service::Output},
    };
    for (const Throw kind : {Throw::BadAlloc, Throw::Runtime, Throw::HostFault}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(::testing::Message() << (c.listCommand ? "listeventdest" : "vieweventdest")
                                              << ", service " << static_cast<int>(c.service)
                                              << ", exception " << static_cast<int>(kind));
            const Module &module = c.listCommand ? list() : view();
            const std::vector<std::string> args =
                c.listCommand ? std::vector<std::string>{} : std::vector<std::string>{"-i", "5", "8"};
            settings().throwFrom = c.service;
            settings().throwKind = kind;
            const long before = liveBlocks();
            {
                const Outcome out = module.run(args);
                EXPECT_EQ(out.result, 8);
                EXPECT_EQ(out.message, "099E@S");
                EXPECT_EQ(out.yes, 'Y');
                EXPECT_EQ(out.no, 'N');
            }
            EXPECT_EQ(liveBlocks(), before) << "blocks left behind";
            settings().throwFrom = Service::None;
            EXPECT_EQ(module.run(args).result, 0);
        }
    }
}

// Each allocation of a command, the host's and the module's, fails in turn.
struct Expected {
    int result;
    const char *message;
};

void failEachAllocation(const Module &module, const std::vector<std::string> &args,
                        std::initializer_list<Expected> allowed) {
    long total = 0;
    ASSERT_EQ(module.run(args, 0, &total).result, 0);
    ASSERT_GT(total, 0);
    int requestFailures = 0;
    for (long n = 1; n <= total; ++n) {
        SCOPED_TRACE(::testing::Message() << "allocation " << n << " of " << total);
        long reached = 0;
        const long before = liveBlocks();
        {
            const Outcome out = module.run(args, n, &reached);
            EXPECT_GE(reached, n) << "the failing allocation was never asked for";
            bool documented = false;
            for (const Expected &e : allowed)
                documented = documented || (out.result == e.result && out.message == e.message);
            EXPECT_TRUE(documented) << "result " << out.result << ", message '" << out.message << "'";
            EXPECT_EQ(out.yes, 'Y');
            EXPECT_EQ(out.no, 'N');
            EXPECT_FALSE(out.misuse);
            requestFailures += out.result == 8;
        }
        EXPECT_EQ(liveBlocks(), before) << "blocks left behind";
    }
    // The module's own allocations were among those that failed, not only
    // the host's.
    EXPECT_GT(requestFailures, 0);
}

TEST_F(CallerHost, EveryFailedAllocationOfAViewIsReported) {
    failEachAllocation(view(), {"-i", "5", "8"},
                       {{8, "099E@S"},    // out of memory in the module or GetEventID, or the request failed
                        {6, "002E@S"},    // the answer could not be parsed
                        {1, ""}});        // the table could not be printed
}

TEST_F(CallerHost, EveryFailedAllocationOfAListIsReported) {
    failEachAllocation(list(), {}, {{8, "099E@S"}, {1, ""}});
}

}  // namespace
}  // namespace callerhost
