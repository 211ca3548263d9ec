/*
 * Checks the writers and iterators for files of fixed-length records, and their in-memory
 * counterparts. A file is a 64-byte header with record count and CRC, an optional meta area, the
 * records and, from RecordWriteAdv, parity. Writers buffer records and make them permanent with
 * flush(); destroying a writer without it removes a new file or cuts an appended one back. Readers
 * get a load function that parses the header, then check the file size first and the record CRC
 * later. Records are computed from their index, so a reader can verify content without a stored
 * copy.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "support/local_io.h"
#include "support/stored_file.h"
#include "util/redundancy.h"
#include "zelmdedup-engine/repository/record_iterator.h"
#include "zelmdedup-engine/repository/record_write.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::messageOf;
using namespace DedupEngine;
using ::testing::HasSubstr;

namespace {

constexpr MagicType TestMagic = makeMagic("TsRc");

// A record kind with a 64-bit count, records of Len bytes from offset Start.
template <size_t Len, uint64_t Start = IndexHeader::LENGTH> class FixedHeader : public RecordN64Header {
public:
    // Header for a new file, with version 0.0, which getVer() of an iterator later returns. The
    // other two constructors parse an existing header from a file or an image.
    FixedHeader() : RecordN64Header(TestMagic, 0, 0) {}
    explicit FixedHeader(const orvik::ScopedFd& fd) : RecordN64Header(fd, TestMagic, DefaultVersion(), OpenAction::Read)
    {}
    explicit FixedHeader(const std::string& image)
        : RecordN64Header(image, orvik::Path("memory"), TestMagic, DefaultVersion(), OpenAction::Read)
    {}
    // Writers refuse a record of any other length.
    size_t getRecordLength() const override { return Len; }
    // A start beyond the header length leaves room for a meta area; a start before it makes the
    // header invalid.
    uint64_t getRecordStartOffset() const override { return Start; }

    // Factories in the form that writers and iterators accept; they return the base type so that
    // the readers need not know the concrete header.
    static std::unique_ptr<RecordHeader> load(const orvik::ScopedFd& fd) { return std::make_unique<FixedHeader>(fd); }
    static std::unique_ptr<RecordHeader> loadImage(const std::string& image)
    {
        return std::make_unique<FixedHeader>(image);
    }
};

using Header8 = FixedHeader<8>;

// The multiplier is odd, so modulo 2^64 different indexes give different records, and a swapped or
// shifted record is noticed. Index 0 gives eight zero bytes.
std::string record8(uint64_t i)
{
    std::string rec(8, '\0');
    storeBigEndian(rec.data(), i * 0x9E3779B97F4A7C15ull);
    return rec;
}

uint64_t fileSize(const std::string& path)
{
    return std::filesystem::file_size(path);
}

// Writes the half-open range from..to, so consecutive calls can share a bound without writing a
// record twice.
template <typename Writer> void writeRecords(Writer& writer, uint64_t from, uint64_t to)
{
    for (uint64_t i = from; i < to; ++i) {
        writer.write(record8(i).data(), 8);
    }
}

// Every record of the file, checking each against record8 of its index.
void expectRecords(const std::string& path, uint64_t count)
{
    // A failed ASSERT in this helper ends only the helper, not the calling test.
    RecordIterator it(path, localIo(), Header8::load, 0);
    ASSERT_EQ(it.size(), count);
    for (uint64_t i = 0; i < count; ++i, it.advance()) {
        ASSERT_FALSE(it.isEnd());
        ASSERT_EQ(it.index(), i);
        ASSERT_EQ(std::string(it.data(), 8), record8(i)) << i;
    }
    // The advance that leaves the last record also checks the CRC, so reaching this line means the
    // whole record area matched the header.
    EXPECT_TRUE(it.isEnd());
}

class RecordFileTest : public ::testing::Test {
protected:
    palisor::testing::TempDir dir;
    const std::string path = dir / "records";
};

TEST_F(RecordFileTest, RecordsRoundTripAcrossWriterAndReaderBuffers)
{
    RecordWrite writer(path, std::make_unique<Header8>());
    // 72000 bytes fill the 1024-record write buffer eight times and leave 808 records for flush().
    writeRecords(writer, 0, 9000);
    EXPECT_EQ(writer.flush(true), 9000u);
    EXPECT_EQ(fileSize(path), 64u + 9000 * 8);
    expectRecords(path, 9000);

    RecordIterator it(path, localIo(), Header8::load, 0);
    for (int i = 0; i < 5000; ++i) {
        it.advance();
    }
    // After 5000 records the first one must be fetched again, so the reset has to restore the data
    // as well as the index.
    it.resetToBegin();
    EXPECT_EQ(it.index(), 0u);
    EXPECT_EQ(std::string(it.data(), 8), record8(0));
    EXPECT_EQ(it.getVer(), (VersionPair{0, 0}));
}

TEST_F(RecordFileTest, NewFilesGetTheDataFileMode)
{
    RecordWrite writer(path, std::make_unique<Header8>());
    writer.flush(false);
    // The third argument replaces the default mode of 0644.
    RecordWrite keys(dir / "keys", std::make_unique<Header8>(), 0600);
    keys.flush(false);
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0644));
    EXPECT_EQ(std::filesystem::status(dir / "keys").permissions(), std::filesystem::perms(0600));
}

TEST_F(RecordFileTest, EmptyFilesHoldOnlyTheHeaderAndTheEmptyBlock)
{
    RecordWrite plain(path, std::make_unique<Header8>());
    EXPECT_EQ(plain.flush(false), 0u);
    EXPECT_EQ(fileSize(path), 64u);
    // A second descriptor reads the header back from disk. With no records, both the count and the
    // CRC are 0.
    const orvik::ScopedFd fd(path, O_RDONLY);
    const Header8 header(fd);
    EXPECT_EQ(header.getRecNum(), 0u);
    EXPECT_EQ(header.getRecCrc(), 0u);
    expectRecords(path, 0);

    RecordWriteAdv withParity(dir / "adv", std::make_unique<Header8>(), 128);
    EXPECT_EQ(withParity.flush(false), 0u);
    // Even without records the parity writer adds 16 bytes behind the header, and the iterator
    // accepts them as trailing data.
    EXPECT_EQ(fileSize(dir / "adv"), 64u + 16);
    expectRecords(dir / "adv", 0);
}

TEST_F(RecordFileTest, FullBuffersAreWrittenBeforeFlush)
{
    RecordWrite writer(path, std::make_unique<Header8>());
    writeRecords(writer, 0, 1023);
    // The file exists by now, but neither header nor records have reached it while the buffer has
    // room.
    EXPECT_EQ(fileSize(path), 0u);
    writeRecords(writer, 1023, 1025);
    // The first 1024 records are on disk, and the 1025th waits in the buffer until flush().
    EXPECT_EQ(fileSize(path), 64u + 1024 * 8);
    writer.flush(false);
    EXPECT_EQ(fileSize(path), 64u + 1025 * 8);
}

TEST_F(RecordFileTest, CreationIsExclusiveAndChecksTheHeaderFirst)
{
    palisor::testing::writeFile(path, "taken");
    EXPECT_THROW(RecordWrite(path, std::make_unique<Header8>()), orvik::exception::FileExist);

    const std::string misplaced = dir / "misplaced";
    // A record start of 63 would overlap the 64-byte header. The check has to come before the file
    // is created, or a refused writer would leave a file that blocks the next exclusive creation.
    EXPECT_THAT(messageOf<orvik::exception::DedupEngine::DedupException>(
                    [&] { RecordWrite(misplaced, std::make_unique<FixedHeader<8, 63>>()); }),
                HasSubstr("Invalid header[" + misplaced + "]"));
    EXPECT_FALSE(std::filesystem::exists(misplaced));
}

TEST_F(RecordFileTest, WrongRecordSizeIsRefused)
{
    RecordWrite writer(path, std::make_unique<Header8>());
    EXPECT_THAT(messageOf<orvik::exception::DedupEngine::DedupException>([&] { writer.write("1234567", 7); }),
                HasSubstr("record size not match[" + path + "]"));
    // The refused record does not spoil the writer; it can still be flushed.
    writer.flush(false);
}

TEST_F(RecordFileTest, MetaAreaLiesBetweenHeaderAndRecords)
{
    using MetaHeader = FixedHeader<8, 72>;
    RecordWrite writer(path, std::make_unique<MetaHeader>());
    writeRecords(writer, 0, 3);
    // Meta data may be written after records, because its 8 bytes from offset 64 to 72 are
    // reserved by the header's start offset. One byte more would run into record 0.
    writer.writeMeta("METADATA", 8);
    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>([&] { writer.writeMeta("METADATA!", 9); }),
                HasSubstr("header meta too large[" + path + "][9]"));
    writer.flush(false);

    const std::string content = palisor::testing::readFile(path);
    EXPECT_EQ(content.substr(64, 8), "METADATA");
    EXPECT_EQ(content.substr(72), record8(0) + record8(1) + record8(2));
    RecordIterator it(
        path, localIo(), [](const orvik::ScopedFd& fd) { return std::make_unique<MetaHeader>(fd); }, 0);
    EXPECT_EQ(std::string(it.data(), 8), record8(0));

    RecordWrite noMeta(dir / "plain", std::make_unique<Header8>());
    // Here records start right at 64, so the meta area has no room: one byte is refused, while an
    // empty write is accepted.
    EXPECT_THROW(noMeta.writeMeta("x", 1), orvik::exception::InvalidArgument);
    EXPECT_NO_THROW(noMeta.writeMeta("", 0));
    noMeta.flush(false);
}

TEST_F(RecordFileTest, PlainWriterMayFlushAgainAfterMoreRecords)
{
    RecordWrite writer(path, std::make_unique<Header8>());
    writeRecords(writer, 0, 10);
    writer.flush(false);
    // The first flush left a partly filled buffer, so these records continue from an offset that
    // is no multiple of the buffer size.
    writeRecords(writer, 10, 2000);
    // flush() returns the total in the file, not the 1990 records added since the last call.
    EXPECT_EQ(writer.flush(false), 2000u);
    expectRecords(path, 2000);
}

TEST_F(RecordFileTest, ReopenedWriterAppendsAndContinuesTheCrc)
{
    {
        RecordWrite writer(path, std::make_unique<Header8>());
        writeRecords(writer, 0, 1500);
        writer.flush(false);
    }
    // The first pass verifies the existing records and extends 1500 to 1700; the second skips that
    // check and extends 1700 to 1900.
    for (const bool blCheck : {true, false}) {
        RecordWrite writer(path, Header8::load, blCheck);
        const uint64_t start = blCheck ? 1500 : 1700;
        writeRecords(writer, start, start + 200);
        EXPECT_EQ(writer.flush(true), start + 200);
    }
    // The final CRC check passes only if each reopened writer continued the stored CRC instead of
    // starting a new one.
    expectRecords(path, 1900);
}

TEST_F(RecordFileTest, ReopeningRefusesAlteredOrShortFiles)
{
    {
        RecordWrite writer(path, std::make_unique<Header8>());
        writeRecords(writer, 0, 100);
        writer.flush(false);
    }
    // The copy is taken before the byte is flipped, so it differs from a good file only in its
    // length.
    std::filesystem::copy_file(path, dir / "shorter");
    std::filesystem::resize_file(dir / "shorter", 64 + 800 - 3);
    // The size is compared even with the record check off: 100 records need 864 bytes and the file
    // has 861.
    EXPECT_THAT(messageOf<orvik::exception::DataCorrupt>([&] { RecordWrite(dir / "shorter", Header8::load, false); }),
                HasSubstr("invalid file size[" + std::to_string(64 + 800 - 3) + "], recNum[100]"));

    // Damaging record 50 keeps the size right, so the CRC check requested with true has to find
    // it.
    flipByte(path, 64 + 8 * 50);
    EXPECT_THAT(messageOf<orvik::exception::DataCorrupt>([&] { RecordWrite(path, Header8::load, true); }),
                HasSubstr("invalid record crc["));
}

TEST_F(RecordFileTest, IteratorRefusesShortFilesAndFindsDamageAtTheLastRecord)
{
    {
        RecordWrite writer(path, std::make_unique<Header8>());
        writeRecords(writer, 0, 100);
        writer.flush(false);
    }
    flipByte(path, 64 + 8 * 10);
    RecordIterator it(path, localIo(), Header8::load, 0);
    // These 99 moves succeed although record 10 is damaged: the CRC is compared only when leaving
    // the last record. Code using the iterator has therefore been given the bad record already and
    // must not treat its results as final before the end is reached.
    for (int i = 0; i < 99; ++i) {
        it.advance();
    }
    EXPECT_THAT(messageOf<orvik::exception::DataCorrupt>([&] { it.advance(); }),
                HasSubstr("invalid record crc[" + path + "]"));

    // 64 + 8 * 99 = 856 bytes is one record short, which the constructor refuses before any record
    // is read.
    std::filesystem::resize_file(path, 64 + 8 * 99);
    EXPECT_THAT(messageOf<orvik::exception::DataCorrupt>([&] { RecordIterator(path, localIo(), Header8::load, 0); }),
                HasSubstr("invalid file size[856], recNum[100], [" + path + "]"));
}

TEST_F(RecordFileTest, IteratorRefusesToMovePastItsEnd)
{
    {
        RecordWrite writer(path, std::make_unique<Header8>());
        writeRecords(writer, 0, 1);
        writer.flush(false);
    }
    RecordIterator it(path, localIo(), Header8::load, 0);
    // Leaving the only record is allowed and reaches the end; from there both data() and advance()
    // throw.
    it.advance();
    EXPECT_THAT(messageOf<orvik::exception::DedupEngine::DedupException>([&] { it.data(); }),
                HasSubstr("end of iterator[" + path + "]"));
    EXPECT_THROW(it.advance(), orvik::exception::DedupEngine::DedupException);
}

TEST_F(RecordFileTest, ParityRepairsAFlippedByteAndTheReaderThenPassesItsCrc)
{
    constexpr uint64_t Count = 10000;
    constexpr uint64_t DataStart = 64;
    constexpr uint64_t DataSize = Count * 8;
    {
        RecordWriteAdv writer(path, std::make_unique<Header8>(), 512);
        writeRecords(writer, 0, Count);
        EXPECT_EQ(writer.flush(true), Count);
    }
    // Parity follows the records directly, and its size depends on the size of the record data.
    EXPECT_EQ(fileSize(path), DataStart + DataSize + Redundancy::getSize(DataSize, 512));
    expectRecords(path, Count);

    // Byte 3 of record 4321, counted from the first record: 4321 * 8 + 3 = 34571.
    const uint64_t damagedAt = 4321 * 8 + 3;
    flipByte(path, DataStart + damagedAt);
    const orvik::ScopedFd fd(path, O_RDWR);
    const Header8 header(fd);
    // One function serves both data and parity, since they lie in the same file and differ only in
    // the base offset passed to dataRecover(). It holds fd by reference, so fd must outlive it.
    const RedunReadFn readFn = [&fd](char* buf, size_t length, uint64_t offset) {
        return fd.pread(buf, length, offset);
    };
    const RecoverPatch patch =
        dataRecover(DataSize, header.getRecCrc(), readFn, DataStart, readFn, DataStart + DataSize, orvik::Path(path));
    ASSERT_EQ(patch.length, 1u);
    EXPECT_EQ(patch.offset, damagedAt);
    EXPECT_EQ(patch.pData[0], record8(4321)[3]);

    // The patch offset counts from the first record, so the header length is added to get the file
    // position.
    fd.pwrite(patch.pData.get(), patch.length, DataStart + patch.offset);
    expectRecords(path, Count);

    // This removes all parity and the last data byte. Extra bytes behind the records are accepted,
    // but missing record bytes are not.
    std::filesystem::resize_file(path, DataStart + DataSize - 1);
    EXPECT_THROW(RecordIterator(path, localIo(), Header8::load, 0), orvik::exception::DataCorrupt);
}

TEST_F(RecordFileTest, ParityWriterIsFinishedByOneFlush)
{
    RecordWriteAdv writer(path, std::make_unique<Header8>(), 128);
    writeRecords(writer, 0, 3);
    writer.flush(false);
    // Unlike the plain writer, which can flush again after more records, the parity writer refuses
    // a second flush.
    EXPECT_THAT(messageOf<orvik::exception::DedupEngine::DedupException>([&] { writer.flush(false); }),
                HasSubstr("invalid file size["));
}

TEST_F(RecordFileTest, UnflushedCreatedFileIsRemoved)
{
    // The counts cover an untouched writer, records held only in the buffer, and more than two
    // full buffers already on disk.
    for (const uint64_t count : {0, 5, 3000}) {
        {
            RecordWriteAdv writer(path, std::make_unique<Header8>(), 128);
            writeRecords(writer, 0, count);
        }
        EXPECT_FALSE(std::filesystem::exists(path)) << count;
    }
}

TEST_F(RecordFileTest, UnflushedAppendIsCutBackToTheFlushedRecords)
{
    {
        RecordWrite writer(path, std::make_unique<Header8>());
        writeRecords(writer, 0, 10);
        writer.flush(false);
        // More than one buffer fills after the flush, so unflushed records are already on disk and
        // the destructor has to cut the file back to 64 + 80 bytes.
        writeRecords(writer, 10, 2000);
    }
    EXPECT_EQ(fileSize(path), 64u + 10 * 8);
    {
        // The record check passes here, so the cut-back file still agrees with the CRC in its
        // header. This writer then leaves 1090 unflushed records of its own.
        RecordWrite writer(path, Header8::load, true);
        writeRecords(writer, 10, 1100);
    }
    expectRecords(path, 10);
    RecordWrite writer(path, Header8::load, true);
    // Starts again at record 10, since nothing from the two abandoned appends remains.
    writeRecords(writer, 10, 20);
    writer.flush(false);
    expectRecords(path, 20);
}

// Unwinding drops unflushed records too: a created file goes, an appended one is cut back, so
// neither blocks nor misleads the next writer.
TEST_F(RecordFileTest, WriterUnwoundByAnExceptionDropsWhatItDidNotFlush)
{
    try {
        RecordWrite writer(path, std::make_unique<Header8>());
        // 1100 records exceed one buffer, so part of them is on disk when the exception unwinds
        // the writer.
        writeRecords(writer, 0, 1100);
        throw std::runtime_error("caller failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(std::filesystem::exists(path));

    {
        // Creation is exclusive, so this also depends on the abandoned file being gone.
        RecordWrite writer(path, std::make_unique<Header8>());
        writeRecords(writer, 0, 10);
        writer.flush(false);
    }
    try {
        RecordWrite writer(path, Header8::load, true);
        writeRecords(writer, 10, 1100);
        throw std::runtime_error("caller failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(fileSize(path), 64u + 10 * 8);
    expectRecords(path, 10);
}

TEST(MemoryRecordTest, ImageRoundTripsAndContinues)
{
    MemoryRecordWrite writer(std::make_unique<Header8>());
    writeRecords(writer, 0, 5);
    // Counts record bytes only; the 64 header bytes appear in the image size.
    EXPECT_EQ(writer.getRecordDataSize(), 40u);
    auto [image, imageSize, count] = writer.flush();
    EXPECT_EQ(imageSize, 64u + 40);
    EXPECT_EQ(count, 5u);
    const std::string first(image.get(), imageSize);
    // flush() can be repeated, and without new records it yields the same bytes.
    auto [again, againSize, againCount] = writer.flush();
    EXPECT_EQ(std::string(again.get(), againSize), first);

    // Takes up the five records of the image, so the next flush counts 5 + 3 = 8.
    MemoryRecordWrite continued(first, Header8::loadImage);
    writeRecords(continued, 5, 8);
    auto [grown, grownSize, grownCount] = continued.flush();
    EXPECT_EQ(grownCount, 8u);

    RecordMemoryIterator it(std::string(grown.get(), grownSize), Header8::loadImage);
    ASSERT_EQ(it.size(), 8u);
    for (uint64_t i = 0; i < 8; ++i, it.advance()) {
        EXPECT_EQ(std::string(it.data(), 8), record8(i));
    }
    EXPECT_TRUE(it.isEnd());
    EXPECT_THROW(it.data(), orvik::exception::DedupEngine::DedupException);
    EXPECT_THROW(it.advance(), orvik::exception::DedupEngine::DedupException);
}

TEST(MemoryRecordTest, ImagesMustBeExactAndIntact)
{
    MemoryRecordWrite writer(std::make_unique<Header8>());
    writeRecords(writer, 0, 3);
    auto [image, imageSize, count] = writer.flush();
    const std::string good(image.get(), imageSize);

    // Three records make 64 + 24 = 88 bytes. An image must match exactly, so one extra byte is
    // refused, whereas the file iterator accepts trailing parity.
    EXPECT_THAT(messageOf<orvik::exception::DataCorrupt>([&] { RecordMemoryIterator(good + "x", Header8::loadImage); }),
                HasSubstr("invalid file size[89], recNum[3]"));
    EXPECT_THAT(messageOf<orvik::exception::DataCorrupt>([&] { MemoryRecordWrite(good + "x", Header8::loadImage); }),
                HasSubstr("invalid header file size[89], recNum[3], recLeng[8]"));

    std::string damaged = good;
    // Offset 70 is byte 6 of the first record, and inverting all its bits always changes it.
    damaged[70] = static_cast<char>(~damaged[70]);
    // Construction alone raises the CRC error here, while the file iterator reports it only after
    // the last record.
    EXPECT_THAT(messageOf<orvik::exception::DataCorrupt>([&] { RecordMemoryIterator(damaged, Header8::loadImage); }),
                HasSubstr("invalid record crc["));
    EXPECT_THROW(MemoryRecordWrite(damaged, Header8::loadImage), orvik::exception::DataCorrupt);
    EXPECT_THROW(writer.write("short", 5), orvik::exception::DedupEngine::DedupException);
}

} // namespace
