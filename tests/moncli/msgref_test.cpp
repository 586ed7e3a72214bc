#include "moncli/msgref.h"

#include <gtest/gtest.h>

namespace {

TEST(MessageRef, ReadsKeysAndParameters) {
    struct Case { const char *text; const char *key; std::vector<std::string> params; };
    const Case cases[] = {
        {"001E@S", "001E", {}},
        {"004I@S@1@8,9", "004I", {"8,9"}},
        {"003E@S@1@a@b", "003E", {"a@b"}},       // one parameter takes the rest
        {"003E@S@1@", "003E", {""}},
        {"010E@S@2@first@second@x", "010E", {"first", "second@x"}},
    };
    for (const Case &c : cases) {
        auto ref = moncli::parseMessageRef(c.text);
        ASSERT_TRUE(ref.has_value()) << c.text;
        EXPECT_EQ(ref->key, c.key);
        EXPECT_EQ(ref->params, c.params) << c.text;
    }
}

TEST(MessageRef, RejectsWhatIsNotOne) {
    for (const char *text : {"", "001E", "001E@", "01E@S", "001e@S", "001E@X", "001E@S@",
                             "001E@S@1", "001E@Sx", "001E@S@x@a", "010E@S@2@only",
                             "SELECT ID, SRVRNAME FROM TQCAT.EVNTSERVER WHERE (ID = 3)"})
        EXPECT_FALSE(moncli::parseMessageRef(text).has_value()) << text;
}

}  // namespace
