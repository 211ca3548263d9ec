/*
 * Writes whole records with CompositionWrite and reads them back with CompositionRead, in
 * sequential mode with CRC checks and in random mode without them. Every record is addressed by
 * the offset of its head, which the writing helpers return and prepare() takes before maps are
 * read. The tests place heads and maps across sub-file boundaries, interrupt and resume a record,
 * repair a damaged one and erase one between two others. Later reads must then still find exactly
 * the maps that were written.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/fmt/json.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/temp_dir.h"
#include "repository/composition_recover.h"
#include "repository/composition_unlink.h"
#include "support/composition_test_support.h"
#include "support/local_io.h"
#include "zelmdedup-engine/repository/composition_file.h"
#include "zelmdedup-engine/repository/composition_read.h"
#include "zelmdedup-engine/repository/composition_write.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

using namespace DedupEngine;
using namespace composition_test;
using palisor::testing::expectError;
using palisor::testing::messageOf;
namespace engine_error = orvik::exception::DedupEngine;

constexpr uint8_t Stream = 1;
constexpr uint64_t Session = 42;
constexpr uint64_t Sub = COMP_SUB_FILE_SIZE;

class CompositionRecords : public ::testing::Test {
protected:
    // Writes a first record whose end, where the next head goes, is `target`: its maps, then an
    // attribute padded to the exact length.
    uint64_t fillTo(CompositionWrite& writer, uint64_t target, uint64_t mapNum)
    {
        // Everything except the attribute has a length known from the map count, so the attribute
        // can absorb the difference up to the target.
        const uint64_t used =
            writer.getWriteOffset() + COMP_HEAD_LENGTH + COMP_MAP_LENGTH * mapNum + get_comp_parity_length(mapNum);
        // Printing a one-letter string shows how many bytes JSON adds around the text. The letter
        // x needs no escaping, so each further x adds exactly one byte.
        const std::string quoted = orvik::fmt::to_string(Json::Value("x"));
        // The subtraction is unsigned, so target must lie far enough beyond the maps and parity.
        // With 837000 maps of 20 bytes, 16740000 of the 16777216 bytes of c0 go to maps and 37216
        // remain for the rest.
        const size_t padding = target - used - (quoted.size() - 1);
        _fillMaps = sparseMaps(mapNum);
        writeRecord(writer, _fillMaps, Json::Value(std::string(padding, 'x')));
        EXPECT_EQ(writer.getWriteOffset(), target);
        return target;
    }

    // Sequential readers check the map CRC as they go; random readers cannot, and asking for both
    // makes the constructor throw.
    CompositionRead sequential() { return CompositionRead(_root, Stream, Session, false, true, localIo()); }
    CompositionRead random() { return CompositionRead(_root, Stream, Session, true, false, localIo()); }

    palisor::testing::TempDir _dir;
    const orvik::Path _root{makeRoot(_dir.path(), "Composition")};
    std::vector<ChunkMapRead> _fillMaps;
};

TEST_F(CompositionRecords, RecordsStraddleTheSubFileBoundaryWithAHeadSplitAcrossIt)
{
    CompositionWrite writer(_root, Stream, Session);
    const uint64_t first = writer.getWriteOffset();
    // The next head starts 10 bytes before the end of c0 and continues in c1.
    const uint64_t second = fillTo(writer, Sub - 10, 837000);
    const auto secondMaps = sparseMaps(3000, 2);
    writeRecord(writer, secondMaps, Json::Value(Json::objectValue));
    // A record may have neither maps nor an attribute; readMap then returns an empty map and the
    // attribute is null.
    const uint64_t third = writeRecord(writer, {});
    const uint64_t end = writer.getWriteOffset();
    // The first record ends inside c0, and the second head is what brings c1 in.
    EXPECT_EQ(writer.getModifiedID(), (std::set<uint64_t>{0, 1}));

    auto reader = sequential();
    // prepare() returns the map count and the status, and moves the same reader on to another
    // record.
    EXPECT_EQ(reader.prepare(first), std::make_pair(uint64_t{837000}, CompositionStatus::Complete));
    EXPECT_EQ(readAll(reader), _fillMaps);
    EXPECT_EQ(reader.prepare(second).first, 3000u);
    EXPECT_EQ(readAll(reader), secondMaps);
    EXPECT_EQ(reader.getExtentAttr(second), Json::Value(Json::objectValue));
    EXPECT_EQ(reader.prepare(third).first, 0u);
    EXPECT_TRUE(reader.readMap().empty());
    EXPECT_TRUE(reader.getExtentAttr(third).isNull());

    // The end of one record is the head of the next. The flag is true just for the last record,
    // whose end is the write offset.
    EXPECT_EQ(CompositionRead::GetRecordEndOffset(_root, Stream, Session, second), std::make_pair(third, false));
    EXPECT_EQ(CompositionRead::GetRecordEndOffset(_root, Stream, Session, third), std::make_pair(end, true));
    // Gives the first and last sub file of a record: the first record lies wholly in c0, the
    // second spans c0 and c1.
    EXPECT_EQ(CompositionUtility::ListCompositionFiles(_root, Stream, Session, first), std::make_pair(0ul, 0ul));
    EXPECT_EQ(CompositionUtility::ListCompositionFiles(_root, Stream, Session, second), std::make_pair(0ul, 1ul));
    EXPECT_EQ(traverseComposition(_root), (std::set<CompAddrID>{{Stream, Session}}));
}

TEST_F(CompositionRecords, SeekMapAgreesWithSequentialReading)
{
    CompositionWrite writer(_root, Stream, Session);
    // Maps are handled in blocks of 2048, so 5000 maps make two full blocks and one of 904. The
    // indexes 2047, 2048, 4095 and 4096 used below sit on either side of the block edges.
    const auto maps = sparseMaps(5000);
    const uint64_t head = writeRecord(writer, maps);

    auto reader = random();
    reader.prepare(head);
    // Far blocks first: their end offsets are learnt by reading forward, later ones by bisecting.
    for (const uint64_t i : {4999ul, 0ul, 2047ul, 2048ul, 4095ul, 4096ul, 3000ul, 17ul}) {
        // A seek returns the map covering the offset and leaves the reader behind it, so the
        // following readMap gives the next one, also across a block edge.
        EXPECT_EQ(reader.seekMap(maps[i].getOffset()), maps[i]) << i;
        if (i + 1 < maps.size()) {
            EXPECT_EQ(reader.readMap(), maps[i + 1]) << i;
        }
        // Every other block is a hole: the next read continues after it.
        EXPECT_TRUE(reader.seekMap(maps[i].getEndOffset()).empty()) << i;
        // After the last map there is nothing to continue with, so an empty map is expected.
        EXPECT_EQ(reader.readMap(), i + 1 < maps.size() ? maps[i + 1] : ChunkMapRead()) << i;
    }
    // Seeking far past the last map is not an error; it returns an empty map and leaves the reader
    // at the end.
    EXPECT_TRUE(reader.seekMap(maps.back().getEndOffset() + 1000 * FIXED_CHUNK_LENGTH).empty());
    EXPECT_TRUE(reader.readMap().empty());

    const uint64_t start = maps[10].getOffset();
    const uint64_t stop = maps[13].getOffset();
    // The stop offset is exclusive: it is where map 13 begins, so maps 10, 11 and 12 are returned.
    // The last argument limits how many maps may come back.
    const auto range = CompositionRead::GetChunkMapReadsInRange(reader, start, stop, nullptr, 100);
    EXPECT_EQ(std::vector<ChunkMapRead>(range.begin(), range.end()),
              (std::vector<ChunkMapRead>{maps[10], maps[11], maps[12]}));
    // Offsets must be multiples of the chunk length, and 1 is not.
    expectError<orvik::exception::InvalidArgument>(
        [&] { CompositionRead::GetChunkMapReadsInRange(reader, 1, 4096, nullptr, 1); }, "Offset not aligned:[1][4096]");
    expectError<engine_error::DedupException>([&] { CompositionRead(_root, Stream, Session, true, true, localIo()); },
                                              "Not support check chunk map crc in random access mode");
}

TEST_F(CompositionRecords, RangesAreCutToTheirEnds)
{
    CompositionWrite writer(_root, Stream, Session);
    // The maps cover blocks 0-15, then 2 chunks laid down four times on 16-23, then 30-37 after a
    // hole.
    const uint64_t head = writeRecord(
        writer, {mapping(0, Stream, 3, 0, 16), mapping(16, Stream, 4, 0, 2, 3), mapping(30, Stream, 5, 0, 8)});
    auto reader = random();
    reader.prepare(head);
    // Blocks 2 and 3 are cut out of the first map: the offset moves to block 2, the length becomes
    // 2 and the address moves on by the same 2 chunks.
    const auto pieces =
        CompositionRead::GetChunkMapReadsInRange(reader, 2 * FIXED_CHUNK_LENGTH, 4 * FIXED_CHUNK_LENGTH, nullptr, 10);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces.front().getOffset(), 2 * FIXED_CHUNK_LENGTH);
    EXPECT_EQ(pieces.front().getLength(), 2u);
    EXPECT_EQ(pieces.front().getAddress(), ChunkAddress(Stream, 3, 2));

    // All three maps overlap blocks 4-35, but the limit of 1 stops after the first. It is cut at
    // the front to block 4 and keeps its own end at block 16.
    const auto limited =
        CompositionRead::GetChunkMapReadsInRange(reader, 4 * FIXED_CHUNK_LENGTH, 36 * FIXED_CHUNK_LENGTH, nullptr, 1);
    ASSERT_EQ(limited.size(), 1u);
    EXPECT_EQ(limited.front().getOffset(), 4 * FIXED_CHUNK_LENGTH);
    EXPECT_EQ(limited.front().getEndOffset(), 16 * FIXED_CHUNK_LENGTH);
}

TEST_F(CompositionRecords, SequentialReadingChecksTheMapCrcAndRecoveryRepairsAFlippedByte)
{
    CompositionWrite writer(_root, Stream, Session);
    // The second record's maps start 10 bytes before the end of c0, so a map straddles it.
    const uint64_t head = fillTo(writer, Sub - COMP_HEAD_LENGTH - 10, 837000);
    // 4097 maps are two full blocks and a third with a single map.
    const auto maps = sparseMaps(4097, 3);
    writeRecord(writer, maps, Json::Value("attribute"));

    const auto flip = [&](uint64_t offset) {
        // The division picks the sub file and the remainder the place in it. The damage is done
        // directly on the file, so the stored CRC keeps its old value.
        const orvik::ScopedFd fd(getCompositionPath(_root, Stream, Session, offset / Sub), O_RDWR);
        char byte = 0;
        fd.securePread(&byte, 1, offset % Sub);
        // XOR with a non-zero value is certain to change the byte, whatever it was.
        byte ^= 0x5a;
        fd.pwrite(&byte, 1, offset % Sub);
    };
    // The maps start at Sub - 10, so 12 bytes further is offset Sub + 2, the third byte of c1.
    const uint64_t damaged = head + COMP_HEAD_LENGTH + 12; // address bytes of the map across c0 and c1
    flip(damaged);

    auto reader = sequential();
    // prepare() still succeeds because the head is intact; the damage shows up only while the maps
    // are read.
    reader.prepare(head);
    const std::string message = messageOf<orvik::exception::DataCorrupt>([&] { readAll(reader); });
    EXPECT_NE(message.find("invalid composition record crc["), std::string::npos) << message;
    // Random mode does not compare the CRC, so it reads the damaged maps without an error.
    auto unchecked = random();
    unchecked.prepare(head);
    EXPECT_NO_THROW(readAll(unchecked));

    // Recovery returns the range it rewrote, and the flipped byte has to lie inside it.
    const auto [offset, length] = recoverComposition(_root, Stream, Session, head);
    EXPECT_LE(offset, damaged);
    EXPECT_GT(offset + length, damaged);
    // The earlier read ended in an exception, so the reader is prepared again to start from the
    // first map.
    reader.prepare(head);
    EXPECT_EQ(readAll(reader), maps);
    // A second run finds nothing to repair and reports an empty range, which also shows that the
    // first repair reached the disk.
    EXPECT_EQ(recoverComposition(_root, Stream, Session, head), std::make_pair(uint64_t{0}, uint32_t{0}));
}

TEST_F(CompositionRecords, SuspendThenResumeContinuesTheSameRecord)
{
    const orvik::Path writeRoot = makeRoot(_dir.path(), "Write");
    const auto maps = sparseMaps(5000);
    uint64_t head = 0;
    uint64_t end = 0;
    {
        CompositionWrite first(_root, Stream, Session);
        writeRecord(first, sparseMaps(10));
        head = first.start();
        for (size_t i = 0; i < 3000; ++i) {
            first.step(maps[i]);
        }
        // Suspending closes the record as interrupted and names the sub files written. The scope
        // then destroys the writer before another continues from end.
        EXPECT_EQ(first.suspend(), std::set<uint64_t>{0});
        end = first.getWriteOffset();
    }
    {
        // The new writer works in its own root and takes the existing bytes from the committed
        // one.
        CompositionWrite second(writeRoot, Stream, Session, end, _root);
        // The first record was finished, and only an interrupted record can be resumed.
        expectError<engine_error::DedupException>([&] { second.resume(COMP_FIRST_RECORD_OFFSET); },
                                                  "Invalid record status to resume[0]");
        second.resume(head);
        // Resuming restores the position after map 2999, so a map at offset 0 goes backwards and
        // is refused.
        expectError<engine_error::DedupException>([&] { second.step(maps[0]); },
                                                  "chunk map out of order, ckMap offset[0], stepOff[" +
                                                      std::to_string(maps[2999].getEndOffset()) + "]");
    }
    // A rejected map leaves the writer unusable; resume again on a fresh one.
    std::filesystem::remove_all(writeRoot.str());
    makeRoot(_dir.path(), "Write");
    CompositionWrite second(writeRoot, Stream, Session, end, _root);
    second.resume(head);
    // Continues with exactly the next map; the finished record must then hold all 5000 in order.
    for (size_t i = 3000; i < maps.size(); ++i) {
        second.step(maps[i]);
    }
    second.finish(Json::Value(7));
    EXPECT_EQ(second.getModifiedID(), std::set<uint64_t>{0});

    // This reader also gets the committed root, while the next one sees the write root alone, so
    // everything it needs must have been copied there.
    CompositionRead inWriteRoot(writeRoot, Stream, Session, _root);
    EXPECT_EQ(inWriteRoot.prepare(head), std::make_pair(uint64_t{5000}, CompositionStatus::Complete));
    EXPECT_EQ(readAll(inWriteRoot), maps);
    CompositionRead checked(writeRoot, Stream, Session, false, true, localIo());
    checked.prepare(head);
    // The CRC check passes over all 5000 maps, so resuming carried on the CRC of the first 3000.
    EXPECT_EQ(readAll(checked), maps);
    EXPECT_EQ(checked.getExtentAttr(head), Json::Value(7));
    // The committed composition still ends with the interrupted record.
    CompositionRead committed(_root, Stream, Session, false, true, localIo());
    EXPECT_EQ(committed.prepare(head), std::make_pair(uint64_t{3000}, CompositionStatus::Interrupted));
    // An attribute is written by finish(), so an interrupted record has none to return.
    expectError<orvik::exception::InvalidArgument>([&] { committed.getExtentAttr(head); },
                                                   "Try to get extent attribute of a incomplete file[" +
                                                       std::to_string(head) + "]");
}

TEST_F(CompositionRecords, BlockLoaderRefusesJumpsAndOutOfOrderBlocks)
{
    CompositionWrite writer(_root, Stream, Session);
    // 2048 * 6 + 1 maps fill blocks 0 to 5 and put a single map in block 6.
    const uint64_t head = writeRecord(writer, sparseMaps(2048 * 6 + 1));
    CompositionFile file(_root, Stream, Session, 0, 0, orvik::Path());
    BufferControl<ChunkMapRecord> sequentialBlocks(file, false, false);
    expectError<engine_error::DedupException>([&] { sequentialBlocks.read(0); }, "read composition before prepare()");
    sequentialBlocks.prepare(head, 2048 * 6 + 1, 0);
    ASSERT_NE(sequentialBlocks.read(0), nullptr);
    ASSERT_NE(sequentialBlocks.read(1), nullptr);
    // Sequential mode only goes forward, so block 0 cannot be read again after block 1.
    expectError<engine_error::DedupException>([&] { sequentialBlocks.read(0); }, "try to jump in sequential read mode");

    BufferControl<ChunkMapRecord> randomBlocks(file, true, false);
    randomBlocks.prepare(head, 2048 * 6 + 1, 0);
    // Even in random mode a block must first be reached in order: nothing has been read yet, so
    // block 0 is expected and 5 is refused. Once 0 to 6 have been read, they can be asked for
    // again.
    expectError<engine_error::DedupException>([&] { randomBlocks.read(5); }, "buffer index out of order[5][0]");
    for (uint64_t block = 0; block <= 6; ++block) {
        ASSERT_NE(randomBlocks.read(block), nullptr);
    }
    EXPECT_EQ(randomBlocks.read(6)->getCount(), 1u);
    // A block past the end gives a null pointer instead of an exception.
    EXPECT_EQ(randomBlocks.read(7), nullptr);
}

TEST_F(CompositionRecords, EraseReleasesTheRecordsBytes)
{
    CompositionWrite writer(_root, Stream, Session);
    writeRecord(writer, sparseMaps(10));
    // The record to erase sits between two small ones, so the test can see whether its neighbours
    // survive.
    const uint64_t head = writeRecord(writer, sparseMaps(200000));
    const uint64_t after = writeRecord(writer, sparseMaps(5));
    const orvik::Path c0 = getCompositionPath(_root, Stream, Session, 0);
    const auto blocks = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(c0.c_str(), &st), 0);
        return st.st_blocks;
    };
    const auto before = blocks();
    const uint64_t size = c0.getFileSize();

    CompositionUnlink(_root, Stream, Session).erase(head);
    // At least half of the 4 MB of maps is released.
    EXPECT_LT(blocks(), before - (200000 * 20 / 512) / 2);
    // The size stays the same, so the offset of the record behind the erased one remains valid.
    EXPECT_EQ(c0.getFileSize(), size);
    auto reader = sequential();
    EXPECT_EQ(reader.prepare(after).first, 5u);
    EXPECT_EQ(readAll(reader), sparseMaps(5));
    EXPECT_EQ(reader.prepare(head).first, 200000u); // the head itself stays
    // The head keeps its count and CRC, but the erased maps no longer match that CRC.
    EXPECT_THROW(reader.readEndCheckCRC(), orvik::exception::DataCorrupt);
}

} // namespace
