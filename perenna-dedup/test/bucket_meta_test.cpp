/*
 * Pins the on-disk form of bucket metadata and the rules for appending, reading and rolling it
 * back. The record tests work on memory buffers, while the AppendTest cases start from a committed
 * group and change real files. Appends go through BucketMetaAppend and are completed by flush; the
 * commit id in the control separates committed buckets from those a rollback removes. An info file
 * has a 64-byte header padded to 4096 bytes, two 8192-byte slot tables at 4096 and 12288, and
 * records from 20480 on.
 */
#include "zelmdedup-engine/repository/bucket_meta.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "orvik/crc32.h"
#include "orvik/exception/exception"
#include "orvik/os/fs_util.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "repository/bucket_info_record.h"
#include "support/bucket_meta_test_support.h"
#include "support/local_io.h"
#include "support/remote_auth_io_helper.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;
using palisor::testing::flipByte;

using namespace meta_test;
namespace ex = orvik::exception;
namespace dedup = orvik::exception::DedupEngine;

namespace {

constexpr uint8_t Stream = 0;

// The temporary descriptor closes at the end of its statement, so no handle stays open while a
// test rewrites the file between two reads.
std::string readBytes(const orvik::Path& path, uint64_t offset, size_t length)
{
    std::string bytes(length, '\0');
    orvik::ScopedFd(path, O_RDONLY).securePread(bytes.data(), length, offset);
    return bytes;
}

// The buffer is zeroed first, so the tests can tell the unused tail from what bucket_info_append
// wrote. Mode and session are fixed values; the parameters are the fields that the tests vary.
std::string record(uint64_t bukID, const std::vector<uint16_t>& samples, const std::vector<uint32_t>& crcs,
                   uint16_t major = 1, uint64_t seqID = 9)
{
    std::string buf(BUCKET_INFO_RECORD_LENG, '\0');
    bucket_info_append(bukID, 0x0B, 0x1122334455667788, seqID, samples, crcs, buf.data(), major, 0);
    return buf;
}

} // namespace

TEST(BucketInfoRecordTest, LayoutOfARecord)
{
    const std::string rec = record(5123, {3, 70}, {0xAABBCCDD});
    EXPECT_EQ(rec.substr(0, 4), "biNF");
    EXPECT_EQ(loadBigEndian<uint16_t>(rec.data() + 4), 1u);
    EXPECT_EQ(loadBigEndian<uint32_t>(rec.data() + 8), 0x0Bu);
    EXPECT_EQ(loadBigEndian<uint64_t>(rec.data() + 12), 0x1122334455667788u);
    EXPECT_EQ(loadBigEndian<uint16_t>(rec.data() + 20), 2u);
    // This CRC covers the sampled indexes in their stored big-endian form, 3 as 00 03 and 70 as 00
    // 46, and leaves out the CRC list that follows them.
    EXPECT_EQ(loadBigEndian<uint32_t>(rec.data() + 22), orvik::crc32(0, "\0\3\0\x46", 4));
    EXPECT_EQ(loadBigEndian<uint16_t>(rec.data() + 26), 1u);
    EXPECT_EQ(loadBigEndian<uint64_t>(rec.data() + 28), 9u);
    // The header CRC fills the last 4 of the 64 header bytes and covers the 60 before it. These
    // include the sample CRC, which therefore has to be set first.
    EXPECT_EQ(loadBigEndian<uint32_t>(rec.data() + 60), orvik::crc32(0, rec.data(), 60));
    // Samples take 2 bytes and CRCs 4, packed without a gap: 2 * 2 + 1 * 4 = 8 bytes, after which
    // the record is zero from offset 72.
    EXPECT_EQ(rec.substr(64, 8), std::string("\0\3\0\x46\xAA\xBB\xCC\xDD", 8));
    EXPECT_EQ(rec.find_first_not_of('\0', 72), std::string::npos);

    const auto [mode, sess, samples, crcs] = parse_info(0, 5123, rec.data(), rec.size());
    EXPECT_EQ(mode, 0x0Bu);
    EXPECT_EQ(sess, 0x1122334455667788u);
    EXPECT_EQ(samples, (std::vector<uint16_t>{3, 70}));
    EXPECT_EQ(crcs, std::vector<uint32_t>{0xAABBCCDD});
    EXPECT_EQ(get_seq_id(0, 5123, rec.data(), rec.size()), 9u);
}

TEST(BucketInfoRecordTest, BoundsOrderAndOldFormat)
{
    const std::string empty = record(1, {}, {});
    // Without samples the CRC is taken over no bytes, which gives 0.
    EXPECT_EQ(loadBigEndian<uint32_t>(empty.data() + 22), 0u);
    EXPECT_EQ(empty.find_first_not_of('\0', 64), std::string::npos);

    std::vector<uint16_t> most(1024);
    for (uint16_t i = 0; i < most.size(); ++i) {
        most[i] = i;
    }
    const std::string full = record(2, most, std::vector<uint32_t>(64, 7));
    EXPECT_EQ(std::get<2>(parse_info(0, 2, full.data(), full.size())).size(), 1024u);
    // 2000 keeps the ascending order, so the count of 1025 alone causes the refusal. It has to
    // come before anything is written, as the buffer check below shows.
    most.push_back(2000);
    std::string untouched(BUCKET_INFO_RECORD_LENG, '\0');
    expectError<dedup::DedupException>([&] { bucket_info_append(2, 0, 0, 0, most, {}, untouched.data(), 1, 0); },
                                       "Invalid sampled number[1025]");
    EXPECT_EQ(untouched.find_first_not_of('\0'), std::string::npos);

    // Indexes must rise strictly: a repeated 3 is refused just like a drop from 5 to 2.
    for (const auto& bad : {std::vector<uint16_t>{3, 3}, std::vector<uint16_t>{5, 2}}) {
        expectError<dedup::DedupException>([&] { record(6, bad, {}); }, "sampled chunk index out of order, bucket[6]");
    }
    EXPECT_NO_THROW(record(6, {0, 1, 8191}, {}));

    // Major 0 is the form without a sequence id. Its samples still parse, but get_seq_id throws,
    // so a caller has to ask is_seq_id_avail first.
    const std::string old = record(7, {4}, {1, 2}, 0, 0);
    EXPECT_EQ(std::get<2>(parse_info(1, 7, old.data(), old.size())), std::vector<uint16_t>{4});
    EXPECT_FALSE(is_seq_id_avail(1, 7, old.data(), old.size()));
    expectError<dedup::DedupException>([&] { get_seq_id(1, 7, old.data(), old.size()); }, "No seq id in bucket info.");
    expectError<dedup::DedupException>([&] { parse_info(1, 7, nullptr, 0); }, "Invalid bucket info[1][7]");
}

TEST(BucketInfoRecordTest, DamageIsDetected)
{
    const std::string good = record(5, {1, 2}, {3});
    struct Case {
        size_t offset;
        std::string messageEnd;
    } const cases[] = {
        {64, "Wrong sampled chunk index crc, bucket[2][5]"},
        {9, "Invalid header crc[bucket info[2][5]]"},
    };
    // Flipping one bit at offset 64 hits the first sampled index, and at offset 9 the mode field
    // in the header, so a different CRC catches each damage.
    for (const auto& c : cases) {
        std::string bad = good;
        bad[c.offset] = static_cast<char>(bad[c.offset] ^ 1);
        expectError<ex::DataCorrupt>([&] { parse_info(2, 5, bad.data(), bad.size()); }, c.messageEnd);
    }
    std::string newer = good;
    // A major above 1 is refused by readers.
    std::string major2(BUCKET_INFO_RECORD_LENG, '\0');
    // Writing major 2 succeeds; the refusal comes when the record is parsed.
    bucket_info_append(5, 0, 0, 0, {}, {}, major2.data(), 2, 0);
    EXPECT_THROW(parse_info(2, 5, major2.data(), major2.size()), dedup::NotSupportNewerVersion);
    // Counts too large for the record are refused before anything is read from behind them.
    InfoHeader tooMany(0, 0, 0, 1024, 0, 600, 1, 0);
    // The counts ask for 64 + 1024 * 2 + 600 * 4 = 4512 bytes, more than a 4096-byte record can
    // hold.
    std::memcpy(newer.data(), tooMany.output(), IndexHeader::LENGTH);
    expectError<dedup::DedupException>([&] { parse_info(2, 5, newer.data(), newer.size()); },
                                       "Invalid data size[2][5]");
}

TEST(GroupSegIDTest, BinaryFormAndPaths)
{
    // The first 8 bytes hold stream 3 above a 5-byte bucket id, and the last 2 hold segment 7. Id
    // 0x143F is 5183, which rounds down to group 5120, so dumping gives 0x1400 and not the bytes
    // that were read.
    const char bytes[] = "\x00\x00\x03\x00\x00\x00\x14\x3F\x00\x07";
    const GroupSegID read = GroupSegID::FromBigEndianData(bytes);
    EXPECT_EQ(read, GroupSegID(GroupID(3, 5120), 7));
    char out[GroupSegID::BinaryDataSize];
    read.dumpBigEndianData(out);
    EXPECT_EQ(std::string(out, sizeof(out)), std::string("\x00\x00\x03\x00\x00\x00\x14\x00\x00\x07", 10));
    expectError<ex::InvalidArgument>([] { GroupSegID::FromBigEndianData(nullptr); },
                                     "invalid nullptr for reading GroupSegID");
    expectError<ex::InvalidArgument>([&] { read.dumpBigEndianData(nullptr); },
                                     "invalid nullptr for dumping GroupSegID");
    // The group is compared before the segment, so segment 9 of an earlier group sorts ahead of
    // segment 0 of a later one.
    EXPECT_LT(GroupSegID(GroupID(3, 4096), 9), GroupSegID(GroupID(3, 5120), 0));

    // File names use the first bucket of the group, so 5123 gives 5120. The directories below the
    // stream come from dividing that by 1024 until nothing remains: 5120 gives 5, 1048576 gives
    // 1024 with 1 above it, and group 0 gives none.
    EXPECT_EQ(getBucketInfoPath("/p", GroupID(3, 5123)).str(), "/p/3/5/5120.inf");
    EXPECT_EQ(getFingerprintPath("/p", GroupSegID(GroupID(3, 5123), 1)).str(), "/p/3/5/5120_1.fgp");
    EXPECT_EQ(getBucketInfoPath("/p", GroupID(0, 1048576)).str(), "/p/0/1/1024/1048576.inf");
    EXPECT_EQ(getFingerprintPath("/p", GroupSegID(GroupID(0, 0), 0)).str(), "/p/0/0_0.fgp");
    // A segment holds 4194304 bytes, so this offset is the first byte of segment 1 and 4194303 the
    // last of segment 0.
    EXPECT_EQ(FingerprintIO::getSegIdx(4194304), 1u);
    EXPECT_EQ(FingerprintIO::getSegOff(4194304), 0u);
    EXPECT_EQ(FingerprintIO::getSegIdx(4194303), 0u);
    EXPECT_EQ(FingerprintIO::getSegOff(4194303), 4194303u);

    palisor::testing::TempDir dir;
    const GroupID gid(3, 5120);
    EXPECT_TRUE(listFingerprintPaths(dir.path(), gid).empty());
    const orvik::Path seg0 = prepareFingerprintPath(dir.path(), GroupSegID(gid, 0));
    const orvik::Path seg1 = prepareFingerprintPath(dir.path(), GroupSegID(gid, 1));
    for (const auto& path : {seg0, seg1, prepareBucketInfoPath(dir.path(), gid)}) {
        orvik::ScopedFd(path, O_WRONLY | O_CREAT, 0600);
    }
    // The folder now also holds an info file and a bucket file, and gets a directory with the .fgp
    // suffix next. The listing must leave out all three.
    orvik::ScopedFd(orvik::Path(dir / "3/5/5121.buk"), O_WRONLY | O_CREAT, 0600);
    fs::create_directories(dir / "3/5/sub.fgp");
    EXPECT_EQ(listFingerprintPaths(dir.path(), gid), (std::set<orvik::Path>{seg0, seg1}));
}

TEST(BucketMetaTest, NewGroupsFollowTheCommitId)
{
    IndexPool repo;
    // A group is new when its first bucket is not below the commit id. At 5000, group 4096 already
    // holds committed buckets; at 5120, group 5120 holds none, although it begins exactly there.
    const PoolControl at5000 = repo.control(Stream, 5000);
    EXPECT_FALSE(isNewInfoGroup(at5000, GroupID(Stream, 4096)));
    EXPECT_TRUE(isNewInfoGroup(at5000, GroupID(Stream, 5120)));
    const PoolControl at5120 = repo.control(Stream, 5120);
    EXPECT_TRUE(isNewInfoGroup(at5120, Stream, 5120));
    EXPECT_FALSE(isNewInfoGroup(at5120, Stream, 4096));
    EXPECT_FALSE(isNewInfoGroup(at5120, Stream, 5119));
}

// Fixture with 904 committed buckets in slots 0 to 903 of group 4096 and an emptied write area.
// The tests append from bucket 5000 with pc, whose commit id stays at 5000 however much they
// flush, so those appends count as uncommitted.
class AppendTest : public ::testing::Test {
protected:
    // Group 4096 committed up to bucket 5000.
    AppendTest()
    {
        const PoolControl start = repo.control(Stream, 4096);
        BucketMetaAppend meta(Stream, {});
        repo.appendBuckets(start, meta, 4096, 5000);
        repo.commitMeta(meta.flush());
        repo.referenceBuckets(Stream, 4096, 5000);
        repo.clearWriteArea();
    }

    orvik::Path infPath() const { return getBucketInfoPath(repo.pool, GroupID(Stream, 4096)); }

    IndexPool repo;
    // Must stay declared after repo, because its initializer calls repo. It runs before the
    // constructor body, so pc is made before any bucket exists.
    const PoolControl pc = repo.control(Stream, 5000);
};

TEST_F(AppendTest, HeaderLayoutAndFileModes)
{
    const std::string header = readBytes(infPath(), 0, 64);
    EXPECT_EQ(header.substr(0, 8), std::string("GMet\0\0\0\0", 8));
    // Bytes 8 to 11 hold the CRC of the info slot table and bytes 12 to 15 that of the fingerprint
    // slot table. Both tables have 1024 slots of 8 bytes.
    EXPECT_EQ(loadBigEndian<uint32_t>(header.data() + 8),
              orvik::crc32(0, readBytes(infPath(), 4096, 8192).data(), 8192));
    EXPECT_EQ(loadBigEndian<uint32_t>(header.data() + 12),
              orvik::crc32(0, readBytes(infPath(), 12288, 8192).data(), 8192));
    EXPECT_EQ(header.substr(16, 44), std::string(44, '\0')) << "a new group has no last CRCs";
    EXPECT_EQ(readBytes(infPath(), 64, 4032), std::string(4032, '\0'));
    EXPECT_EQ(fs::file_size(infPath().str()), BUCKET_INFO_FILE_SIZE);
    // Slot 0's info record sits at the start of the data area.
    EXPECT_EQ(readBytes(infPath(), 20480, 4), "biNF");
    for (const auto& path : {infPath(), getFingerprintPath(repo.pool, GroupSegID(GroupID(Stream, 4096), 0))}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path.str();
    }
}

TEST_F(AppendTest, OrderFirstAppendSinceCommitAndEmptyFlush)
{
    BucketMetaAppend meta(Stream, {});
    const std::string hashes = fingerprintsOf(4999, 3);
    // 4999 lies below the commit id of 5000, and a committed bucket cannot be appended again.
    expectError<dedup::DedupException>([&] { meta.append(pc, 4999, 0, 0, 0, 3, hashes.data(), {}); },
                                       "Invalid append order[0][4999][5000]");
    const auto [im, in, fm, fn] = BucketMetaAppend(Stream, {}).flush();
    EXPECT_TRUE(im.empty() && in.empty() && fm.empty() && fn.empty());

    // Taken before the first append: bytes 8 to 15 are the committed table CRCs, which that append
    // has to keep in bytes 16 to 23 when it stores new ones.
    char before[64];
    orvik::ScopedFd(infPath(), O_RDONLY).securePread(before, 64, 0);
    repo.appendBuckets(pc, meta, 5000, 5001);
    meta.flush();
    const std::string first = readBytes(infPath(), 0, 64);
    EXPECT_EQ(first.substr(16, 8), std::string(before + 8, 8)) << "committed CRCs kept as the last ones";
    // A fresh appender has to notice that uncommitted buckets already exist. If it saved the
    // current CRCs again, those of the state after bucket 5000 would replace the committed ones.
    BucketMetaAppend later(Stream, {});
    repo.appendBuckets(pc, later, 5001, 5003);
    later.flush();
    const std::string second = readBytes(infPath(), 0, 64);
    EXPECT_EQ(second.substr(16, 8), first.substr(16, 8)) << "a later appender before the commit keeps them";
    EXPECT_NE(second.substr(8, 8), first.substr(8, 8));

    // Buckets 5001 and 5002 were just written, so slot 5002 - 4096 = 906 is occupied and cannot be
    // filled a second time without a rollback.
    BucketMetaAppend again(Stream, {});
    expectError<dedup::DedupException>([&] { repo.appendBuckets(pc, again, 5002, 5003); },
                                       "Try to append at a dirty slot[906], []");
}

TEST_F(AppendTest, ReaderChecksSizeRangesAndOccupiedSlots)
{
    BucketMetaRead reader(localIo());
    const auto [samples, crcs] = [&] {
        auto info = reader.loadInfo(repo.pool, Stream, 4097);
        return std::make_pair(std::get<2>(info), std::get<3>(info));
    }();
    EXPECT_EQ(reader.loadSeqID(repo.pool, Stream, 4097), 1000u + 4097);
    EXPECT_TRUE(reader.isSeqIDAvailable(pc, Stream, 4097));
    const uint16_t n = chunkNumOf(4097);
    // An extent stands for 32 chunks, so two cover chunks 0 to 63, and a shorter bucket gives as
    // many as it has. For 40 chunks the two extents merge into one range cut at 40; a third would
    // begin at 64 and is refused.
    BukExtentSet twoExtents;
    twoExtents.set(0).set(1);
    const auto part = reader.loadFingerprint(repo.pool, Stream, 4097, crcs, twoExtents);
    EXPECT_EQ(part.second, std::min<uint16_t>(n, 64));
    EXPECT_EQ(std::string(part.first.get(), part.second * 32), fingerprintsOf(4097, n).substr(0, part.second * 32));
    EXPECT_EQ(get_range_list(twoExtents, 40).second, (std::vector<AlignedFile::RecordRange>{{0, 40}}));
    BukExtentSet beyond = twoExtents;
    beyond.set(2);
    expectError<dedup::DedupException>([&] { get_range_list(beyond, 40); }, "invalid workflow");
    expectError<ex::InvalidArgument>([&] { reader.loadFingerprint(repo.pool, Stream, 4097, crcs, BukExtentSet()); },
                                     "Empty load range[0][4097]");

    const auto occupied = reader.loadOccupiedBucketIds(repo.pool, GroupID(Stream, 4096));
    EXPECT_EQ(occupied.size(), 904u);
    EXPECT_EQ(*occupied.rbegin(), 4999u);

    const orvik::Path small = prepareBucketInfoPath(repo.pool, GroupID(Stream, 8192));
    // One byte at offset 20478 makes the file 20479 bytes long, one short of the 20480 that the
    // header area and both slot tables take.
    orvik::ScopedFd(small, O_WRONLY | O_CREAT, 0600).pwrite("x", 1, 20478);
    expectError<dedup::DataNotExist>([&] { reader.loadInfo(repo.pool, Stream, 8192); },
                                     "Bucket info file[" + small.str() + "] is too small[20479] to read");
}

TEST_F(AppendTest, FlippedBytesAreDetected)
{
    const GroupSegID seg0(GroupID(Stream, 4096), 0);
    // Slot 5 is bucket 4101, and offset 40 falls in the second fingerprint of segment 0. Loading
    // buckets 4096 and 4101 below therefore passes over the damaged slots, record and run.
    struct Case {
        const char* what;
        orvik::Path path;
        uint64_t offset;
    } const cases[] = {
        {"group header", infPath(), 9},
        {"info slot table", infPath(), 4096 + 8 * 5 + 6},
        {"fingerprint slot table", infPath(), 12288 + 8 * 5 + 6},
        {"info record", infPath(), 20480 + 4096 * 5 + 64},
        {"fingerprint run", getFingerprintPath(repo.pool, seg0), 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string original = readBytes(c.path, 0, fs::file_size(c.path.str()));
        flipByte(c.path.str(), c.offset);
        bool detected = false;
        // A case counts as detected whichever of the three calls throws, so the test does not fix
        // which check has to find the damage.
        try {
            BucketMeta::CheckBucketMetaCrc(infPath());
            BucketIndexRead reader;
            reader.load(repo.pool, Stream, 4096, false);
            reader.load(repo.pool, Stream, 4101, false);
        } catch (const ex::Exception&) {
            detected = true;
        }
        EXPECT_TRUE(detected);
        // Putting the whole file back leaves the next case with a single flipped byte.
        orvik::ScopedFd(c.path, O_WRONLY).pwrite(original.data(), original.size(), 0);
    }
}

TEST_F(AppendTest, FingerprintRunsCrossIntoNewSegmentsExclusively)
{
    // Fill group 5120 until a run crosses 4 MiB; the crossing segment must not exist yet.
    const PoolControl at5120 = repo.control(Stream, 5120);
    std::vector<std::string> uploaded;
    BucketMetaAppend meta(Stream, [&](const orvik::Path& path) { uploaded.push_back(path.str()); });
    // 8192 fingerprints of 32 bytes make 262144 bytes, and 16 such runs make 4194304, so bucket
    // 5136 would start at offset 0 of segment 1.
    const std::string full = fingerprintsOf(1, 8192);
    for (uint64_t b = 5120; b < 5136; ++b) {
        meta.append(at5120, b, 0, 0, 0, 8192, full.data(), {});
    }
    ASSERT_TRUE(uploaded.empty()) << "16 full buckets fill segment 0 exactly";
    const GroupSegID seg1(GroupID(Stream, 5120), 1);
    // An empty file in the write area is enough to block the exclusive creation of segment 1, so
    // the append throws instead of writing into a leftover.
    orvik::ScopedFd(prepareFingerprintPath(repo.write, seg1), O_WRONLY | O_CREAT, 0600);
    EXPECT_THROW(meta.append(at5120, 5136, 0, 0, 0, 8192, full.data(), {}), ex::FileExist);
}

TEST_F(AppendTest, RemoteBackendsReadCommittedDataOnly)
{
    auto remote = std::make_shared<dedup_test::RemoteAuthIoHelper>();
    expectError<ex::InvalidArgument>(
        [&] { FingerprintIO(repo.pool, repo.write, GroupID(Stream, 4096), false, {}, remote); },
        "open remote file without read only mode[]");
    BucketMetaRead reader(remote);
    EXPECT_EQ(std::get<0>(reader.loadInfo(pc, Stream, 4100)), 0x0Bu);
    EXPECT_EQ(reader.loadFingerprint(pc, Stream, 4100).second, chunkNumOf(4100));
    // Bucket 5000 gets flushed, but it equals the commit id in pc and so counts as uncommitted.
    // Reading it would open the file for write, which the remote reader refuses, while committed
    // bucket 4100 was served above.
    BucketMetaAppend meta(Stream, {});
    repo.appendBuckets(pc, meta, 5000, 5001);
    meta.flush();
    expectError<ex::InvalidArgument>([&] { reader.loadFingerprint(pc, Stream, 5000); },
                                     "open remote file for write[" +
                                         getFingerprintPath(repo.pool, GroupSegID(GroupID(Stream, 4096), 0)).str() +
                                         "]");

    // This handle is local and writable, so the refusal of the last pread argument does not depend
    // on the remote backend.
    InfoIO writable(repo.pool, GroupID(Stream, 4096), false, localIo());
    char buf[8];
    expectError<dedup::DedupException>([&] { writable.pread(buf, 8, 0, true); },
                                       "Invalid workflow[" + infPath().str() + "]");
}

TEST_F(AppendTest, RollbackCasesAndCorruptTables)
{
    rollbackBucketMeta(repo.pool, Stream, 4096); // slot 0: nothing is opened
    const std::string untouched = readBytes(infPath(), 0, 20480);
    // No bucket at or above 5000 exists yet, so the header and both tables have to stay the same
    // byte for byte.
    rollbackBucketMeta(repo.pool, Stream, 5000);
    EXPECT_EQ(readBytes(infPath(), 0, 20480), untouched) << "no append since the commit";

    BucketMetaAppend meta(Stream, {});
    // Buckets 5000 to 5100 take slots 904 to 1004. The second of the two rollbacks finds nothing
    // left to undo and must end in the same state.
    repo.appendBuckets(pc, meta, 5000, 5101);
    meta.flush();
    rollbackBucketMeta(repo.pool, Stream, 5000);
    rollbackBucketMeta(repo.pool, Stream, 5000);
    // Both slot tables, and then their CRCs, must return to the committed bytes. Bytes 16 to 23 of
    // the header are not compared.
    EXPECT_EQ(readBytes(infPath(), 4096, 16384), untouched.substr(4096, 16384));
    EXPECT_EQ(readBytes(infPath(), 8, 8), untouched.substr(8, 8));

    // Slot 3 belongs to committed bucket 4099. With that table damaged the rollback has to stop,
    // since storing a new CRC would hide the damage.
    flipByte(infPath().str(), 4096 + 8 * 3);
    expectError<ex::DataCorrupt>([&] { rollbackBucketMeta(repo.pool, Stream, 5000); },
                                 "Invalid aligned header crc[" + infPath().str() + "] when rollback");
}

// A writer killed in the middle of an append leaves what was committed readable, and the rollback
// makes the group writable again.
TEST_F(AppendTest, KilledAppendLeavesTheCommittedStateReadable)
{
    for (const int killAtWrite : {1, 7, 40}) {
        SCOPED_TRACE(killAtWrite);
        // The fault hook and the kill stay inside the child, and the parent checks the files with
        // ordinary I/O.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The hook is a lambda without captures, so its counter and limit need static storage.
            // The parent does not touch them, so the counter starts at 0 in each forked child.
            static std::atomic<int> writes{0};
            static int limit = 0;
            limit = killAtWrite;
            orvik::os::setIoFaultHook([](orvik::os::IoCall call, orvik::os::FileHandle fd, size_t& request) {
                // Reads and descriptors opened read-only are not counted, so the limit refers to
                // calls that can change a file.
                if (call == orvik::os::IoCall::Read || (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
                    return 0;
                }
                // With a limit of 7, writes 1 to 6 pass whole, the 7th is cut to half its size,
                // and the 8th kills the process before it writes.
                if (++writes == limit) {
                    request /= 2; // a torn write, then the end
                } else if (writes > limit) {
                    ::raise(SIGKILL);
                }
                return 0;
            });
            BucketMetaAppend meta(Stream, {});
            repo.appendBuckets(pc, meta, 5000, 5200);
            meta.flush();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child that gets through all 200 appends exits with 0 and fails here, which proves that
        // the chosen write was reached.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        BucketIndexRead reader;
        // The step of 101 picks nine committed buckets. They are read before the rollback, so a
        // reader needs no repair first.
        for (uint64_t b = 4096; b < 5000; b += 101) {
            const auto info = reader.load(repo.pool, Stream, b, false);
            EXPECT_EQ(std::string(std::get<0>(info).get(), std::get<1>(info) * 32), fingerprintsOf(b, chunkNumOf(b)));
        }
        // The rollback has to come before the append, or slots filled by the killed child could be
        // refused as dirty. The second rollback takes the group back to bucket 5000 for the next
        // kill point.
        rollbackBucketMeta(repo.pool, Stream, 5000);
        repo.clearWriteArea();
        BucketMetaAppend meta(Stream, {});
        repo.appendBuckets(pc, meta, 5000, 5003);
        meta.flush();
        rollbackBucketMeta(repo.pool, Stream, 5000);
        repo.clearWriteArea();
    }
}
