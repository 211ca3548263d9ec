#include "zelmdedup-engine/repository/sample_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "orvik/authinfo.h"
#include "orvik/crc32.h"
#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "support/sample_keys.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;
using palisor::testing::readFile;
using palisor::testing::writeFile;

using dedup_test::keyOf;
using namespace DedupEngine;
namespace fs = std::filesystem;
namespace dedup = orvik::exception::DedupEngine;

namespace {

uint8_t byteAt(const std::string& image, size_t offset)
{
    return static_cast<uint8_t>(image.at(offset));
}

uint32_t wordAt(const std::string& image, size_t offset)
{
    return loadBigEndian<uint32_t>(image.data() + offset);
}

// Rewrites header bytes of a stored file and its header CRC.
void patchHeader(const std::string& path, size_t offset, const std::string& bytes)
{
    std::string image = readFile(path);
    image.replace(offset, bytes.size(), bytes);
    const uint32_t crc = orvik::crc32(0, image.data(), 60);
    storeBigEndian(image.data() + 60, crc);
    writeFile(path, image);
}

std::string be32(uint32_t value)
{
    std::string bytes(4, '\0');
    storeBigEndian(bytes.data(), value);
    return bytes;
}

std::vector<uint32_t> storedOrder(const orvik::Path& dir, const std::vector<std::string>& keys)
{
    std::vector<uint32_t> order;
    const auto io = IoHelper::factory(orvik::AuthInfo::createLocalAuthInfoWithDefaultAccount(), orvik::Path(),
                                      IoHelper::Mode::Default);
    for (SampleIndexIterator it(dir, OpenAction::Read, io); !it.isEnd(); it.advance()) {
        const std::string key(it.data(), SAMPLE_HASH_LENGTH);
        order.push_back(static_cast<uint32_t>(std::find(keys.begin(), keys.end(), key) - keys.begin()));
    }
    return order;
}

class SampleIndexTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(data.str());
        fs::create_directories(write.str());
        SampleIndex::create(data);
    }

    // Moves the written index into the data directory, as a commit does.
    void commit() const { fs::rename(getSamplePath(write).str(), getSamplePath(data).str()); }

    palisor::testing::TempDir dir;
    const orvik::Path data{dir / "@data"};
    const orvik::Path write{dir / "@data_write"};
};

} // namespace

TEST_F(SampleIndexTest, CreatedFileLayout)
{
    const std::string image = readFile(getSamplePath(data).str());
    ASSERT_EQ(image.size(), 80U) << "header and the trailer over no record bytes";
    EXPECT_EQ(image.substr(0, 4), "sMPl");
    EXPECT_EQ(loadBigEndian<uint16_t>(image.data() + 4), 0);
    EXPECT_EQ(loadBigEndian<uint16_t>(image.data() + 6), 1);
    EXPECT_EQ(wordAt(image, 8), 0U);
    EXPECT_EQ(wordAt(image, 12), 0U);
    EXPECT_EQ(wordAt(image, 16), 16U);
    EXPECT_EQ(wordAt(image, 20), 0U);
    EXPECT_EQ(wordAt(image, 24), 0U);
    EXPECT_EQ(wordAt(image, 28), 0U);
    EXPECT_EQ(byteAt(image, 32), 1);
    EXPECT_EQ(wordAt(image, 60), orvik::crc32(0, image.data(), 60));

    const SampleData loaded(data, 9);
    EXPECT_EQ(loaded.size(), 0U);
    EXPECT_EQ(loaded.getSampleRate(), 16U);
    EXPECT_TRUE(loaded.isExtentUpdated());
    expectError<orvik::exception::Exception>([&] { SampleIndex::create(data); }, "");
}

TEST_F(SampleIndexTest, HotTableSizesAndTheSharedStatusByte)
{
    const auto table = [](size_t n, uint16_t status) {
        std::list<HotInfo> infos;
        for (size_t i = 0; i < n; ++i) {
            infos.push_back({static_cast<uint16_t>(i), static_cast<uint32_t>(i * 7), status});
        }
        return infos;
    };
    {
        SampleDataWrite full(getSamplePath(write));
        EXPECT_EQ(full.flush(16, 0, table(504, 3), true), 0U);
        const std::string image = readFile(getSamplePath(write).str());
        EXPECT_EQ(wordAt(image, 24), 504U);
        EXPECT_EQ(loadBigEndian<uint16_t>(image.data() + 4094), 3) << "the last entry ends at byte 4095";
        fs::remove(getSamplePath(write).str());
    }
    {
        SampleDataWrite tooMany(getSamplePath(write));
        expectError<orvik::exception::InvalidArgument>([&] { tooMany.flush(16, 0, table(505, 1), true); },
                                                       "Too many hot info[505]");
    }
    // Tables whose CRC ends in 0xFF, 0x00 and 0x01 keep both the CRC and the flag.
    std::set<uint8_t> lowBytes;
    for (uint32_t n = 1; lowBytes.size() < 3 && n < 3000; ++n) {
        std::list<HotInfo> infos = {{static_cast<uint16_t>(n), n, 1}};
        char entry[8];
        infos.front().encode(entry);
        const uint32_t crc = orvik::crc32(0, entry, sizeof(entry));
        const uint8_t low = static_cast<uint8_t>(crc);
        if ((low != 0xFF && low != 0x00 && low != 0x01) || lowBytes.contains(low)) {
            continue;
        }
        lowBytes.insert(low);
        for (const bool flag : {true, false}) {
            SampleDataWrite writer(getSamplePath(write));
            writer.flush(32, 0, infos, flag);
            const std::string image = readFile(getSamplePath(write).str());
            EXPECT_EQ(wordAt(image, 28), crc);
            EXPECT_EQ(byteAt(image, 32) & 1, flag ? 1 : 0);
            fs::remove(getSamplePath(write).str());
        }
    }
    EXPECT_EQ(lowBytes.size(), 3U);
}

// Capacity 8: twenty keys take slots 0-7, then 1, 3, 5, 7, then 2, 6, then 3, 7, then 4, 5, 6,
// and the twentieth addition finds no round left; the rate doubles at the 9th, 13th and 17th.
TEST_F(SampleIndexTest, ReplacementCursorOfASmallIndex)
{
    SampleIndex index(data, 9);
    EXPECT_EQ(index.refData().capacity(), 8U);
    EXPECT_EQ(index.refData().getMaxHashNum(), 2097152U);
    const std::vector<uint32_t> slots = {0, 1, 2, 3, 4, 5, 6, 7, 1, 3, 5, 7, 2, 6, 3, 7, 4, 5, 6};
    const std::map<size_t, uint32_t> rateAfter = {{8, 16}, {9, 32}, {12, 32}, {13, 64}, {16, 64}, {17, 128}};
    for (uint32_t n = 0; n < slots.size(); ++n) {
        const auto [evicted, record] = index.add(keyOf(n).data(), ChunkAddress(1, n, 40));
        EXPECT_EQ(evicted, n >= 8) << n;
        if (evicted) {
            uint32_t lastHolder = 0;
            for (uint32_t k = 0; k < n; ++k) {
                lastHolder = slots[k] == slots[n] ? k : lastHolder;
            }
            EXPECT_EQ(std::string(record.getHash(), SAMPLE_HASH_LENGTH), keyOf(lastHolder)) << n;
        }
        EXPECT_EQ(std::string(index.refData().records().at(slots[n]).getHash(), SAMPLE_HASH_LENGTH), keyOf(n));
        if (const auto rate = rateAfter.find(n + 1); rate != rateAfter.end()) {
            EXPECT_EQ(index.refData().getSampleRate(), rate->second) << "after " << n + 1;
        }
    }
    expectError<dedup::DedupException>([&] { index.add(keyOf(19).data(), ChunkAddress(1, 19, 0)); },
                                       "too many round[8]");
    // Every surviving key is found; evicted ones are gone.
    const SampleIndexRead read = index.getRead();
    EXPECT_TRUE(read.findAddrID(keyOf(18).data()).first);
    EXPECT_TRUE(read.findAddrID(keyOf(0).data()).first) << "slot 0 is never overwritten";
    EXPECT_FALSE(read.findAddrID(keyOf(1).data()).first);
    index.refData().flush({}, write); // leaves no warning behind
}

// The highest power of two cannot double: the index refuses more samples rather than sample at rate 0.
TEST_F(SampleIndexTest, TheHighestRateDoesNotDoubleIntoZero)
{
    constexpr uint32_t highest = uint32_t{1} << 31;
    fs::remove(getSamplePath(data).str());
    SampleDataWrite(getSamplePath(data)).flush(highest, 0, {}, true);
    SampleIndex index(data, 9);
    for (uint32_t n = 0; n < index.refData().capacity(); ++n) {
        index.add(keyOf(n).data(), ChunkAddress(1, n, 0));
    }
    expectError<dedup::DedupException>([&] { index.add(keyOf(100).data(), ChunkAddress(1, 100, 0)); }, "too many data");
    EXPECT_EQ(index.refData().getSampleRate(), highest);
    index.refData().flush({}, write);
}

TEST_F(SampleIndexTest, KnownKeyChangesNothing)
{
    SampleIndex index(data, 9);
    index.add(keyOf(1).data(), ChunkAddress(1, 5, 64));
    const auto before = index.refData().cursor();
    const auto [evicted, record] = index.add(keyOf(1).data(), ChunkAddress(1, 6, 0));
    EXPECT_FALSE(evicted);
    EXPECT_EQ(std::string(record.cdata(), SampleRecord::REC_LENGTH), std::string(SampleRecord::REC_LENGTH, '\0'));
    EXPECT_EQ(index.refData().cursor()._pos, before._pos);
    EXPECT_EQ(index.getRead().findAddrID(keyOf(1).data()), std::make_pair(true, ChunkAddress::makeAddrID(1, 5)));
    EXPECT_EQ(index.refData().records()[0].getExtIdx(), 2) << "chunk 64 lies in extent 2";
    index.refData().flush({}, write);
}

// After ten additions (round 1, unit 2, position 5) the flush writes slots 0, 2, 4, 6, 1, 3, 5, 7
// with record offset 6, and the reloaded index overwrites stored positions 6 and 7 next.
TEST_F(SampleIndexTest, FlushOrderAndReloadContinueTheCursor)
{
    std::vector<std::string> keys;
    {
        SampleIndex index(data, 9);
        for (uint32_t n = 0; n < 10; ++n) {
            keys.push_back(keyOf(n));
            index.add(keys.back().data(), ChunkAddress(1, n, 0));
        }
        index.refData().flush({}, write);
        EXPECT_FALSE(index.refData().isModified());
    }
    const std::string image = readFile(getSamplePath(write).str());
    EXPECT_EQ(wordAt(image, 20), 6U);
    EXPECT_EQ(wordAt(image, 16), 32U);
    // Slot s holds the key of its last addition: 1 -> 8, 3 -> 9.
    EXPECT_EQ(storedOrder(write, keys), (std::vector<uint32_t>{0, 2, 4, 6, 8, 9, 5, 7}));
    commit();

    SampleIndex reloaded(data, 9);
    EXPECT_EQ(reloaded.refData().getSampleRate(), 32U);
    keys.push_back(keyOf(10));
    keys.push_back(keyOf(11));
    reloaded.add(keys[10].data(), ChunkAddress(1, 10, 0));
    reloaded.add(keys[11].data(), ChunkAddress(1, 11, 0));
    std::vector<uint32_t> inMemory;
    for (const SampleRecord& record : reloaded.refData().records()) {
        const std::string key(record.getHash(), SAMPLE_HASH_LENGTH);
        inMemory.push_back(static_cast<uint32_t>(std::find(keys.begin(), keys.end(), key) - keys.begin()));
    }
    EXPECT_EQ(inMemory, (std::vector<uint32_t>{0, 2, 4, 6, 8, 9, 10, 11}));
    reloaded.refData().flush({}, write);
}

TEST_F(SampleIndexTest, MoreRecordsThanTheLimitAndFullOffset)
{
    {
        SampleIndex index(data, 20);
        for (uint32_t n = 0; n < 19; ++n) {
            index.add(keyOf(n).data(), ChunkAddress(1, n, 0));
        }
        index.refData().flush({}, write);
        commit();
    }
    // A writer with a larger capacity stopped right at the end of its first round.
    patchHeader(getSamplePath(data).str(), 20, be32(19));
    SampleIndex loaded(data, 9);
    EXPECT_EQ(loaded.refData().capacity(), 19U);
    EXPECT_EQ(loaded.refData().cursor()._round, 1U) << "record offset equal to the count starts round 1";
    EXPECT_EQ(loaded.refData().cursor()._pos, 1U);
    EXPECT_EQ(loaded.refData().cursor()._unit, 2U);
    for (uint32_t n = 0; n < 19; ++n) {
        EXPECT_TRUE(loaded.getRead().findAddrID(keyOf(n).data()).first);
    }
}

TEST_F(SampleIndexTest, CandidatesFollowTheIndexRate)
{
    EXPECT_TRUE(SampleIndexWrite::IsSampleCandidate(16, 32));
    EXPECT_FALSE(SampleIndexWrite::IsSampleCandidate(16, 33));
    EXPECT_TRUE(SampleIndexWrite::IsSampleCandidate(1, 12345));

    const auto candidates = [](uint32_t first) {
        SampleCandidateList list;
        for (uint32_t n = first; n < first + 4; ++n) {
            SampleKey key;
            std::memcpy(key._stKey, keyOf(n).data(), SAMPLE_HASH_LENGTH);
            list.emplace_back(key, ChunkAddress(1, n, 0));
        }
        return list;
    };
    SampleIndex index(data, 9);
    SampleIndexWrite writer(index);
    auto list = candidates(0);
    EXPECT_TRUE(writer.addSample(16, list).empty());
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(index.refData().size(), 4U);
    // Fill up and step into round 1, which doubles the rate to 32.
    for (uint32_t n = 100; n < 105; ++n) {
        index.add(keyOf(n).data(), ChunkAddress(1, n, 0));
    }
    ASSERT_EQ(index.refData().getSampleRate(), 32U);
    list = candidates(200);
    const auto evicted = writer.addSample(16, list);
    EXPECT_EQ(evicted.size(), 2U);
    EXPECT_FALSE(index.getRead().findAddrID(keyOf(200).data()).first);
    EXPECT_TRUE(index.getRead().findAddrID(keyOf(201).data()).first);
    EXPECT_FALSE(index.getRead().findAddrID(keyOf(202).data()).first);
    EXPECT_TRUE(index.getRead().findAddrID(keyOf(203).data()).first);
    index.refData().flush({}, write);
}

// A version 0.0 file has no valid extent indexes whatever byte 32 holds, and the next flush says so.
TEST_F(SampleIndexTest, OldVersionLoadsWithoutExtentFlag)
{
    {
        SampleIndex index(data, 9);
        index.add(keyOf(1).data(), ChunkAddress(1, 1, 0));
        index.refData().flush({}, write);
        commit();
    }
    const std::string path = getSamplePath(data).str();
    patchHeader(path, 6, std::string("\0\0", 2));
    ASSERT_EQ(byteAt(readFile(path), 32), 1);
    SampleIndex old(data, 9);
    EXPECT_FALSE(old.refData().isExtentUpdated());
    old.refData().flush({}, write);
    const std::string rewritten = readFile(getSamplePath(write).str());
    EXPECT_EQ(loadBigEndian<uint16_t>(rewritten.data() + 6), 1);
    EXPECT_EQ(byteAt(rewritten, 32) & 1, 0);
}

// Damaged or unsupported files are refused by the loader; loadOrEmpty then starts afresh.
TEST_F(SampleIndexTest, DamagedFilesAreRefusedAndIgnored)
{
    {
        SampleIndex index(data, 9);
        for (uint32_t n = 0; n < 5; ++n) {
            index.add(keyOf(n).data(), ChunkAddress(1, n, 0));
        }
        index.refData().flush({}, write);
        commit();
    }
    const std::string path = getSamplePath(data).str();
    const std::string good = readFile(path);
    struct Case {
        const char* name;
        size_t offset;
        std::string bytes;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"count beyond the file", 8, be32(0x00FFFFFF), "does not fit file size"},
        {"huge count", 8, be32(0x80000000), "does not fit file size"},
        {"offset beyond the count", 20, be32(6), "record offset[6] beyond record number[5]"},
        {"record CRC", 12, be32(1), "Wrong sample index record crc"},
        {"rate not a power of two", 16, be32(3), "sample rate[3] is not a power of two"},
        {"rate zero", 16, be32(0), "sample rate[0] is not a power of two"},
        {"newer minor", 6, std::string("\0\2", 2), ""},
        {"newer major", 4, std::string("\0\1", 2), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, good);
        patchHeader(path, c.offset, c.bytes);
        expectError<orvik::exception::Exception>([&] { SampleIndex index(data, 9); }, "");
        if (!c.message.empty()) {
            EXPECT_NE(palisor::testing::messageOf([&] { SampleIndex index(data, 9); }).find(c.message),
                      std::string::npos);
        }
        const auto fallback = SampleIndex::loadOrEmpty(data, 9);
        EXPECT_EQ(fallback->refData().size(), 0U);
        EXPECT_EQ(fallback->refData().getSampleRate(), 16U);
        EXPECT_FALSE(fallback->getRead().findAddrID(keyOf(0).data()).first);
    }
    writeFile(path, good.substr(0, 4096 + 5 * SampleRecord::REC_LENGTH - 1));
    expectError<orvik::exception::DataCorrupt>([&] { SampleIndex index(data, 9); }, "");
}
