// A list of missing IDs whose first ID alone does not fit the message
// buffer is shortened to no ID at all, and the reference keeps its key.
// Found by the vieweventdest fuzz target: the empty parameter reached
// memcpy with a null source, which is undefined even for zero bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/fakehost/fakehost.h"
#include "tests/fakehost/module.h"

namespace {

struct Case {
    const char *name;
    std::vector<std::string> existing;
    int result;
    const char *reference;
};

TEST(MessageReference, ListWhoseFirstItemDoesNotFit) {
    const std::string longId(CNT1_MESSAGE_BUFFER_SIZE + 100, '9');
    const Case cases[] = {
        {"some found", {"1"}, 11, "004I@S@1@"},
        {"none found", {"2"}, 6, "006E@S@1@"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakehost::reset();
        fakehost::host().existingIds = c.existing;
        fakehost::host().parseRows = {{"1", "n", "T", "t", "h", "1", "Y"}};
        std::vector<std::string> args = {"moncli", "vieweventdest", "-i", longId, "1"};
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        std::vector<char> buffer(CNT1_MESSAGE_BUFFER_SIZE + 16, 'G');
        char *messageBuffer = buffer.data();
        char yes = 0, no = 0;
        const int result = fakehost::module().vieweventdest(static_cast<int>(argv.size()), argv.data(),
                                                            &messageBuffer, nullptr, 0, nullptr,
                                                            &yes, &no, nullptr);
        EXPECT_EQ(result, c.result);
        EXPECT_STREQ(buffer.data(), c.reference);
        EXPECT_EQ(std::string(buffer.end() - 16, buffer.end()), std::string(16, 'G'));
    }
    fakehost::reset();
}

}  // namespace
