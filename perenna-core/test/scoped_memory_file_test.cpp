/*
 * Checks ScopedMemoryFd, a fixed-capacity memory image that is written like a file, with a cursor
 * for write and explicit offsets for pwrite. The size is the highest end reached by a write or a
 * seek, and gaps below it read as zeros. Calls that would pass the capacity are refused with
 * InvalidArgument and change nothing. The last test fills one image from several threads through
 * pwrite.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_memory_file.h"

namespace {

using orvik::ScopedMemoryFd;
using orvik::exception::InvalidArgument;

std::string contents(const ScopedMemoryFd& image)
{
    // The length is passed explicitly because an image may contain zero bytes, which would end a C
    // string early.
    return std::string(image.cdata(), image.size());
}

TEST(ScopedMemoryFdTest, SeekPastTheEndLeavesZerosAndTheCapacityIsHard)
{
    ScopedMemoryFd image(16);
    image.write("0123456789", 10);
    // Skips two bytes past the ten written, so the size becomes 12. The next four bytes fill the
    // image to exactly 16.
    image.lseek(12, SEEK_SET);
    EXPECT_EQ(image.size(), 12u);
    image.write("abcd", 4);
    EXPECT_EQ(contents(image), std::string("0123456789\0\0abcd", 16));

    try {
        image.write("z", 1);
        FAIL() << "writing past the capacity must throw";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("Access out of range"), std::string::npos) << e.what();
    }
    EXPECT_EQ(contents(image), std::string("0123456789\0\0abcd", 16));
    EXPECT_EQ(image.capacity(), 16u);
}

TEST(ScopedMemoryFdTest, PwriteInsideTheSizeMovesNeitherSizeNorCursor)
{
    ScopedMemoryFd image(32);
    image.write("0123456789ab", 12);
    // Ends at offset 4, well below the size of 12, so neither size nor cursor has a reason to
    // move.
    image.pwrite("WXYZ", 4, 0);
    EXPECT_EQ(image.size(), 12u);
    image.write("!", 1); // lands at the cursor, 12
    EXPECT_EQ(contents(image), "WXYZ456789ab!");
}

TEST(ScopedMemoryFdTest, StaleBytesNeverShowThroughAfterReset)
{
    ScopedMemoryFd image(16);
    image.write("stale-bytes-here", 16);
    image.reset();
    EXPECT_EQ(image.size(), 0u);
    // The size jumps from 0 to 10, which exposes bytes 0 to 7 again. They held old text before the
    // reset and must now read as zeros.
    image.pwrite("ok", 2, 8);
    EXPECT_EQ(contents(image), std::string(8, '\0') + "ok");
    image.write("c", 1); // the cursor went back to 0
    EXPECT_EQ(contents(image)[0], 'c');
}

TEST(ScopedMemoryFdTest, RangeAndArgumentChecks)
{
    ScopedMemoryFd image(16);
    image.lseek(16, SEEK_SET); // exactly the capacity is still inside
    EXPECT_EQ(image.size(), 16u);

    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    // SIZE_MAX + 2 wraps around to 1, so a check that merely added offset and length would accept
    // both wrapping rows.
    const std::vector<Case> cases = {
        {"seek beyond capacity", [&] { image.lseek(17, SEEK_SET); }, "Access out of range"},
        {"SEEK_CUR", [&] { image.lseek(0, SEEK_CUR); }, "lseek only support SEEK_SET"},
        {"SEEK_END", [&] { image.lseek(0, SEEK_END); }, "lseek only support SEEK_SET"},
        {"offset that wraps around", [&] { image.pwrite("ab", 2, SIZE_MAX); }, "Access out of range"},
        {"length that wraps around", [&] { image.pwrite("ab", SIZE_MAX, 2); }, "Access out of range"},
        {"capacity too large", [] { ScopedMemoryFd huge(static_cast<size_t>(INT64_MAX)); },
         "Initialized capacity larger than max"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
    // The seek to 16 set this size, and none of the refused calls may have altered it.
    EXPECT_EQ(image.size(), 16u);
}

TEST(ScopedMemoryFdTest, EmptyImageRefusesEveryNonEmptyWrite)
{
    ScopedMemoryFd image(0);
    // Writing nothing is allowed even with a null source and no capacity.
    image.write(nullptr, 0);
    EXPECT_THROW(image.write("a", 1), InvalidArgument);
    EXPECT_THROW(image.pwrite("a", 1, 0), InvalidArgument);
    EXPECT_EQ(image.size(), 0u);
}

TEST(ScopedMemoryFdTest, ThreadsFillDisjointRangesWithPwrite)
{
    constexpr size_t threads = 8;
    constexpr size_t slice = 4096;
    ScopedMemoryFd image(threads * slice);
    std::vector<std::thread> writers;
    for (size_t t = 0; t < threads; ++t) {
        writers.emplace_back([&image, t] {
            const std::string bytes(slice, static_cast<char>('a' + t));
            // Each thread writes its slice in 64 pieces of 64 bytes, which gives the threads more
            // chances to overlap while the size grows.
            for (size_t piece = 0; piece < slice; piece += 64) {
                image.pwrite(bytes.data() + piece, 64, t * slice + piece);
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    // Whichever thread finishes last, the size must be the highest end written, 8 * 4096 = 32768.
    ASSERT_EQ(image.size(), threads * slice);
    for (size_t t = 0; t < threads; ++t) {
        EXPECT_EQ(contents(image).substr(t * slice, slice), std::string(slice, static_cast<char>('a' + t)));
    }
}

} // namespace
