/*
 * Exercises updateSampleIndex and updateHotIndex, which read the indexes of a repository and write
 * new ones, with the extent index of the records filled in, to a separate output directory. The
 * fixture writes one stream of chunks and remembers each address under its shortened fingerprint,
 * so chunkOf gives the expected extents without consulting an index. Hot files have to be on disk
 * and listed in the hot table of the sample index before updateHotIndex runs, because that table
 * tells the update which files to process.
 */
#include "repository/index_updater.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "support/hot_records.h"
#include "support/local_io.h"
#include "support/sampled_stream.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;

using namespace dedup_test;
namespace dedup = orvik::exception::DedupEngine;

namespace {

constexpr uint8_t Stream = 2;

struct SampleRow {
    std::string key;
    uint64_t addrID;
    uint16_t extIdx;
};

// Rows come back in index order, which lets a test pair the rows of two indexes by position. Each
// record is copied into a SampleRecord first, because the iterator hands out plain bytes.
std::vector<SampleRow> sampleRows(const orvik::Path& repo)
{
    std::vector<SampleRow> rows;
    for (SampleIndexIterator it(repo, OpenAction::Read, localIo()); !it.isEnd(); it.advance()) {
        SampleRecord rec;
        std::memcpy(rec.data(), it.data(), SampleRecord::REC_LENGTH);
        rows.push_back({std::string(rec.getHash(), SAMPLE_HASH_LENGTH), rec.getAddrID(), rec.getExtIdx()});
    }
    return rows;
}

class IndexUpdaterTest : public ::testing::Test {
protected:
    IndexUpdaterTest()
    {
        for (const StoredChunk& chunk : repo.writeStream(Stream, 0, randomFingerprints(3000, 9), 1000)) {
            // The key is the first SAMPLE_HASH_LENGTH bytes of the fingerprint, the same prefix a
            // sample row holds, so a row's key can be looked up here directly.
            chunkOf[std::string(chunk.fingerprint.data(), SAMPLE_HASH_LENGTH)] = chunk.address;
        }
        fs::create_directories(hotDir.str());
        fs::create_directories(out.str());
    }

    // Writes the sample index again with `table` as its hot table.
    void setHotTable(const std::list<HotInfo>& table) const
    {
        SampleIndex index(repo.data, SampledRepository::MAX_HASH_NUM);
        index.refData().flush(table, repo.write);
        // The new index is built in repo.write and then renamed over the one in repo.data, so
        // later reads of repo.data see the new table.
        fs::rename(getSamplePath(repo.write).str(), getSamplePath(repo.data).str());
    }

    // Hot records of the first `count` samples, popularity 100 + i, extent index 0.
    std::vector<HotRecord> hotOfSamples(uint16_t hotID, size_t count) const
    {
        std::vector<HotRecord> records;
        const auto rows = sampleRows(repo.data);
        for (size_t i = 0; i < count; ++i) {
            SampleRecord rec;
            // Chunk index 0 stands in for the real position, so a nonzero extent index after the
            // update must have come from the updater.
            rec.replace(rows.at(i).key.data(), ChunkAddress(rows[i].addrID, 0), hotID);
            rec.setPopular(static_cast<uint32_t>(100 + i));
            records.emplace_back(rec);
        }
        return records;
    }

    SampledRepository repo;
    std::map<std::string, ChunkAddress> chunkOf;
    const orvik::Path hotDir{repo.dir / "@data/Hot"};
    const orvik::Path out{repo.dir / "out"};
};

} // namespace

TEST_F(IndexUpdaterTest, SampleIndexGetsTheExtentOfEveryChunk)
{
    const std::list<HotInfo> table{{3, 7, HotInfo::ST_CAND_FILE}};
    setHotTable(table);
    updateSampleIndex(orvik::Path(repo.dir.path()), out);

    const auto before = sampleRows(repo.data);
    const auto after = sampleRows(out);
    ASSERT_EQ(after.size(), before.size());
    ASSERT_GT(after.size(), 100U);
    size_t beyondFirstExtent = 0;
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].key, before[i].key);
        EXPECT_EQ(after[i].addrID, before[i].addrID);
        const ChunkAddress& stored = chunkOf.at(after[i].key);
        // An extent spans 32 chunks: chunk 31 gives 31 / 32 = 0, chunk 32 gives 1 and chunk 70
        // gives 2.
        EXPECT_EQ(after[i].extIdx, stored.getChunkIdx() / 32) << "no extent removed: position is the chunk index";
        beyondFirstExtent += after[i].extIdx > 0 ? 1 : 0;
    }
    // Without a sample beyond chunk 31, an updater that left every extent index at 0 would pass
    // the loop above.
    EXPECT_GT(beyondFirstExtent, 0U);
    const orvik::ScopedFd fd(getSamplePath(out), O_RDONLY | O_CLOEXEC);
    const SampleIndexHeader header(fd, OpenAction::Read);
    EXPECT_TRUE(header.isExtentIdxUpdated());
    EXPECT_EQ(header.getVer(), VersionPair(0, 1));
    EXPECT_EQ(getHotInfo(out, localIo()), table);
    // The output directory now holds an index, and a second run into it must throw.
    expectError<orvik::exception::Exception>([&] { updateSampleIndex(orvik::Path(repo.dir.path()), out); }, "");
}

TEST_F(IndexUpdaterTest, HotFilesOfBothFormatsAreRewritten)
{
    const auto index = hotOfSamples(1, 20);
    const auto cand = hotOfSamples(1, 5);
    hot_test::writeOldHotFile(getHotIndexPath(hotDir, 1), index);
    hot_test::writeHotFile(getHotCandPath(hotDir, 1), cand, false);
    // Hot ID 2 is listed without file flags and has no file on disk, so the update must succeed
    // without one.
    setHotTable({{1, 100, HotInfo::ST_INDEX_FILE | HotInfo::ST_CAND_FILE}, {2, 1, 0}});
    updateHotIndex(orvik::Path(repo.dir.path()), out);

    // The flag false selects the index file, which went in with the old format, and true the
    // candidate file in the new one. Both must come out in the new format.
    for (const auto& [flag, written] : {std::pair{false, index}, std::pair{true, cand}}) {
        HotIndexIterator it(out, 1, flag, OpenAction::Control, localIo());
        ASSERT_FALSE(it.isOldFormat());
        ASSERT_EQ(it.size(), written.size());
        for (const HotRecord& expected : written) {
            const std::string key(it->getHash(), SAMPLE_HASH_LENGTH);
            EXPECT_EQ(key, std::string(expected.getHash(), SAMPLE_HASH_LENGTH)) << "order kept";
            EXPECT_EQ(it->getAddrID(), expected.getAddrID());
            EXPECT_EQ(it->getPopular(), expected.getPopular());
            EXPECT_EQ(it->getExtIdx(), chunkOf.at(key).getChunkIdx() / 32);
            it.advance();
        }
    }
    const orvik::ScopedFd fd(getHotIndexPath(out, 1), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(HotIndexHeader(fd, OpenAction::Read).isExtentIdxUpdated());
}

TEST_F(IndexUpdaterTest, HotUpdateFailuresWriteNothing)
{
    auto records = hotOfSamples(1, 3);
    // One flipped bit in the first byte is enough for the hash lookup to fail, while the other two
    // records stay valid.
    records[2].data()[0] ^= 1;
    hot_test::writeHotFile(getHotIndexPath(hotDir, 1), records, true);
    setHotTable({{1, 1, HotInfo::ST_INDEX_FILE}});
    // The mask keeps the low 40 bits of the address ID, the bucket part that the message reports
    // beside the stream.
    expectError<dedup::DedupException>([&] { updateHotIndex(orvik::Path(repo.dir.path()), out); },
                                       "Hot index update error: Hash not found for record in streamID:[2], bucketID:[" +
                                           std::to_string(records[2].getAddrID() & 0xFFFFFFFFFF) + "]");
    EXPECT_TRUE(fs::is_empty(out.str()));

    // The same file listed twice: every record index is met twice.
    fs::remove(getHotIndexPath(hotDir, 1).str());
    const auto listedTwice = hotOfSamples(1, 3);
    hot_test::writeHotFile(getHotIndexPath(hotDir, 1), listedTwice, true);
    setHotTable({{1, 1, HotInfo::ST_INDEX_FILE}, {1, 1, HotInfo::ST_INDEX_FILE}});
    // The message names the smallest bucket among the three records, whatever their order in the
    // file. Starting at UINT64_MAX lets the first record replace the initial value.
    uint64_t firstBucket = UINT64_MAX;
    for (const HotRecord& rec : listedTwice) {
        firstBucket = std::min(firstBucket, rec.getAddrID() & 0xFFFFFFFFFF);
    }
    expectError<dedup::DedupException>([&] { updateHotIndex(orvik::Path(repo.dir.path()), out); },
                                       "Hot index update error: insert record fail in streamID:[2], bucketID:[" +
                                           std::to_string(firstBucket) + "]");
    EXPECT_TRUE(fs::is_empty(out.str()));
}
