/*
 * Checks the on-disk layout, limits and failure behaviour of IndexVarRecordWrite and
 * IndexVarRecordIterator. A file is a 64-byte header, the record bodies back to back, and a block
 * of big-endian 32-bit sizes, one per record; the header holds the record count, the block's
 * offset and a CRC for each of the two parts. The writer takes records through write and makes
 * them visible with a single flush, while the reader uses the sizes to step or jump between
 * bodies. Most tests write through the fixture and then compare raw bytes as well as what the
 * reader returns.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvik/crc32.h"
#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "repository/var_record_file_with_index.h"
#include "support/var_record_test_support.h"
#include "zelmdedup-engine/util/big_endian.h"

using palisor::testing::messageOf;
using namespace DedupEngine;
using ::testing::HasSubstr;

namespace {

using palisor::testing::readFile;
using var_record_test::body;
using var_record_test::writeAll;

constexpr MagicType TestMagic = makeMagic("TsIx");
using TestHeader = var_record_test::TestHeader<IndexVarRecordHeader, TestMagic>;

// CRC checking is on by default, so a plain readAll also proves that both stored CRCs match the
// content.
std::vector<std::string> readAll(const std::string& path, bool initCheckCrc = true, size_t maxRecordSize = 4096)
{
    IndexVarRecordIterator it(path, maxRecordSize, TestHeader::load, initCheckCrc);
    return var_record_test::remainingRecords(it);
}

// Builds the expected block independently of the writer. A record of 20000 bytes, for example,
// gives the four bytes 00 00 4E 20.
std::string sizeBlockOf(const std::vector<std::string>& records)
{
    std::string block(4 * records.size(), '\0');
    for (size_t i = 0; i < records.size(); ++i) {
        storeBigEndian(block.data() + 4 * i, static_cast<uint32_t>(records[i].size()));
    }
    return block;
}

class IndexedRecordFileTest : public ::testing::Test {
protected:
    void writeFile(const std::vector<std::string>& content, size_t recMaxLen = 4096)
    {
        IndexVarRecordWrite writer(path, TestHeader::fresh(), recMaxLen);
        writeAll(writer, content);
        // flush returns the number of records in the whole file, which for a fresh file equals
        // what was just written.
        EXPECT_EQ(writer.flush(), content.size());
    }

    palisor::testing::TempDir dir;
    const std::string path = dir / "indexed";
    // The empty record occupies no body bytes but still needs its own entry in the size block. The
    // 20000-byte one is longer than the default record length of 4096 given to the writer and
    // reader.
    const std::vector<std::string> records{body(10, 'a'), "", body(5, 'c'), body(20000, 'd'), body(3000, 'e')};
};

TEST_F(IndexedRecordFileTest, FileIsBodiesThenSizeBlock)
{
    writeFile(records);
    std::string bodies;
    for (const std::string& rec : records) {
        bodies += rec;
    }
    const std::string content = readFile(path);
    // With these records the bodies take 10 + 0 + 5 + 20000 + 3000 = 23015 bytes, so the size
    // block starts at 23079 and the file ends at 23079 + 20 = 23099.
    ASSERT_EQ(content.size(), 64 + bodies.size() + 4 * records.size());
    EXPECT_EQ(content.substr(64, bodies.size()), bodies);
    EXPECT_EQ(content.substr(64 + bodies.size()), sizeBlockOf(records));

    const orvik::ScopedFd fd(path, O_RDONLY);
    const IndexVarRecordHeader header(fd, TestMagic, DefaultVersion(), OpenAction::Read);
    EXPECT_EQ(header.getRecNum(), records.size());
    EXPECT_EQ(header.getSizeBlockOffset(), 64 + bodies.size());
    EXPECT_EQ(header.getRecCrc(), orvik::crc32(0, bodies.data(), bodies.size()));
    EXPECT_EQ(header.getSizeBlockCrc(), orvik::crc32(0, sizeBlockOf(records).data(), 4 * records.size()));
    EXPECT_EQ(readAll(path), records);
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0644));
}

TEST_F(IndexedRecordFileTest, EmptyFileIsOnlyItsHeader)
{
    writeFile({});
    EXPECT_EQ(std::filesystem::file_size(path), 64u);
    const orvik::ScopedFd fd(path, O_RDONLY);
    const IndexVarRecordHeader header(fd, TestMagic, DefaultVersion(), OpenAction::Read);
    // With no bodies the size block starts right behind the header and is itself empty; the CRC of
    // zero bytes is 0.
    EXPECT_EQ(header.getSizeBlockOffset(), 64u);
    EXPECT_EQ(header.getSizeBlockCrc(), 0u);
    EXPECT_EQ(header.getRecCrc(), 0u);
    IndexVarRecordIterator it(path, 100, TestHeader::load, true);
    EXPECT_TRUE(it.isEnd());
    EXPECT_EQ(it.size(), 0u);
}

TEST_F(IndexedRecordFileTest, RecordAndBufferLimits)
{
    // 1048576 is the largest accepted record length; one more is refused by both the writer and
    // the reader.
    EXPECT_NO_THROW(IndexVarRecordWrite(dir / "big", TestHeader::fresh(), 1048576).flush());
    const std::string refused = dir / "refused";
    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>(
                    [&] { IndexVarRecordWrite(refused, TestHeader::fresh(), 1048577); }),
                HasSubstr("invalid record len [1048577] max[1048576], [" + refused + "]"));
    // The length is checked before the file is created, so a refused writer leaves nothing behind.
    EXPECT_FALSE(std::filesystem::exists(refused));
    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>(
                    [&] { IndexVarRecordIterator(dir / "big", 1048577, TestHeader::load, false); }),
                HasSubstr("max record size can not exceed 1048576. [record size=1048577]"));

    // The declared length of 1000 is not the real limit: the buffer holds 65536 bytes, so a record
    // of exactly that size passes and 65537 is refused. The refused write must not disturb the
    // record already accepted, and a reader opened with 1000 can read it back.
    IndexVarRecordWrite writer(path, TestHeader::fresh(), 1000);
    const std::string largest = body(65536, 'f');
    writer.write(largest.data(), 65536);
    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>([&] { writer.write(largest.data(), 65537); }),
                HasSubstr("Write length bigger than buffer max size [cbRec=65537, _bufSize=65536]"));
    writer.flush();
    EXPECT_EQ(readAll(path, true, 1000), std::vector<std::string>{largest});
}

TEST_F(IndexedRecordFileTest, RecordLongerThanTheReaderBufferIsDataCorrupt)
{
    // The writer gets 20000 so that its buffer can take the 70000-byte record, while the reader
    // below asks for 1000 and ends up with a smaller buffer.
    writeFile({body(10, 'a'), body(70000, 'b')}, 20000);
    IndexVarRecordIterator it(path, 1000, TestHeader::load, true);
    EXPECT_EQ(it.data(), body(10, 'a'));
    // The first record is readable; the error comes when the reader steps onto the one that does
    // not fit.
    EXPECT_THAT(messageOf<orvik::exception::DataCorrupt>([&] { it.advance(); }),
                HasSubstr("data may be corrupted to parse: file offset["));
}

TEST_F(IndexedRecordFileTest, RandomAccessByIndex)
{
    writeFile({body(10, 'a'), "", body(5, 'c')});
    IndexVarRecordIterator it(path, 100, TestHeader::load, false);
    it.moveIdxTo(2);
    EXPECT_EQ(it.index(), 2u);
    EXPECT_EQ(it.data(), body(5, 'c'));
    it.moveIdxTo(1);
    EXPECT_EQ(it.data(), "");
    it.moveIdxTo(0);
    EXPECT_EQ(it.data(), body(10, 'a'));
    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>([&] { it.moveIdxTo(3); }),
                HasSubstr("Access not exists recIdx. [recIdx=3, _recNum=3, _sizeVec.size()=3]"));
    // A refused jump leaves the iterator where it was, on record 0.
    EXPECT_EQ(it.data(), body(10, 'a'));

    it.moveIdxTo(2);
    // Advancing from the last record is legal and reaches the end. From there both data and a
    // further advance throw, and the iterator stays at the end.
    it.advance();
    EXPECT_TRUE(it.isEnd());
    EXPECT_THAT(messageOf<orvik::exception::Exception>([&] { it.data(); }),
                HasSubstr("[" + path + "] can not read since EOF of data "));
    EXPECT_THROW(it.advance(), orvik::exception::InvalidArgument);
    EXPECT_TRUE(it.isEnd());
}

TEST_F(IndexedRecordFileTest, ReopenedFileAppendsBehindTheOldBodies)
{
    writeFile({records.begin(), records.begin() + 3});
    // A mode different from the 0644 of a fresh file shows that the append keeps the existing
    // permissions.
    std::filesystem::permissions(path, std::filesystem::perms(0600));
    const std::string before = readFile(path);
    // The first three records hold 10 + 0 + 5 bytes.
    const size_t oldBodies = 15;
    {
        IndexVarRecordWrite writer(path, TestHeader::load, 4096, true);
        writeAll(writer, {records.begin() + 3, records.end()});
        // The count covers the whole file, so it is 5 although this writer added two records.
        EXPECT_EQ(writer.flush(), records.size());
    }
    const std::string after = readFile(path);
    EXPECT_EQ(after.substr(0, 64 + oldBodies).substr(64), before.substr(64, oldBodies));
    // The new body starts at offset 79, where the old size block used to be; the block is written
    // again behind all five bodies.
    EXPECT_EQ(after.substr(64 + oldBodies, 20000), records[3]);
    EXPECT_EQ(after.substr(after.size() - 4 * records.size()), sizeBlockOf(records));
    EXPECT_EQ(readAll(path), records);
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));
    // The file must be the only directory entry, so the append may not leave a helper file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(IndexedRecordFileTest, CrashBeforeTheAppendIsFlushedLeavesTheOldFileReadable)
{
    writeFile(records);
    const std::string before = readFile(path);
    // The crash is played in a child process, so the writer can vanish in the middle of its work
    // while the parent inspects the directory afterwards.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        IndexVarRecordWrite writer(path, TestHeader::load, 100, false);
        // 2000 writes of 400 bytes make 800000 bytes, far more than a 65536-byte buffer, so the
        // writer cannot simply keep them all there until the flush.
        for (int i = 0; i < 2000; ++i) {
            writer.write(records[3].data(), 400);
        }
        ::_exit(0); // dies without flush or destructors
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(readAll(path), records);

    // Whatever the dead writer left in the directory must not hinder the next append, nor may its
    // records show up in the result.
    IndexVarRecordWrite writer(path, TestHeader::load, 4096, true);
    writer.write("next", 4);
    writer.flush();
    auto expected = records;
    expected.push_back("next");
    EXPECT_EQ(readAll(path), expected);
}

TEST_F(IndexedRecordFileTest, UnflushedWriterDropsItsRecords)
{
    {
        IndexVarRecordWrite writer(path, TestHeader::fresh(), 100);
        writer.write("lost", 4);
    }
    // A fresh writer that goes out of scope normally without a flush leaves no file at all.
    EXPECT_FALSE(std::filesystem::exists(path));

    writeFile(records);
    const std::string before = readFile(path);
    {
        IndexVarRecordWrite writer(path, TestHeader::load, 100, false);
        writeAll(writer, records);
    }
    // For an existing file the same omission must leave every byte as it was, with no extra
    // directory entry.
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(IndexedRecordFileTest, WriterUnwoundByAnExceptionLeavesACreatedFileAlone)
{
    try {
        IndexVarRecordWrite writer(path, TestHeader::fresh(), 100);
        throw std::runtime_error("caller failed");
    } catch (const std::runtime_error&) {
    }
    // Contrast with UnflushedWriterDropsItsRecords: when the scope is left by an exception, the
    // file created by the writer stays.
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(IndexedRecordFileTest, NothingFollowsTheFlush)
{
    IndexVarRecordWrite writer(path, TestHeader::fresh(), 100);
    writer.flush();
    const std::string expected = "already flush [" + path + "]";
    EXPECT_THAT(messageOf<orvik::exception::Exception>([&] { writer.write("x", 1); }), HasSubstr(expected));
    EXPECT_THAT(messageOf<orvik::exception::Exception>([&] { writer.flush(); }), HasSubstr(expected));
}

TEST_F(IndexedRecordFileTest, CrcsAreCheckedOnlyWhenAsked)
{
    writeFile(records);
    const size_t sizeBlockOffset = 64 + 10 + 5 + 20000 + 3000;
    struct Case {
        const char* name;
        uint64_t offset;
    };
    // Byte 3 of the size block is the low byte of the first size, so the flip turns 10 into 11;
    // byte 3 of the bodies lies in the first record.
    for (const Case c : {Case{"body", 64 + 3}, Case{"size block", sizeBlockOffset + 3}}) {
        SCOPED_TRACE(c.name);
        const std::string good = readFile(path);
        std::string damaged = good;
        damaged[c.offset] ^= 0x01;
        palisor::testing::writeFile(path, damaged);
        EXPECT_THAT(messageOf<orvik::exception::DataCorrupt>([&] { readAll(path, true); }),
                    HasSubstr("Invalid crc [fileCrc="));
        // Opening for append with the check switched on has to refuse the same damage, before new
        // records are added to it.
        EXPECT_THROW(IndexVarRecordWrite(path, TestHeader::load, 4096, true), orvik::exception::DataCorrupt);
        // Restoring the good bytes keeps the damage of one case out of the next.
        palisor::testing::writeFile(path, good);
    }
    std::string damagedBody = readFile(path);
    damagedBody[64 + 3] ^= 0x01;
    palisor::testing::writeFile(path, damagedBody);
    // With the check off, the damaged body is returned as it stands.
    EXPECT_EQ(readAll(path, false)[0], damagedBody.substr(64, 10));
}

TEST_F(IndexedRecordFileTest, SizeBlockTheFileCannotHoldIsRefusedBeforeReading)
{
    writeFile(records);
    // Six entries need 24 bytes where the file has 20 left. A count of 2^40 would ask for a block
    // of 2^42 bytes, so the size has to be compared with the file before memory is set aside for
    // it.
    for (const uint64_t count : {uint64_t{6}, uint64_t{1} << 40}) {
        const orvik::ScopedFd fd(path, O_RDWR);
        IndexVarRecordHeader header(fd, TestMagic, DefaultVersion(), OpenAction::Read);
        header.setRecNum(count);
        fd.pwrite(header.output(), 64, 0);
        // CRC checking is off here, so the refusal cannot depend on it.
        EXPECT_THAT(messageOf<orvik::exception::DataCorrupt>([&] { readAll(path, false); }),
                    HasSubstr("invalid size block[" + path + "]"));
    }
}

TEST(VerifyCrcTest, ChecksARangeOfTheFile)
{
    palisor::testing::TempDir dir;
    palisor::testing::writeFile(dir / "f", "0123456789");
    const auto fd = std::make_shared<orvik::ScopedFd>(dir / "f", O_RDONLY);
    // The end offset is exclusive: 2 to 7 covers the five bytes "23456".
    EXPECT_NO_THROW(verifyCrc(fd, 2, 7, orvik::crc32(0, "23456", 5)));
    // An empty range is valid and has CRC 0, so an expected value of 1 is a mismatch. A reversed
    // range is a bad argument instead.
    EXPECT_NO_THROW(verifyCrc(fd, 4, 4, 0));
    EXPECT_THROW(verifyCrc(fd, 4, 4, 1), orvik::exception::DataCorrupt);
    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>([&] { verifyCrc(fd, 5, 4, 0); }),
                HasSubstr("endOffset < startOffset [endOffset=4, startOffset=5]"));
    // The range runs past the 10-byte file, which is reported as corrupt data and not as a bad
    // argument.
    EXPECT_THROW(verifyCrc(fd, 2, 70000, 0), orvik::exception::DataCorrupt);
}

} // namespace
