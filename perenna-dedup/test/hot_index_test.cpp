#include "repository/hot_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "orvik/crc32.h"
#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "repository/hot_index_file.h"
#include "repository/hot_store.h"
#include "repository/old_hot_index.h"
#include "support/hot_records.h"
#include "support/local_io.h"
#include "zelmdedup-engine/repository/sample_index_file.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;
using palisor::testing::readFile;
using palisor::testing::writeFile;

using namespace hot_test;
namespace fs = std::filesystem;
namespace dedup = orvik::exception::DedupEngine;

namespace {

constexpr uint16_t Hot = 7;

// Rewrites bytes of a stored hot file and its header CRC.
void patchHeader(const std::string& path, size_t offset, const std::string& bytes)
{
    std::string image = readFile(path);
    image.replace(offset, bytes.size(), bytes);
    storeBigEndian(image.data() + 60, orvik::crc32(0, image.data(), 60));
    writeFile(path, image);
}

std::string be16(uint16_t value)
{
    std::string bytes(2, '\0');
    storeBigEndian(bytes.data(), value);
    return bytes;
}

std::set<std::string> keysOf(const HotData& data)
{
    std::set<std::string> keys;
    for (const HotRecord& rec : data.records()) {
        keys.emplace(rec.getHash(), SAMPLE_HASH_LENGTH);
    }
    return keys;
}

class HotFileTest : public ::testing::Test {
protected:
    HotFileTest() { fs::create_directories(write.str()); }

    palisor::testing::TempDir dir;
    const orvik::Path hot{dir.path()};
    const orvik::Path write{dir / "write"};
};

} // namespace

TEST(HotIndexPathTest, NamesAreTheDecimalIdWithSuffix)
{
    EXPECT_EQ(getHotIndexPath(orvik::Path("/r/Hot"), 0).str(), "/r/Hot/0.idx");
    EXPECT_EQ(getHotCandPath(orvik::Path("/r/Hot"), 65535).str(), "/r/Hot/65535.cand");
    expectError<orvik::exception::InvalidArgument>([] { getHotIndexPath(orvik::Path(), 1); }, "empty hot dir path");
}

TEST_F(HotFileTest, CurrentFormatLayoutAndIteration)
{
    const auto records = hotRecords(Hot, 0, 3, 5);
    writeHotFile(getHotIndexPath(hot, Hot), records, true);
    writeHotFile(getHotCandPath(hot, Hot), {}, false);

    const std::string image = readFile(getHotIndexPath(hot, Hot).str());
    EXPECT_EQ(image.substr(0, 4), "HoOt");
    EXPECT_EQ(loadBigEndian<uint16_t>(image.data() + 4), 1);
    EXPECT_EQ(loadBigEndian<uint16_t>(image.data() + 6), 0);
    EXPECT_EQ(loadBigEndian<uint32_t>(image.data() + 8), 3U);
    EXPECT_EQ(loadBigEndian<uint32_t>(image.data() + 12), orvik::crc32(0, image.data() + 64, 72));
    EXPECT_EQ(loadBigEndian<uint32_t>(image.data() + 16), 1U) << "only the extent bit";
    EXPECT_GT(image.size(), 64U + 72U) << "redundancy trailer";

    const std::string empty = readFile(getHotCandPath(hot, Hot).str());
    EXPECT_EQ(loadBigEndian<uint32_t>(empty.data() + 8), 0U);
    EXPECT_EQ(loadBigEndian<uint32_t>(empty.data() + 12), 0U);
    EXPECT_EQ(loadBigEndian<uint32_t>(empty.data() + 16), 0U);

    HotIndexIterator it(hot, Hot, false, OpenAction::Control, localIo());
    EXPECT_FALSE(it.isOldFormat());
    for (const HotRecord& expected : records) {
        ASSERT_FALSE(it.isEnd());
        EXPECT_EQ(std::string((*it).cdata(), 24), std::string(expected.cdata(), 24));
        EXPECT_EQ(it->getExtIdx(), 1U);
        it.advance();
    }
    EXPECT_TRUE(it.isEnd());
    expectError<dedup::DedupException>([&] { it.getOld(); }, "Bug: Getting old HotRecord from new hot iterator");
}

TEST_F(HotFileTest, OldFormatIsReadAndConverted)
{
    const auto records = hotRecords(Hot, 0, 4, 9);
    writeOldHotFile(getHotIndexPath(hot, Hot), records);
    for (const OpenAction act : {OpenAction::Read, OpenAction::Control}) {
        HotIndexIterator it(hot, Hot, false, act, localIo());
        ASSERT_TRUE(it.isOldFormat());
        EXPECT_EQ(it.size(), 4U);
        EXPECT_EQ(std::string(it.getOld()->cdata(), 20), std::string(records[0].cdata(), 20));
        expectError<dedup::DedupException>([&] { *it; }, "Bug: Getting new HotRecord from old hot iterator");
    }
    // The loader converts them with extent index 0 and clears the flag.
    const HotData data(hot, Hot, MaxRec, true, false, {});
    ASSERT_EQ(data.records().size(), 4U);
    EXPECT_FALSE(data.isExtentUpdated());
    EXPECT_EQ(data.getMinPop(), 9U);
    for (const HotRecord& rec : data.records()) {
        EXPECT_EQ(rec.getExtIdx(), 0U);
    }
    expectError<dedup::NotSupportNewerVersion>(
        [&] {
            writeHotFile(getHotIndexPath(write, Hot), records, true);
            HotDataOld(write, Hot, MaxRec, true, false, {});
        },
        "");
}

TEST_F(HotFileTest, VersionPolicy)
{
    writeHotFile(getHotIndexPath(hot, 1), hotRecords(1, 0, 2, 1), true);
    patchHeader(getHotIndexPath(hot, 1).str(), 6, be16(1));
    EXPECT_NO_THROW(HotIndexIterator(hot, 1, false, OpenAction::Read, localIo()));
    EXPECT_THROW(HotIndexIterator(hot, 1, false, OpenAction::Control, localIo()), dedup::NotSupportNewerVersion);
    writeOldHotFile(getHotIndexPath(hot, 2), hotRecords(2, 0, 2, 1));
    patchHeader(getHotIndexPath(hot, 2).str(), 4, be16(2));
    EXPECT_THROW(HotIndexIterator(hot, 2, false, OpenAction::Read, localIo()), dedup::NotSupportNewerVersion);
}

TEST_F(HotFileTest, HotTableOfTheSampleIndex)
{
    const std::list<HotInfo> table{{4, 10, 3}, {2, 1, 0}, {9, 7, HotInfo::ST_CAND_FILE}};
    SampleDataWrite(getSamplePath(hot)).flush(16, 0, table, true);
    EXPECT_EQ(getHotInfo(hot, localIo()), table);
    const std::list<std::pair<uint16_t, bool>> files{{4, false}, {4, true}, {9, true}};
    EXPECT_EQ(listHotIndex(hot, localIo()), files);

    const std::string path = getSamplePath(hot).str();
    std::string image = readFile(path);
    image[64 + 3] ^= 1;
    writeFile(path, image);
    expectError<orvik::exception::DataCorrupt>([&] { getHotInfo(hot, localIo()); }, "invalid repo info[" + path + "]");
    // A count reaching into the records is refused before anything is read.
    std::string tooMany(4, '\0');
    storeBigEndian<uint32_t>(tooMany.data(), SampleIndexHeader::HOT_INFO_MAX_NUM + 1);
    patchHeader(path, SampleIndexHeader::OFF_HOT_INFO_NUM, tooMany);
    expectError<orvik::exception::DataCorrupt>([&] { getHotInfo(hot, localIo()); },
                                               "incomplete hot info[" + path + "]");
}

TEST_F(HotFileTest, DamagedFilesAreRefused)
{
    const std::string idx = getHotIndexPath(hot, Hot).str();
    const std::string cand = getHotCandPath(hot, Hot).str();
    const auto load = [&](bool index) { HotData(hot, Hot, MaxRec, index, !index, {}); };

    writeHotFile(orvik::Path(idx), hotRecords(Hot, 0, 5, 1), true);
    fs::resize_file(idx, 64 + 24 * 5 - 1);
    expectError<orvik::exception::DataCorrupt>([&] { load(true); }, "invalid hot index size[183], recNum[5]");

    fs::remove(idx);
    writeHotFile(orvik::Path(idx), hotRecords(Hot, 0, 5, 1), true);
    std::string huge(4, '\0');
    storeBigEndian<uint32_t>(huge.data(), 0xFFFFFFF0);
    patchHeader(idx, 8, huge);
    expectError<dedup::DedupException>([&] { load(true); }, "record number out of range[4294967280][1179648]");
    storeBigEndian<uint32_t>(huge.data(), 1000);
    patchHeader(idx, 8, huge);
    EXPECT_THROW(load(true), orvik::exception::DataCorrupt) << "count beyond the file";

    writeHotFile(orvik::Path(cand), hotRecords(Hot, 0, 5, 1), true);
    std::string image = readFile(cand);
    image[64 + 30] ^= 1;
    writeFile(cand, image);
    expectError<orvik::exception::DataCorrupt>([&] { load(false); }, "invalid record crc[" + cand + "]");
    patchHeader(cand, 8, huge);
    EXPECT_THROW(load(false), orvik::exception::DataCorrupt) << "count beyond the file";
}

TEST(HotStoreTest, SelectionKeepsTheMostPopular)
{
    std::vector<HotRecord> store = hotRecords(Hot, 0, 10, 0);
    std::swap(store[0], store[9]);
    popular_select(10, store);
    EXPECT_EQ(store.size(), 10U);
    popular_select(4, store);
    ASSERT_EQ(store.size(), 4U);
    for (const HotRecord& rec : store) {
        EXPECT_GE(rec.getPopular(), 6U);
    }
    EXPECT_EQ(get_min_popular(store), 6U);
    EXPECT_EQ(get_min_popular({}), 1U);
}

TEST(HotDataTest, MaxRecNumBounds)
{
    for (const uint32_t bad : {HotData::MIN_MAX_REC_NUM - 1, HotData::MAX_MAX_REC_NUM + 1}) {
        expectError<orvik::exception::InvalidArgument>([&] { HotData(orvik::Path(), 1, bad, false, false, {}); },
                                                       "invalid maxRecNum[" + std::to_string(bad) + "]");
    }
    for (const uint32_t good : {HotData::MIN_MAX_REC_NUM, HotData::MAX_MAX_REC_NUM}) {
        const HotData data(orvik::Path(), 1, good, false, false, {});
        EXPECT_EQ(data.records().capacity(), size_t{good} + HotData::HEADROOM);
        EXPECT_EQ(data.getMinPop(), 1U);
    }
}

TEST_F(HotFileTest, AddFlushAndReloadAcrossBothVersions)
{
    // An old-format index of popularities 5..14 and a current candidate file.
    writeOldHotFile(getHotIndexPath(hot, Hot), hotRecords(Hot, 0, 10, 5));
    writeHotFile(getHotCandPath(hot, Hot), hotRecords(Hot, 100, 3, 20), true);
    HotIndex index(hot, Hot, MaxRec, true, true, hotRecords(Hot, 200, 2, 30));
    EXPECT_EQ(index.data().getMinPop(), 5U);
    EXPECT_TRUE(index.data().isModified());
    EXPECT_FALSE(index.data().isExtentUpdated()) << "old records carry no extent index";

    index.add(sampleOf(Hot, 300, 4));
    index.add(sampleOf(Hot, 0, 1000));
    index.add(sampleOf(Hot, 301, 5));
    EXPECT_EQ(index.data().records().size(), 16U) << "too unpopular and already indexed samples are dropped";
    expectError<orvik::exception::InvalidArgument>([&] { index.add(sampleOf(Hot + 1, 302, 50)); },
                                                   "wrong hot ID[8][7]");

    const HotIndexRead read = index.getHotIndexRead();
    ASSERT_NE(read.find(keyOf(301).data()), nullptr);
    EXPECT_EQ(read.find(keyOf(301).data())->getAddrID(), ChunkAddress::makeAddrID(3, 301));
    EXPECT_EQ(read.find(keyOf(300).data()), nullptr);
    EXPECT_EQ(read.find(keyOf(0).data())->getPopular(), 5U) << "the indexed record keeps its popularity";

    EXPECT_EQ(index.flush(write), 5U);
    EXPECT_FALSE(index.data().isModified());
    const HotIndex reloaded(write, Hot, MaxRec, true, false, {});
    EXPECT_EQ(keysOf(reloaded.data()), keysOf(index.data()));
    EXPECT_FALSE(reloaded.data().isModified());
    EXPECT_FALSE(reloaded.data().isExtentUpdated()) << "the flag follows the old records into the new file";
    EXPECT_EQ(reloaded.data().records().at(0).getExtIdx(), 0U);
    EXPECT_EQ(reloaded.data().records().back().getExtIdx(), 1U);
}

TEST_F(HotFileTest, DuplicateKeysAreWrittenOnce)
{
    writeHotFile(getHotIndexPath(hot, Hot), hotRecords(Hot, 0, 4, 1), true);
    HotIndex index(hot, Hot, MaxRec, true, false, hotRecords(Hot, 2, 1, 50));
    EXPECT_EQ(index.data().records().size(), 5U);
    index.flush(write);
    HotIndexIterator it(write, Hot, false, OpenAction::Read, localIo());
    EXPECT_EQ(it.size(), 4U);
    EXPECT_EQ(std::string(it->cdata(), 24), std::string(hotRecords(Hot, 0, 1, 1)[0].cdata(), 24));
}

TEST(HotIndexTest, FullStoreIsCompactedAndReadHandlesKeepTheirData)
{
    HotIndex index(orvik::Path(), Hot, MaxRec, false, false, hotRecords(Hot, 0, MaxRec + HotData::HEADROOM - 1, 2));
    ASSERT_EQ(index.data().records().size(), size_t{MaxRec});
    const uint32_t minPop = index.data().getMinPop();
    for (uint32_t n = 0; index.data().records().size() < index.data().records().capacity(); ++n) {
        index.add(sampleOf(Hot, 2000000 + n, minPop + 1000000));
    }
    const HotIndexRead before = index.getHotIndexRead();
    index.add(sampleOf(Hot, 3000000, minPop + 1000000));
    EXPECT_EQ(index.data().records().size(), size_t{MaxRec} + 1) << "compacted, then added";
    EXPECT_NE(index.getHotIndexRead().find(keyOf(3000000).data()), nullptr);
    EXPECT_EQ(before.data().records().size(), before.data().records().capacity()) << "the old data lives on";
    EXPECT_EQ(before.find(keyOf(3000000).data()), nullptr);
}

TEST_F(HotFileTest, OldFormatIndexAddFlushAndReload)
{
    std::vector<HotRecordOld> candidates;
    for (uint32_t n = 0; n < 3; ++n) {
        candidates.emplace_back(sampleOf(Hot, n, 4 + n));
    }
    HotIndexOld index(hot, Hot, MaxRec, false, false, candidates);
    index.add(sampleOf(Hot, 10, 3));
    index.add(sampleOf(Hot, 11, 8));
    EXPECT_EQ(index.data().records().size(), 4U);
    EXPECT_EQ(index.flush(write), 4U);

    HotIndexIterator it(write, Hot, false, OpenAction::Read, localIo());
    EXPECT_TRUE(it.isOldFormat());
    EXPECT_EQ(it.size(), 4U);
    const HotIndexOld reloaded(write, Hot, MaxRec, true, false, {});
    ASSERT_EQ(reloaded.data().records().size(), 4U);
    EXPECT_EQ(std::string(reloaded.data().records().back().cdata(), 20),
              std::string(HotRecordOld(sampleOf(Hot, 11, 8)).cdata(), 20));
}
