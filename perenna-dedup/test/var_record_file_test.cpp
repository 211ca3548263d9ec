/*
 * Checks a file format of variable-length records behind a 64-byte header, where each record is a
 * four-byte length followed by its bytes. VarRecordWrite adds records to a fresh or loaded header
 * and makes them count with one final flush; VarRecordIterator then walks as many records as the
 * header counts. The tests cover buffer sizes, reopening, damage and writers that are dropped
 * without a flush. Several of them compute byte offsets by hand, so they depend on this exact
 * layout.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "support/stored_file.h"
#include "support/var_record_test_support.h"
#include "zelmdedup-engine/repository/var_record_file_without_index.h"

using palisor::testing::messageOf;
using namespace DedupEngine;
using ::testing::HasSubstr;

namespace {

using palisor::testing::readFile;
using var_record_test::body;
using var_record_test::writeAll;

using TestHeader = var_record_test::TestHeader<VarRecordHeader, makeMagic("TsVr")>;

// The maximum is no limit on what can be read: the default of 4096 also serves files with records
// of 5000 and 70000 bytes.
std::vector<std::string> readAll(const std::string& path, size_t maxRecordSize = 4096)
{
    VarRecordIterator it(path, maxRecordSize, TestHeader::load);
    return var_record_test::remainingRecords(it);
}

class VarRecordFileTest : public ::testing::Test {
protected:
    palisor::testing::TempDir dir;
    const std::string path = dir / "commits";
    // Two of the six sizes lie above the 4096 used by most tests, and the short last record shows
    // that reading goes on normally after the largest one.
    const std::vector<std::string> records{body(10, 'a'),  body(1, 'b'),     body(5000, 'c'),
                                           body(300, 'd'), body(70000, 'e'), body(12, 'f')};
};

TEST(VarRecordBufferTest, InitialSizeHoldsFourRecordsWithinLimits)
{
    // The size is four times the record plus its 4-byte prefix, kept between 16384 and 4194320. So
    // 4092 gives 4 * 4096 = 16384, 4093 gives 4 * 4097 = 16388, and 1048576 gives 4 * 1048580 =
    // 4194320, which is already the upper limit.
    const std::vector<std::pair<size_t, size_t>> cases{{0, 16384},         {4092, 16384},      {4093, 16388},
                                                       {1048576, 4194320}, {1048577, 4194320}, {33554432, 4194320}};
    for (const auto& [maxRecordSize, expected] : cases) {
        EXPECT_EQ(get_initial_buffer_size(maxRecordSize), expected) << maxRecordSize;
    }
    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>([] { get_initial_buffer_size(33554433); }),
                HasSubstr("record size is too large [MaxBufferSize=33554432, maxRecordSize=33554433]"));
}

TEST_F(VarRecordFileTest, RecordsRoundTripThroughBufferedAndDirectWrites)
{
    VarRecordWrite writer(path, TestHeader::fresh(), 4096);
    writeAll(writer, records);
    EXPECT_EQ(writer.flush(true), records.size());
    EXPECT_EQ(readAll(path), records);
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0644));

    // The reader's buffer grows for the long record and is given up again after it.
    VarRecordIterator it(path, 4096, TestHeader::load);
    std::vector<uint32_t> bufSizes;
    for (; !it.isEnd(); it.advance()) {
        bufSizes.push_back(it.bufSize());
    }
    // Index 4 is the record of 70000 bytes and index 5 the one of 12 bytes behind it.
    EXPECT_EQ(bufSizes[4], 70000u);
    EXPECT_EQ(bufSizes[5], 12u);
}

TEST_F(VarRecordFileTest, RecordsAboveTheMaximumBypassTheBufferWithTheSameBytes)
{
    const std::vector<std::string> some{body(900, 'x'), body(1001, 'y'), body(20, 'z')};
    // With a maximum of 1000 the record of 1001 bytes bypasses the buffer, while 2000 lets all
    // three go through it. The 900 bytes buffered earlier must reach the file before the direct
    // write, or the order would change.
    VarRecordWrite direct(path, TestHeader::fresh(), 1000);
    writeAll(direct, some);
    direct.flush(false);
    VarRecordWrite buffered(dir / "buffered", TestHeader::fresh(), 2000);
    writeAll(buffered, some);
    buffered.flush(false);
    EXPECT_EQ(readFile(path), readFile(dir / "buffered"));
    // The offset skips the header, the first prefix and the first body. 1001 is 0x3e9, stored high
    // byte first; the explicit length 4 keeps the leading zero bytes in the expected string.
    EXPECT_EQ(readFile(path).substr(64 + 4 + 900, 4), std::string("\0\0\x03\xe9", 4));
}

TEST_F(VarRecordFileTest, WriteBufferGrowsOnceForALargerRecordAndKeepsIt)
{
    VarRecordWrite writer(path, TestHeader::fresh(), 8388608);
    EXPECT_EQ(writer.getBufSize(), 4194320u);
    // With its 4-byte prefix this record takes 4194320 bytes, exactly the buffer's size, so no
    // growth is needed.
    const std::string fits = body(4194316, 'g');
    writer.write(fits.data(), static_cast<uint32_t>(fits.size()));
    EXPECT_EQ(writer.getBufSize(), 4194320u);
    const std::string grows = body(4194317, 'h');
    writer.write(grows.data(), static_cast<uint32_t>(grows.size()));
    // One byte more no longer fits. The new size equals the body rounded up to the next multiple
    // of 1048576, here five of them, plus 4 for the prefix.
    EXPECT_EQ(writer.getBufSize(), 5u * 1048576 + 4);
    writer.write("small", 5);
    EXPECT_EQ(writer.getBufSize(), 5u * 1048576 + 4);
    writer.flush(false);
    EXPECT_EQ(readAll(path, 8388608), (std::vector<std::string>{fits, grows, "small"}));
}

TEST_F(VarRecordFileTest, EmptyRecordIsCountedButCannotBeRead)
{
    VarRecordWrite writer(path, TestHeader::fresh(), 100);
    writer.write("", 0);
    writer.write("after", 5);
    writer.flush(false);
    EXPECT_EQ(readFile(path).substr(64, 4), std::string(4, '\0'));

    VarRecordIterator it(path, 100, TestHeader::load);
    EXPECT_EQ(it.size(), 2u);
    // Reading a record of length zero is an error, but advance can still step over it to the next
    // record.
    EXPECT_THAT(messageOf<orvik::exception::Exception>([&] { it.data(); }),
                HasSubstr("data may be corrupted to parse: _curDataSize[0]"));
    it.advance();
    EXPECT_EQ(it.data(), "after");
    it.advance();
    EXPECT_TRUE(it.isEnd());
    EXPECT_THAT(messageOf<orvik::exception::Exception>([&] { it.data(); }),
                HasSubstr("[" + path + "] can not read since EOF of data "));
    EXPECT_THROW(it.advance(), orvik::exception::Exception);
}

TEST_F(VarRecordFileTest, FileWithoutRecordsEndsAtOnce)
{
    VarRecordWrite writer(path, TestHeader::fresh(), 100);
    EXPECT_EQ(writer.flush(false), 0u);
    VarRecordIterator it(path, 100, TestHeader::load);
    EXPECT_TRUE(it.isEnd());
    EXPECT_EQ(it.size(), 0u);
}

TEST_F(VarRecordFileTest, DamagedFilesAreDataCorrupt)
{
    {
        VarRecordWrite writer(path, TestHeader::fresh(), 4096);
        writeAll(writer, records);
        writer.flush(false);
    }
    const std::string good = readFile(path);
    // The last record has 12 bytes behind a 4-byte prefix, so this is where its prefix starts.
    const size_t lastPrefix = good.size() - 12 - 4;
    std::string changedBody = good;
    // Flipping one bit in the first body leaves all lengths intact, so the damage shows up only in
    // the checksum.
    changedBody[64 + 4 + 3] ^= 1;
    std::string hugeLength = good;
    hugeLength.replace(lastPrefix, 4, std::string("\xff\xff\xff\xf0", 4));
    struct Case {
        const char* name;
        std::string content;
        std::string message;
    };
    // cbRead is what was really there: 2 of 4 prefix bytes, 11 of 12 body bytes, or the 12
    // remaining bytes where the prefix 0xfffffff0 announces 4294967280.
    const std::vector<Case> cases{
        {"cut in prefix", good.substr(0, lastPrefix + 2),
         "impossible case: there should be data here: nextRecordSize[4], cbRead[2]"},
        {"cut in body", good.substr(0, good.size() - 1), "nextRecordSize[12], cbRead[11]"},
        {"changed body", changedBody, "invalid record crc[" + path + "]"},
        {"damaged length", hugeLength, "nextRecordSize[4294967280], cbRead[12]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        palisor::testing::writeFile(path, c.content);
        EXPECT_THAT(messageOf<orvik::exception::DataCorrupt>([&] { readAll(path); }), HasSubstr(c.message));
    }
}

TEST_F(VarRecordFileTest, BytesBehindTheCountedRecordsAreIgnored)
{
    {
        VarRecordWrite writer(path, TestHeader::fresh(), 100);
        writer.write("one", 3);
        writer.flush(false);
    }
    // Two bytes are too few for a prefix. They cause no error because the reader stops at the
    // header's count and does not look for the end of the file.
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string("\0\0", 2);
    EXPECT_EQ(readAll(path), std::vector<std::string>{"one"});
}

TEST_F(VarRecordFileTest, ReopenedWriterAppendsAfterCheckingTheCrc)
{
    {
        VarRecordWrite writer(path, TestHeader::fresh(), 4096);
        writeAll(writer, {records.begin(), records.begin() + 3});
        writer.flush(false);
    }
    {
        VarRecordWrite writer(path, TestHeader::load, 4096);
        writeAll(writer, {records.begin() + 3, records.end()});
        // This writer added three records, yet flush returns six: the count includes those already
        // in the loaded header.
        EXPECT_EQ(writer.flush(true), records.size());
    }
    EXPECT_EQ(readAll(path), records);

    // This changes the third byte of the first body. The writer must notice it while opening,
    // before anything is appended to damaged data.
    writeFileAt(path, 64 + 4 + 2, "!");
    EXPECT_THAT(messageOf<orvik::exception::DataCorrupt>([&] { VarRecordWrite(path, TestHeader::load, 4096); }),
                HasSubstr("invalid record crc["));
}

TEST_F(VarRecordFileTest, NothingFollowsTheFlush)
{
    VarRecordWrite writer(path, TestHeader::fresh(), 100);
    writer.write("x", 1);
    writer.flush(false);
    const std::string expected = "already flush [" + path + "]";
    EXPECT_THAT(messageOf<orvik::exception::Exception>([&] { writer.write("y", 1); }), HasSubstr(expected));
    EXPECT_THAT(messageOf<orvik::exception::Exception>([&] { writer.flush(false); }), HasSubstr(expected));
    EXPECT_EQ(readAll(path), std::vector<std::string>{"x"});
}

TEST_F(VarRecordFileTest, EmptyIteratorHasNothingToRead)
{
    VarRecordIterator it;
    EXPECT_TRUE(it.isEnd());
    EXPECT_EQ(it.size(), 0u);
    EXPECT_THAT(messageOf<orvik::exception::Exception>([&] { it.data(); }), HasSubstr("iterator is empty"));
    EXPECT_THROW(it.advance(), orvik::exception::Exception);
    EXPECT_THROW(it.index(), orvik::exception::Exception);
    EXPECT_THROW(it.bufSize(), orvik::exception::Exception);
    EXPECT_THROW(it.getPath(), orvik::exception::Exception);

    {
        VarRecordWrite writer(path, TestHeader::fresh(), 100);
        writer.write("x", 1);
        writer.flush(false);
    }
    // An empty iterator can be assigned a real one and then reads from its first record.
    it = VarRecordIterator(path, 100, TestHeader::load);
    EXPECT_EQ(it.data(), "x");
}

TEST_F(VarRecordFileTest, IteratorRefusesAnOversizedMaximum)
{
    EXPECT_THAT(
        messageOf<orvik::exception::InvalidArgument>([&] { VarRecordIterator(path, 33554433, TestHeader::load); }),
        HasSubstr("record size is too large"));
}

TEST_F(VarRecordFileTest, UnflushedWriterDropsItsRecords)
{
    {
        VarRecordWrite writer(path, TestHeader::fresh(), 100);
        writer.write("lost", 4);
    }
    EXPECT_FALSE(std::filesystem::exists(path));

    {
        VarRecordWrite writer(path, TestHeader::fresh(), 100);
        writer.write("kept", 4);
        writer.flush(false);
    }
    {
        // With a maximum of 10 the 27-byte record goes to the file at once, while "lost" stays in
        // the buffer. Without a flush the header still counts one record, so a reader sees just
        // "kept".
        VarRecordWrite writer(path, TestHeader::load, 10);
        writer.write("long record written at once", 27);
        writer.write("lost", 4);
    }
    EXPECT_EQ(readAll(path), std::vector<std::string>{"kept"});
    // Appending has to start right behind the counted records, over the bytes the dropped writer
    // left; otherwise those bytes would be read as the second record.
    VarRecordWrite writer(path, TestHeader::load, 100);
    writer.write("more", 4);
    writer.flush(false);
    EXPECT_EQ(readAll(path), (std::vector<std::string>{"kept", "more"}));
}

TEST_F(VarRecordFileTest, WriterUnwoundByAnExceptionLeavesTheFileAlone)
{
    try {
        VarRecordWrite writer(path, TestHeader::fresh(), 10);
        writer.write("long record written at once", 27);
        throw std::runtime_error("caller failed");
    } catch (const std::runtime_error&) {
    }
    // Header, prefix and the 27-byte body written directly: unwinding the writer neither adds to
    // the file nor removes it.
    EXPECT_EQ(std::filesystem::file_size(path), 64u + 4 + 27);
}

} // namespace
