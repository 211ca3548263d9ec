/*
 * Checks AlignedFile, which stores runs of fixed-size records on 4096-byte blocks of a data area
 * and describes them in a separately mapped slot table. Each fixture test gets a temporary
 * directory with a zero-filled table; open() maps that table and joins it to a FileIO, whose calls
 * land in a log the test can read. A run starts where the nearest occupied slot before it ends, so
 * the expected offsets follow from the order and size of earlier appends. The table file outlives
 * the AlignedFile objects mapped on it, while reading and appending need an attached IO.
 */
#include "zelmdedup-engine/repository/aligned_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvik/crc32.h"
#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/random_bytes.h"
#include "palisor/testing/temp_dir.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;
using namespace DedupEngine;
namespace dedup = orvik::exception::DedupEngine;

namespace {

// One 4096-byte block holds 128 of these records, so record 300 lies in block 300 / 128 = 2.
constexpr size_t FP_LENG = 32;

struct IoLog {
    std::vector<std::pair<uint32_t, size_t>> reads; // (offset, length)
    std::vector<std::pair<uint32_t, size_t>> writes;
};

// A data area in one plain file, recording every call.
class FileIO : public AlignedIO {
public:
    FileIO(const std::string& path, int flags, std::shared_ptr<IoLog> log)
        : AlignedIO(GroupID(3, 2048), (flags & O_ACCMODE) == O_RDONLY), _log(std::move(log))
    {
        _pFd = std::make_unique<orvik::ScopedFd>(orvik::Path(path), flags, 0600);
    }

    void pread(char* buf, size_t len, uint32_t offset, bool) override
    {
        // Logged before the call is carried out, so the log also shows calls that fail.
        _log->reads.emplace_back(offset, len);
        _pFd->securePread(buf, len, offset);
    }
    void pwrite(const char* buf, size_t len, uint32_t offset, bool) override
    {
        _log->writes.emplace_back(offset, len);
        _pFd->pwrite(buf, len, offset);
    }

private:
    std::shared_ptr<IoLog> _log;
};

// The same count and seed give the same bytes, so a test may generate a run again instead of
// keeping it.
std::string randomRecords(uint32_t recNum, uint32_t seed)
{
    return palisor::testing::randomBytes(recNum * FP_LENG, seed);
}

std::string asString(const AlignedFile::Records& records, size_t recLeng = FP_LENG)
{
    return {records.first.get(), records.second * recLeng};
}

class AlignedFileTest : public ::testing::Test {
protected:
    // ftruncate extends the new file with zeros, and a zero entry reads as an empty slot, so each
    // test begins with an empty table.
    AlignedFileTest()
    {
        const orvik::ScopedFd table(orvik::Path(tablePath), O_RDWR | O_CREAT | O_EXCL, 0600);
        EXPECT_EQ(::ftruncate(table.get(), AlignedFile::HEADER_LENG), 0);
    }

    // MAP_SHARED lets a test see stored entries through a second mapping while an AlignedFile is
    // open. It also means that slots written by one AlignedFile are still there at the next open()
    // in the same test.
    orvik::ScopedMmap mapTable(int prot = PROT_READ | PROT_WRITE) const
    {
        return {orvik::Path(tablePath),   0,           AlignedFile::HEADER_LENG, prot, MAP_SHARED,
                (prot & PROT_WRITE) != 0, std::nullopt};
    }

    std::unique_ptr<AlignedFile> open(bool blCrc, uint32_t dataOffset, int dataFlags = O_RDWR | O_CREAT)
    {
        orvik::ScopedMmap head = mapTable();
        std::unique_ptr<AlignedIO> io = std::make_unique<FileIO>(dataPath, dataFlags, log);
        return std::make_unique<AlignedFile>(FP_LENG, blCrc, head, io, dataOffset);
    }

    std::string dataBytes(uint64_t offset, size_t leng) const
    {
        std::string bytes(leng, '\0');
        orvik::ScopedFd(orvik::Path(dataPath), O_RDONLY).securePread(bytes.data(), leng, offset);
        return bytes;
    }

    void flipDataByte(uint64_t offset) const
    {
        const orvik::ScopedFd fd(orvik::Path(dataPath), O_RDWR);
        char c;
        fd.securePread(&c, 1, offset);
        c = static_cast<char>(c ^ 0x5A);
        fd.pwrite(&c, 1, offset);
    }

    palisor::testing::TempDir dir;
    const std::string tablePath = dir / "table";
    const std::string dataPath = dir / "data";
    std::shared_ptr<IoLog> log = std::make_shared<IoLog>();
};

} // namespace

TEST_F(AlignedFileTest, AppendPlacesRunsOnZeroPaddedBlocks)
{
    auto file = open(true, 20480);
    const std::string run0 = randomRecords(100, 1); // 3200 bytes: one block
    const std::string run1 = randomRecords(200, 2); // 6400 bytes: two blocks
    const std::string run5 = randomRecords(8, 5);
    EXPECT_EQ(file->findLastOffset(0), 20480u);
    // An append writes the whole blocks of its run first and then one zero-padded tail block. A
    // run under 4096 bytes has no whole block, which is why the log below starts with a write of
    // length 0.
    file->append(0, run0.data(), 100, false);
    file->append(1, run1.data(), 200, false);
    file->append(5, run5.data(), 8, true);

    EXPECT_EQ(file->getOffset(0), 20480u);
    EXPECT_EQ(file->getOffset(1), 24576u);
    EXPECT_EQ(file->getOffset(5), 32768u); // right behind slot 1; slots 2..4 stay empty
    EXPECT_EQ(file->getRecNum(5), 8u);
    EXPECT_EQ(file->findLastOffset(3), 32768u);
    EXPECT_EQ(file->findLastOffset(1023), 36864u);

    // One whole-block write and one padded tail block per run.
    EXPECT_EQ(log->writes, (std::vector<std::pair<uint32_t, size_t>>{
                               {20480, 0}, {20480, 4096}, {24576, 4096}, {28672, 4096}, {32768, 0}, {32768, 4096}}));
    EXPECT_EQ(dataBytes(20480, 4096), run0 + std::string(896, '\0'));

    // The stored slot entries, seen through another mapping of the table.
    const orvik::ScopedMmap view = mapTable(PROT_READ);
    const auto* raw = static_cast<const unsigned char*>(view.cget());
    const uint32_t crc0 = orvik::crc32(0, run0.data(), run0.size());
    // The first four bytes are one big-endian word: the low 15 bits hold the record count, the
    // bits above them the block number. Here 0x00028064 gives 0x64 = 100 records and 0x28000 /
    // 32768 = 5, and 5 * 4096 = 20480. The CRC of the unpadded run follows, also big-endian.
    const unsigned char slot0[8] = {0x00,
                                    0x02,
                                    0x80,
                                    0x64,
                                    static_cast<unsigned char>(crc0 >> 24),
                                    static_cast<unsigned char>(crc0 >> 16),
                                    static_cast<unsigned char>(crc0 >> 8),
                                    static_cast<unsigned char>(crc0)};
    EXPECT_EQ(std::memcmp(raw, slot0, 8), 0);
    // The range is half-open: 2 to 6 reaches slot 5, 2 to 5 does not. An end past the table is
    // accepted, and 1 to 1 is empty although slot 1 is in use.
    EXPECT_TRUE(AlignedFile::isOccupied(view, 2, 6));
    EXPECT_FALSE(AlignedFile::isOccupied(view, 2, 5));
    EXPECT_FALSE(AlignedFile::isOccupied(view, 6, 5000));
    EXPECT_FALSE(AlignedFile::isOccupied(view, 1, 1));

    const BitSet occupied = file->getOccupiedBitset(0, 1024);
    EXPECT_EQ(occupied.count(), 3u);
    EXPECT_TRUE(occupied.test(0) && occupied.test(1) && occupied.test(5));
    EXPECT_FALSE(file->getOccupiedBitset(3, 3).any());

    EXPECT_EQ(asString(file->read(0, true)), run0);
    EXPECT_EQ(asString(file->read(1, false)), run1);
    EXPECT_EQ(asString(file->read(5, false)), run5);
    EXPECT_EQ(file->getGroupID(), GroupID(3, 2048));
    EXPECT_EQ(file->getPath().str(), dataPath);
}

TEST_F(AlignedFileTest, RefusedOperationsLeaveTheTableAlone)
{
    auto file = open(true, 0);
    const std::string run = randomRecords(4, 1);
    file->append(0, run.data(), 4, false);
    const std::string path = "[" + dataPath + "]";

    expectError<dedup::DedupException>([&] { file->append(0, run.data(), 4, false); },
                                       "Try to append at a dirty slot[0], " + path);
    expectError<dedup::DataNotExist>([&] { file->read(7, false); }, "Missing" + path + "[7]");
    expectError<orvik::exception::InvalidArgument>([&] { file->append(1024, run.data(), 1, false); },
                                                   "index out of range[1024]");
    expectError<orvik::exception::InvalidArgument>([&] { file->getRecNum(4000); }, "index out of range[4000]");
    expectError<orvik::exception::InvalidArgument>([&] { file->append(1, nullptr, 1, false); }, "recNum[1]");
    const std::string big = randomRecords(32768, 2);
    // 32767 is the largest count that fits the 15-bit field of a slot entry. That limit is
    // accepted further down, where the run fills 255 blocks and puts 127 records in one more.
    expectError<orvik::exception::InvalidArgument>([&] { file->append(1, big.data(), 32768, false); }, "recNum[32768]");
    expectError<dedup::DedupException>([&] { file->recoverReplace(3, run.data(), 4); },
                                       "failed to replace[3], " + path);
    // Slot 0 keeps its first run, hence the check from 1 on. The empty read log shows that the
    // read of slot 7 was refused before it reached the data file.
    EXPECT_FALSE(file->getOccupiedBitset(1, 1024).any());
    EXPECT_TRUE(log->reads.empty());

    file->append(1, big.data(), 32767, false);
    EXPECT_EQ(file->getRecNum(1), 32767u);
    EXPECT_EQ(asString(file->read(1, false)), big.substr(0, 32767 * FP_LENG));

    // A replacement of nothing on an empty slot keeps it empty.
    file->recoverReplace(3, run.data(), 0);
    EXPECT_FALSE(file->_cmeta(3).occupied());
}

TEST_F(AlignedFileTest, FailedDataWriteLeavesTheSlotEmpty)
{
    {
        const orvik::ScopedFd create(orvik::Path(dataPath), O_WRONLY | O_CREAT, 0600);
    }
    auto file = open(false, 0, O_RDONLY);
    const std::string run = randomRecords(200, 1);
    // 200 records are 6400 bytes, so the first write carries a real block, which a read-only
    // descriptor cannot take. An occupied slot after this would point at data that was never
    // stored.
    EXPECT_ANY_THROW(file->append(0, run.data(), 200, false));
    EXPECT_FALSE(file->_cmeta(0).occupied());
}

TEST_F(AlignedFileTest, WholeRunReadChecksTheSlotCrc)
{
    for (const bool blCrc : {true, false}) {
        SCOPED_TRACE(blCrc);
        log->reads.clear();
        ::unlink(dataPath.c_str());
        auto file = open(blCrc, 4096);
        // Only the data file was unlinked, so in the second pass the table still holds slot 0 from
        // the first. Without the rollback the append would be refused as hitting a dirty slot.
        file->rollback(0);
        const std::string run = randomRecords(300, 9);
        file->append(0, run.data(), 300, false);
        // Without CRCs the slot stores 0, and the byte flipped below comes back unnoticed as part
        // of the data.
        EXPECT_EQ(file->_cmeta(0).getCrc(), blCrc ? orvik::crc32(0, run.data(), run.size()) : 0u);
        flipDataByte(4096 + 5000);
        if (blCrc) {
            expectError<orvik::exception::DataCorrupt>([&] { file->read(0, true); },
                                                       "Wrong chunk hash crc[" + dataPath + "][0]");
        } else {
            std::string changed = run;
            changed[5000] = static_cast<char>(changed[5000] ^ 0x5A);
            EXPECT_EQ(asString(file->read(0, true)), changed);
        }
    }
}

TEST(AlignedFileBlockCrcTest, OneCrcPerBlockTheLastOneShort)
{
    const std::string bytes = randomRecords(8192, 3); // 64 blocks
    struct Case {
        size_t leng;
        size_t crcNum;
    };
    // A partial last block gets its own CRC over just the bytes left: 4097 bytes give one CRC over
    // 4096 bytes and one over a single byte.
    for (const Case& c : std::vector<Case>{{0, 0}, {1, 1}, {3200, 1}, {4096, 1}, {4097, 2}, {8192 * FP_LENG, 64}}) {
        SCOPED_TRACE(c.leng);
        const std::vector<uint32_t> crcs = cal_block_crc(bytes.data(), c.leng);
        ASSERT_EQ(crcs.size(), c.crcNum);
        for (size_t b = 0; b < crcs.size(); ++b) {
            const size_t blockLeng = std::min<size_t>(4096, c.leng - b * 4096);
            EXPECT_EQ(crcs[b], orvik::crc32(0, bytes.data() + b * 4096, blockLeng));
        }
    }
}

TEST_F(AlignedFileTest, SelectiveReadReadsEachNeededBlockOnce)
{
    auto file = open(true, 8192);
    const std::string run = randomRecords(8192, 4);
    // A slot entry holds one CRC over the whole run, which cannot check a part of it. The CRCs per
    // block therefore go to the caller, who has to keep them and pass them to readAdv.
    const std::vector<uint32_t> blockCrcs = file->appendAdv(0, run.data(), 8192, false);
    ASSERT_EQ(blockCrcs.size(), 64u);
    const auto records = [&](uint32_t first, uint32_t count) { return run.substr(first * FP_LENG, count * FP_LENG); };

    struct Case {
        const char* name;
        std::vector<AlignedFile::RecordRange> ranges;
        std::vector<std::pair<uint32_t, size_t>> reads;
    };
    // Ranges are widened to whole blocks, and blocks that touch share one read. Records 100 to 128
    // need blocks 0 and 1, so one read of 8192 bytes. Records 300 to 499 need blocks 2 and 3, at
    // 8192 + 2 * 4096. Record 4000 is in block 31, at 8192 + 126976, and record 8191 in block 63,
    // the last one.
    const std::vector<Case> cases = {
        {"adjacent ranges in one block", {{0, 32}, {32, 32}}, {{8192, 4096}}},
        {"ranges in adjacent blocks merge", {{100, 28}, {128, 1}}, {{8192, 8192}}},
        {"separate block runs",
         {{10, 5}, {300, 200}, {4000, 1}},
         {{8192, 4096}, {8192 + 8192, 8192}, {8192 + 126976, 4096}}},
        {"the last record", {{8191, 1}}, {{8192 + 258048, 4096}}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log->reads.clear();
        const AlignedFile::Records got = file->readAdv(0, c.ranges, blockCrcs, false);
        std::string expected;
        uint32_t count = 0;
        for (const auto& [first, num] : c.ranges) {
            expected += records(first, num);
            count += num;
        }
        EXPECT_EQ(got.second, count);
        EXPECT_EQ(asString(got), expected);
        EXPECT_EQ(log->reads, c.reads);
    }

    // Ranges must be ascending, disjoint and non-empty; the next three calls each break one of
    // these rules.
    expectError<orvik::exception::InvalidArgument>(
        [&] {
            file->readAdv(0, {{32, 32}, {0, 32}}, blockCrcs, false);
        },
        "Invalid read range");
    expectError<orvik::exception::InvalidArgument>(
        [&] {
            file->readAdv(0, {{0, 10}, {5, 10}}, blockCrcs, false);
        },
        "Invalid read range");
    expectError<orvik::exception::InvalidArgument>(
        [&] {
            file->readAdv(0, {{5, 0}}, blockCrcs, false);
        },
        "Invalid read range");
    // Records 8190 to 8389 would end in block 65, while the run has blocks 0 to 63.
    expectError<orvik::exception::InvalidArgument>(
        [&] {
            file->readAdv(0, {{8190, 200}}, blockCrcs, false);
        },
        "Invalid block range");

    // A damaged block fails only the reads that need it.
    flipDataByte(8192 + 2 * 4096 + 7);
    // Record 300 is in block 2, the damaged one, and fails the whole call even though block 0 is
    // intact. Record 400 is in block 3, so the read after this one succeeds.
    expectError<orvik::exception::DataCorrupt>(
        [&] {
            file->readAdv(0, {{0, 1}, {300, 1}}, blockCrcs, false);
        },
        "Record[0], blkIdx[2], path[" + dataPath + "]");
    EXPECT_EQ(asString(file->readAdv(0, {{0, 1}, {400, 1}}, blockCrcs, false)), records(0, 1) + records(400, 1));
    // Ten CRCs cover blocks 0 to 9, but record 2000 is in block 15. A block without a CRC is
    // reported as corrupt instead of being returned unchecked.
    const std::vector<uint32_t> shortList(blockCrcs.begin(), blockCrcs.begin() + 10);
    expectError<orvik::exception::DataCorrupt>(
        [&] {
            file->readAdv(0, {{2000, 1}}, shortList, false);
        },
        "Record[0], blkIdx[15], path[" + dataPath + "]");
}

TEST_F(AlignedFileTest, RecoverReplaceRewritesInPlace)
{
    auto file = open(true, 0);
    const std::string run0 = randomRecords(150, 1);
    const std::string run1 = randomRecords(40, 2);
    file->append(0, run0.data(), 150, false);
    file->append(1, run1.data(), 40, false);
    const AlignedFile::Meta before = file->_cmeta(0);

    const std::string fixed = randomRecords(150, 3);
    const std::vector<uint32_t> crcs = file->recoverReplaceAdv(0, fixed.data(), 150);
    EXPECT_EQ(crcs, cal_block_crc(fixed.data(), fixed.size()));
    const AlignedFile::Meta& after = file->_cmeta(0);
    // This word packs block number and record count. Both must stay, since slot 1 starts right
    // behind this run's two blocks and would be damaged by a longer run.
    EXPECT_EQ(std::memcmp(&after, &before, 4), 0); // position word unchanged
    EXPECT_EQ(after.getCrc(), orvik::crc32(0, fixed.data(), fixed.size()));
    EXPECT_EQ(asString(file->read(0, false)), fixed);
    EXPECT_EQ(asString(file->read(1, false)), run1);
}

TEST_F(AlignedFileTest, RollbackEmptiesSlotsFromTheIndexOn)
{
    auto file = open(true, 4096);
    const uint32_t counts[3] = {10, 200, 10};
    std::vector<std::string> runs;
    for (uint32_t i = 0; i < 3; ++i) {
        runs.push_back(randomRecords(counts[i], i));
        file->append(i, runs[i].data(), counts[i], false);
    }
    const uint32_t slot1Offset = file->getOffset(1);
    file->rollback(1);
    EXPECT_EQ(file->getOccupiedBitset(0, 1024).count(), 1u);
    // Before the rollback this would have been 16384, the end of slot 1's two blocks; now the
    // search falls back to slot 0, which ends at 4096 + 4096.
    EXPECT_EQ(file->findLastOffset(2), 8192u);

    // The next append reuses the space of the rolled-back runs.
    const std::string again = randomRecords(3, 4);
    file->append(1, again.data(), 3, false);
    EXPECT_EQ(file->getOffset(1), slot1Offset);
    EXPECT_EQ(asString(file->read(1, false)), again);
    EXPECT_EQ(asString(file->read(0, false)), runs[0]);

    file->rollback(0);
    EXPECT_FALSE(file->getOccupiedBitset(0, 1024).any());
    EXPECT_EQ(file->findLastOffset(1), 4096u);
}

TEST_F(AlignedFileTest, RecoveryReadShiftsByAnotherSlotsStart)
{
    {
        // 130 records need two blocks, so slot 0 covers 20480 up to 28672 and slot 1 starts at
        // 28672.
        auto file = open(true, 20480);
        const std::string run0 = randomRecords(130, 1);
        file->append(0, run0.data(), 130, false);
        const std::string run1 = randomRecords(20, 2);
        file->append(1, run1.data(), 20, false);
    }
    // A data area holding only what starts at slot 0's run.
    const std::string tail = dataBytes(20480, 8192 + 4096);
    ::unlink(dataPath.c_str());
    orvik::ScopedFd(orvik::Path(dataPath), O_WRONLY | O_CREAT, 0600).pwrite(tail.data(), tail.size(), 0);

    auto file = open(true, 20480);
    // The table still holds the old offsets. The third argument names the slot whose start is
    // subtracted from them: slot 1 is read at 28672 - 20480 = 8192 and slot 0 at 0.
    EXPECT_EQ(asString(file->readRecovery(1, false, 0)), randomRecords(20, 2));
    EXPECT_EQ(asString(file->readRecovery(0, false, 0)), randomRecords(130, 1));
    // Slot 0 lies before slot 1, so the shifted position would be negative.
    expectError<orvik::exception::InvalidArgument>([&] { file->readRecovery(0, false, 1); },
                                                   "Invalid offsetAdjustment[28672][20480]");
}

TEST_F(AlignedFileTest, FlushHandsBackTheIoAndTheTableCrc)
{
    const std::string run = randomRecords(2, 1);
    uint32_t tableCrc = 0;
    {
        auto file = open(true, 0);
        file->append(0, run.data(), 2, false);
        auto [crc, io] = file->flush();
        tableCrc = crc;
        ASSERT_NE(io, nullptr);
        EXPECT_EQ(io->getPath().str(), dataPath);
        expectError<dedup::DedupException>([&] { file->read(0, false); }, "Invalid workflow, empty IO");
        expectError<dedup::DedupException>([&] { file->append(1, run.data(), 2, false); },
                                           "Invalid workflow, empty IO");
    }
    // The table reached the file; a table-only view reads and rolls it back.
    orvik::ScopedMmap head = mapTable();
    // This has to come before the rollback below, which changes table bytes that the CRC covers.
    EXPECT_EQ(orvik::crc32(0, head.cget(), AlignedFile::HEADER_LENG), tableCrc);
    // Without an IO the slot entries can still be read and rolled back, while getPath, which needs
    // the IO, is refused.
    AlignedFile tableOnly(FP_LENG, true, head);
    EXPECT_EQ(tableOnly.getRecNum(0), 2u);
    expectError<dedup::DedupException>([&] { tableOnly.getPath(); }, "Invalid workflow, empty IO");
    tableOnly.rollback(0);
    EXPECT_FALSE(tableOnly._cmeta(0).occupied());
}
