/*
 * Runs moncli::readTokenFile on real files in a temporary folder and fixes what it accepts and how
 * it explains a refusal. The tests mostly build their file through the fixture's write, then check
 * the returned optional and look for a fragment of the error text. Several refusal tests also
 * search the error for the file's contents, since a token quoted in a message would leak.
 */
#include "moncli/tokenfile.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace {

class TokenFile : public testing::Test {
protected:
    // Reuses one path, so a later call replaces the earlier file. The temporary stream is
    // destroyed at the end of its statement, which flushes the text before chmod runs; chmod then
    // sets the exact mode whatever the umask. A file left at 0400 could not be rewritten by an
    // ordinary user, so that mode comes last in its test.
    std::string write(const std::string &text, mode_t mode) {
        std::string path = dir_ + "/token";
        std::ofstream(path, std::ios::trunc) << text;
        chmod(path.c_str(), mode);
        return path;
    }
    // Must stay declared before dir_, whose initialiser calls tmp_.path(); members are initialised
    // in declaration order.
    test_support::TempDir tmp_;
    std::string dir_ = tmp_.path();
};

TEST_F(TokenFile, ReadsAPrivateFile) {
    // One line ending, LF or CRLF, is dropped from the token, so all three texts give the same 16
    // characters.
    for (const char *text : {"abcDEF0123456789", "abcDEF0123456789\n", "abcDEF0123456789\r\n"}) {
        std::string error;
        auto token = moncli::readTokenFile(write(text, 0600), error);
        ASSERT_TRUE(token.has_value()) << error;
        EXPECT_EQ(*token, "abcDEF0123456789");
    }
    std::string error;
    EXPECT_TRUE(moncli::readTokenFile(write("t0k3n", 0400), error).has_value()) << error;
}

TEST_F(TokenFile, RefusesFilesOthersCanReadAndNeverShowsTheToken) {
    // 0660 grants writing as well as reading and must still be reported as readable.
    for (mode_t mode : {0640, 0604, 0644, 0660}) {
        std::string error;
        std::string path = write("s3cr3t-token-value", mode);
        EXPECT_FALSE(moncli::readTokenFile(path, error).has_value()) << std::oct << mode;
        EXPECT_NE(error.find("readable by group or others"), std::string::npos) << error;
        EXPECT_NE(error.find("chmod 600 " + path), std::string::npos) << error;
        EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
    }
}

// Whoever may write the file may put a token of their own in it.
TEST_F(TokenFile, RefusesFilesOthersCanWrite) {
    for (mode_t mode : {0620, 0602, 0622}) {
        std::string error;
        std::string path = write("s3cr3t-token-value", mode);
        EXPECT_FALSE(moncli::readTokenFile(path, error).has_value()) << std::oct << mode;
        EXPECT_NE(error.find("writable by group or others"), std::string::npos) << error;
        EXPECT_NE(error.find("chmod 600 " + path), std::string::npos) << error;
    }
}

TEST_F(TokenFile, RefusesWhatHoldsNoToken) {
    // The text is a std::string so that the case with an embedded NUL keeps all six bytes.
    struct Case { std::string text; const char *why; };
    const Case cases[] = {
        {"", "is empty"},
        {"\n", "is empty"},
        {"two words", "characters that no token has"},
        {"line\nInjected: header", "characters that no token has"},
        {"tok\x7f" "en", "characters that no token has"},
        {"tok\xc3\xa9n", "characters that no token has"},
        {std::string("tok\0en", 6), "characters that no token has"},
        {std::string(2000, 'a'), "more than a token"},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_FALSE(moncli::readTokenFile(write(c.text, 0600), error).has_value()) << c.text;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
        // Searching for an empty string succeeds at position 0, so the empty case looks for a byte
        // that the message does not hold.
        EXPECT_EQ(error.find(c.text.empty() ? "\x01" : c.text), std::string::npos);
    }
    std::string error;
    EXPECT_FALSE(moncli::readTokenFile(dir_, error).has_value());
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    EXPECT_FALSE(moncli::readTokenFile(dir_ + "/absent", error).has_value());
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

// A FIFO would block an open for reading until a writer comes, and the read
// until it writes: the file is refused at once, without waiting on either.
TEST_F(TokenFile, RefusesAFifoWithoutWaitingForAWriter) {
    const std::string path = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // The read runs on its own thread so that a blocked open becomes a failure after five seconds
    // instead of a hung test.
    auto reading = std::async(std::launch::async, [&] {
        std::string error;
        const bool read = moncli::readTokenFile(path, error).has_value();
        return std::make_pair(read, error);
    });
    if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Let the blocked reader go before failing.
        const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        // Opening and closing the write end gives a blocked reader end of file. Without that, the
        // future's destructor would wait for the thread when FAIL returns.
        if (writer >= 0) close(writer);
        FAIL() << "readTokenFile waited on a FIFO";
    }
    const auto [read, error] = reading.get();
    EXPECT_FALSE(read);
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

// Its owner may make it readable, or change the token, at any time.
TEST_F(TokenFile, RefusesAFileOfAnotherUser) {
    const std::string path = write("abcDEF0123456789", 0600);
    // Picks a uid that differs from the caller's even when the test itself runs as 65534.
    const uid_t other = geteuid() == 65534 ? 65533 : 65534;
    if (chown(path.c_str(), other, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "cannot give a file to another user: " << std::strerror(errno);
    std::string error;
    EXPECT_FALSE(moncli::readTokenFile(path, error).has_value());
    EXPECT_NE(error.find("owned by another user (uid " + std::to_string(other) + ")"),
              std::string::npos)
        << error;
    EXPECT_EQ(error.find("abcDEF"), std::string::npos) << error;
}

}  // namespace
