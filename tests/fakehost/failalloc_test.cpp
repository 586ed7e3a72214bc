// The fake host's allocator: the guard bytes past every block end the process
// when a block is released after a write past its end, so that the plain
// build finds the one-byte overflows the sanitizer build finds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "tests/fakehost/failalloc.h"

namespace {

// Called through volatile pointers, so that the compiler cannot see the
// allocations through and drop or move the stray writes.
void *(*volatile allocateBlock)(std::size_t) = std::malloc;
void *(*volatile allocateZeroed)(std::size_t, std::size_t) = std::calloc;
void *(*volatile resizeBlock)(void *, std::size_t) = std::realloc;
void *(*volatile allocateAligned)(std::size_t, std::size_t) = std::aligned_alloc;
void (*volatile releaseBlock)(void *) = std::free;

void writeAt(void *block, std::size_t at, char value) {
    char *volatile bytes = static_cast<char *>(block);
    bytes[at] = value;
}

class GuardByte : public testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (!failalloc::guarded()) GTEST_SKIP() << "AddressSanitizer guards the blocks in this build";
    }
};

TEST_F(GuardByte, AWritePastABlockIsFoundWhenItIsReleased) {
    struct Case { const char *name; std::size_t size; std::size_t at; char value; };
    const Case cases[] = {
        {"terminator one byte too far", 24, 24, '\0'},
        {"last guard byte", 24, 24 + 7, 'x'},
        {"empty block", 0, 0, 'x'},
        {"large block", 1 << 20, 1 << 20, '\0'},
    };
    for (const Case &c : cases) {
        EXPECT_DEATH(
            {
                void *block = allocateBlock(c.size);
                writeAt(block, c.at, c.value);
                releaseBlock(block);
            },
            "written past its end")
            << c.name;
    }
}

TEST_F(GuardByte, EveryKindOfBlockIsGuarded) {
    EXPECT_DEATH(
        {
            void *block = allocateZeroed(3, 8);
            writeAt(block, 24, '\0');
            releaseBlock(block);
        },
        "of 24 bytes was written past its end");
    // After a resize the guard follows the new end, and the old end is the
    // caller's to write.
    EXPECT_DEATH(
        {
            void *block = resizeBlock(allocateBlock(8), 100);
            writeAt(block, 8, 'x');
            writeAt(block, 100, 'x');
            releaseBlock(block);
        },
        "of 100 bytes was written past its end");
    EXPECT_DEATH(
        {
            void *block = allocateAligned(64, 64);
            writeAt(block, 64, '\0');
            releaseBlock(block);
        },
        "of 64 bytes was written past its end");
    EXPECT_DEATH(
        {
            char *block = new char[10];
            writeAt(block, 10, '\0');
            delete[] block;
        },
        "of 10 bytes was written past its end");
    // Resizing checks the old block first.
    EXPECT_DEATH(
        {
            void *block = allocateBlock(16);
            writeAt(block, 16, '\0');
            releaseBlock(resizeBlock(block, 32));
        },
        "of 16 bytes was written past its end");
}

TEST_F(GuardByte, ABlockReleasedTwiceIsFound) {
    EXPECT_DEATH(
        {
            void *block = allocateBlock(64);
            releaseBlock(block);
            releaseBlock(block);
        },
        "released already");
}

TEST_F(GuardByte, BlocksUsedWithinBoundsWorkAsBefore) {
    // Every byte of each block written, kept through a resize, released.
    char *grown = static_cast<char *>(allocateBlock(1));
    for (std::size_t size = 1; size <= 4096; size *= 2) {
        grown = static_cast<char *>(resizeBlock(grown, size));
        ASSERT_NE(grown, nullptr);
        std::memset(grown + size / 2, 'a' + static_cast<int>(size % 26), size - size / 2);
    }
    for (std::size_t size = 1; size <= 4096; size *= 2)
        EXPECT_EQ(grown[size - 1], 'a' + static_cast<int>(size % 26)) << size;
    releaseBlock(grown);
    void *aligned = allocateAligned(4096, 100);
    ASSERT_NE(aligned, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 4096, 0u);
    std::memset(aligned, 'x', 100);
    aligned = resizeBlock(aligned, 200);
    ASSERT_NE(aligned, nullptr);
    EXPECT_EQ(static_cast<char *>(aligned)[99], 'x');
    releaseBlock(aligned);
    void *zeroed = allocateZeroed(10, 10);
    EXPECT_EQ(std::memcmp(zeroed, std::string(100, '\0').data(), 100), 0);
    releaseBlock(zeroed);
    EXPECT_EQ(allocateZeroed(SIZE_MAX / 2, 4), nullptr);
    EXPECT_EQ(allocateBlock(SIZE_MAX - 4), nullptr);
}

}  // namespace
