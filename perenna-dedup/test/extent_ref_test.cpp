/*
 * Exercises the tables that count references to extents, from the bytes of one table file up to
 * sessions, threads and crashes. The tests work with two directories: counts already committed lie
 * in the pool, and flushes put new tables into the write pool, from where a later move would
 * commit them. Some writers continue from the write pool's table and others start from the pool's
 * each time, and several expected counts depend on that choice. File contents are also checked
 * directly, by offset, so a change of layout shows up here.
 */
#include "zelmdedup-engine/repository/extent_ref.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "orvik/crc32.h"
#include "orvik/exception/exception"
#include "orvik/os/fs_util.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/temp_dir.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/chunk_map.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;

using namespace DedupEngine;
namespace ex = orvik::exception;
namespace dedup = orvik::exception::DedupEngine;
namespace fs = std::filesystem;

namespace {

constexpr uint8_t Stream = 3;

// Packs stream, bucket and extent index into one number. The index fills the low 16 bits, which
// countIn relies on when it shifts them away to find the group.
uint64_t ext(uint64_t bukID, uint16_t etIdx)
{
    return ExtentAddress(Stream, bukID, etIdx).exportData();
}

std::string readAll(const orvik::Path& path)
{
    std::string bytes(fs::file_size(path.str()), '\0');
    orvik::ScopedFd(path, O_RDONLY).securePread(bytes.data(), bytes.size(), 0);
    return bytes;
}

// There is no O_CREAT, so the file must exist already. Truncating first matters when the new
// content is shorter, or the old tail would remain.
void writeAll(const orvik::Path& path, const std::string& bytes)
{
    orvik::ScopedFd(path, O_WRONLY | O_TRUNC).pwrite(bytes.data(), bytes.size(), 0);
}

// Returns an owning pointer because the tests hand the set over to the writer when they queue it.
std::unique_ptr<ExtentSet> setOf(std::initializer_list<uint64_t> extents)
{
    auto set = std::make_unique<ExtentSet>();
    for (const uint64_t e : extents) {
        set->set(ExtentAddress(e), true);
    }
    return set;
}

class RefPool : public ::testing::Test {
protected:
    RefPool() : pool(dir / "Pool"), write(dir / "Pool_write")
    {
        fs::create_directories(pool.str());
        fs::create_directories(write.str());
    }

    // Writes the counts into the pool's table of the group, as a commit would.
    void commitCounts(const GroupID& gid, const ExtentRefChange& change) const
    {
        // The table is loaded from the pool first and the change holds differences, so repeated
        // calls add up rather than replace.
        ExtentRefTableWrite table(pool, gid);
        table.addCount(change);
        table.writeTo(prepareRefTablePath(pool, gid), false);
    }

    uint32_t countIn(const orvik::Path& where, uint64_t extent) const
    {
        // Opens the table anew on each call, so the result comes from the file and not from a
        // writer's memory.
        return ExtentRefTableRead(where, GroupID(extent >> 16)).getCount(extent);
    }

    // Must stay declared before pool and write: members are initialised in declaration order, and
    // both paths are built from dir.
    palisor::testing::TempDir dir;
    const orvik::Path pool;
    const orvik::Path write;
    // A group spans 1024 buckets and is named by its first: 5120 covers 5120 to 6143, and 6144
    // starts the next one.
    const GroupID g5120{Stream, 5120};
    const GroupID g6144{Stream, 6144};
};

} // namespace

TEST_F(RefPool, NewTableLayout)
{
    ExtentRefTableWrite table(pool, g5120);
    // The returned set names touched extents whose count is now zero; after adding 1 there are
    // none.
    EXPECT_TRUE(table.addCountAndFlush({{ext(5121, 3), 1}}, write, true).any() == false);
    const orvik::Path path = getRefTablePath(write, g5120);
    EXPECT_EQ(path.str(), write.str() + "/3/5/5120.ref");
    const std::string file = readAll(path);
    // A 4096-byte header area is followed by the counters: 1024 buckets of 256 extents at one byte
    // each make 262144.
    ASSERT_EQ(file.size(), 4096u + 262144u);
    // The length is given because the literal contains zero bytes, at which a plain string
    // constructor would stop.
    EXPECT_EQ(file.substr(0, 8), std::string("bRfC\0\0\0\1", 8));
    EXPECT_EQ(loadBigEndian<uint32_t>(file.data() + 8), orvik::crc32(0, file.data() + 4096, 262144));
    // Each of the 64 segments has a two-bit width code, 16 bytes together, and code 0 means one
    // byte per counter.
    EXPECT_EQ(file.substr(12, 16), std::string(16, '\0')) << "every width 1";
    // This checksum covers the bad-bucket bitmap, one bit for each of 1024 buckets, hence 128
    // bytes; the bitmap itself starts at offset 64.
    EXPECT_EQ(loadBigEndian<uint32_t>(file.data() + 28), orvik::crc32(0, std::string(128, '\0').data(), 128));
    // The header checksum covers the 60 bytes before it, including the two other checksums.
    EXPECT_EQ(loadBigEndian<uint32_t>(file.data() + 60), orvik::crc32(0, file.data(), 60));
    EXPECT_EQ(file.substr(64, 4032), std::string(4032, '\0'));
    // Bucket index 1 of segment 0, extent 3.
    EXPECT_EQ(file[4096 + 256 + 3], 1);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A table object can be written once. The flush above has used up its buffer, so a second
    // write must throw instead of producing a file.
    expectError<dedup::DedupException>([&] { table.writeTo(path, false); }, "_pTab is null maybe double flush?");
}

TEST_F(RefPool, CountersWidenPerSegment)
{
    // Segment 5 holds buckets 80..95 of the group.
    commitCounts(g5120, {{ext(5120 + 80, 0), 255}, {ext(5120 + 96, 1), 7}, {ext(5120, 2), 9}});
    ExtentRefTableWrite table(pool, g5120);
    // 255 is the largest count one byte holds, so adding 1 forces this segment to two bytes per
    // counter. Its 16 buckets of 256 extents grow by 4096 bytes, while the other segments keep
    // their width.
    table.addCountAndFlush({{ext(5120 + 80, 0), 1}}, write, true);
    const std::string file = readAll(getRefTablePath(write, g5120));
    EXPECT_EQ(file.size(), 4096u + 262144u + 4096u);
    // Segment 5 starts at bit 10 of the width codes, which is bit 2 of the second byte, hence the
    // shift by 2.
    EXPECT_EQ(static_cast<uint8_t>(file[12 + 1]), 0x01 << 2) << "code of segment 5 is width - 1 = 1";
    EXPECT_EQ(countIn(write, ext(5120 + 80, 0)), 256u);
    EXPECT_EQ(countIn(write, ext(5120 + 96, 1)), 7u);
    EXPECT_EQ(countIn(write, ext(5120, 2)), 9u);
    // Segment 6 moved 4096 bytes back.
    EXPECT_EQ(file[4096 + 4096 * 7 + 1], 7);

    ExtentRefTableWrite widest(orvik::Path(), g6144);
    ExtentRefChange all;
    for (uint64_t s = 0; s < 64; ++s) {
        // 16777216 is 2 to the power of 24, one more than three bytes can hold. One such count in
        // each of the 64 segments widens the whole table to four bytes per counter: 64 * 4096 * 4
        // = 1048576.
        all[ext(6144 + 16 * s, 0)] = 16777216;
    }
    widest.addCountAndFlush(all, write, true);
    EXPECT_EQ(fs::file_size(getRefTablePath(write, g6144).str()), 4096u + 1048576u);
    EXPECT_EQ(countIn(write, ext(6144 + 16 * 63, 0)), 16777216u);
}

TEST_F(RefPool, LimitsAndZeroCounts)
{
    commitCounts(g5120, {{ext(5120, 0), 1}});
    ExtentRefTableWrite table(pool, g5120);
    expectError<dedup::DedupException>(
        [&] {
            table.addCount({{ext(5121, 0), -1}});
        },
        "ref-count should not become below 0, bucketID: [5121], extentIndex: [0]");
    ExtentRefTableWrite big(pool, g5120);
    // The largest 32-bit count is still accepted; the next increment must be refused rather than
    // wrap round to 0.
    big.addCount({{ext(5121, 4), 4294967295LL}});
    expectError<dedup::DedupException>(
        [&] {
            big.addCount({{ext(5121, 4), 1}});
        },
        "ref-count is more than UINT32_MAX, bucketID: [5121], extentIndex: [4]");
    // Both ways to reach zero are reported: 1 - 1 for an extent that was counted, and a change of
    // 0 on one that never was.
    const ExtentSet zeros = ExtentRefTableWrite(pool, g5120).addCount({{ext(5120, 0), -1}, {ext(5122, 9), 0}});
    EXPECT_TRUE(zeros.test(ExtentAddress(ext(5120, 0))));
    EXPECT_TRUE(zeros.test(ExtentAddress(ext(5122, 9))));
    // The null buffer shows that the value is checked against the width before anything is stored.
    expectError<dedup::DedupException>([] { set_ref_to_buf(nullptr, 256, 1); }, "refCount[256] > size [1]");
    char four[4];
    set_ref_to_buf(four, 0x01020304, 4);
    EXPECT_EQ(std::string(four, 4), "\x01\x02\x03\x04");
    ExtentRefTableHeader header;
    expectError<dedup::DedupException>([&] { header.setRefSize(ext(5120, 0), 5); },
                                       "size should between [1-4] you give [5]");

    // An extent of another group is an error and not a count of 0, which would look like an unused
    // extent.
    const ExtentRefTableRead reader(pool, g5120);
    expectError<dedup::DedupException>([&] { reader.getCount(ext(6144, 0)); },
                                       "Wrong extent ref id[" + std::to_string(g5120.getAddrID()) + "], addrID[" +
                                           std::to_string(GroupID(Stream, 6144).getAddrID()) + "]");
    // A group without a table file reads as empty: zero counts, no buckets and no bad buckets.
    const ExtentRefTableRead missing(pool, g6144);
    EXPECT_EQ(missing.getCount(ext(6145, 1)), 0u);
    EXPECT_FALSE(missing.hasBucket(ChunkAddress::makeAddrID(Stream, 6145)));
    EXPECT_FALSE(missing.isBadBucket(ChunkAddress::makeAddrID(Stream, 6145)));
    EXPECT_TRUE(missing.empty());
}

TEST_F(RefPool, OldVersionTablesHaveNoBitmap)
{
    IndexHeader old(REF_TABLE_MAGIC, 0, 0);
    const std::string data(262144, '\0');
    const uint32_t crc = orvik::crc32(0, data.data(), data.size());
    char crcBytes[4];
    storeBigEndian(crcBytes, crc);
    old.set(8, crcBytes, 4);
    const orvik::Path path = prepareRefTablePath(pool, g5120);
    {
        // Just the 64 header bytes and the counters are written. The range between them becomes a
        // hole that reads as zeros.
        const orvik::ScopedFd fd(path, O_WRONLY | O_CREAT, 0600);
        fd.pwrite(old.output(), 64, 0);
        fd.pwrite(data.data(), data.size(), 4096);
    }
    const ExtentRefTableRead reader(pool, g5120);
    EXPECT_FALSE(reader.isBadBucket(ChunkAddress::makeAddrID(Stream, 5121)));
    ExtentRefTableWrite writer(pool, g5120);
    expectError<dedup::NotSupportOlderVersion>([&] { writer.setBadBucket(ChunkAddress::makeAddrID(Stream, 5121)); },
                                               "Bad bucket bitmap is not supported in version [0.0]");
    // Writing keeps the old version number, so the table is not silently raised to the layout with
    // a bitmap.
    writer.addCountAndFlush({{ext(5121, 0), 2}}, write, true);
    EXPECT_EQ(readAll(getRefTablePath(write, g5120)).substr(0, 8), std::string("bRfC\0\0\0\0", 8));
}

TEST_F(RefPool, FlippedBytesAreDetected)
{
    ExtentRefTableWrite table(pool, g5120);
    table.setBadBucket(ChunkAddress::makeAddrID(Stream, 5125));
    table.addCountAndFlush({{ext(5121, 0), 3}}, pool, false);
    const orvik::Path path = getRefTablePath(pool, g5120);
    const std::string good = readAll(path);
    EXPECT_TRUE(ExtentRefTableRead(pool, g5120).isBadBucket(ChunkAddress::makeAddrID(Stream, 5125)));
    struct Case {
        size_t offset;
        std::string messageEnd;
    } const cases[] = {
        {5, "Invalid header crc[" + path.str() + "]"},
        {64, "Invalid bad bucket bitmap crc[" + path.str() + "]"},
        {4096 + 17, "Invalid ref table crc[" + path.str() + "]"},
    };
    // Each round damages a fresh copy of the good file in a single bit, so exactly one checksum
    // can fail. Offset 5 lies among the version bytes, yet the expected error is the header
    // checksum: it has to be verified before the version is judged.
    for (const auto& c : cases) {
        std::string bad = good;
        bad[c.offset] = static_cast<char>(bad[c.offset] ^ 4);
        writeAll(path, bad);
        expectError<ex::DataCorrupt>([&] { ExtentRefTableRead(pool, g5120); }, c.messageEnd);
        expectError<ex::DataCorrupt>([&] { ExtentRefTableWrite(pool, g5120); }, c.messageEnd);
    }
    // The header is intact here, but only 1000 of the 262144 counter bytes are left.
    writeAll(path, good.substr(0, 4096 + 1000));
    EXPECT_THROW(ExtentRefTableRead(pool, g5120), ex::DataCorrupt) << "a cut table";
}

TEST_F(RefPool, CollectionCountsEachExtentOncePerSession)
{
    // Reading from the write pool: each flush continues from the one before.
    ExtentRefWrite refs(pool, write, true);
    // The map covers chunks 30 to 33. An extent has 32 chunks, so the run crosses from extent 0
    // into extent 1.
    const ChunkMapRead map(0, ChunkAddress(Stream, 5121, 30), 4, 0, false); // extents 0 and 1
    refs.begin(Stream);
    refs.setChunkMap(Stream, map);
    EXPECT_EQ(refs.flush(false).exportRef(), std::set<GroupID>{g5120});
    refs.setChunkMap(Stream, map);
    refs.setExtent(Stream, ext(5121, 2));
    refs.end(Stream);
    refs.flush(false);
    EXPECT_EQ(countIn(write, ext(5121, 0)), 1u) << "added before and after a flush: counted once";
    EXPECT_EQ(countIn(write, ext(5121, 2)), 1u);

    refs.begin(Stream);
    refs.setChunkMap(Stream, map);
    // Treats what the session has gathered so far as written. The same map set again is then known
    // already and queues nothing.
    refs.markFlushed(Stream);
    refs.setChunkMap(Stream, map);
    refs.end(Stream);
    EXPECT_TRUE(refs.flush(false).exportRef().empty()) << "nothing queued after markFlushed";

    refs.begin(Stream);
    refs.setChunkMap(Stream, map);
    refs.begin(Stream); // passes through end
    refs.end(Stream);
    refs.flush(false);
    // The first session counted once, the one with markFlushed not at all and the last one once,
    // which gives 2.
    EXPECT_EQ(countIn(write, ext(5121, 1)), 2u) << "a new session counts again";
    EXPECT_EQ(countIn(write, ext(5121, 2)), 1u);

    expectError<dedup::DedupException>([&] { refs.setExtent(7, 0); }, "streamID[7] not begin");
    expectError<dedup::DedupException>([&] { refs.end(7); }, "end before begin streamID[7]");
    EXPECT_TRUE(refs.flush(false).exportRef().empty()) << "an empty flush writes nothing";

    // Without reading the write pool, a second flush before the commit starts from the pool again.
    ExtentRefWrite agent(pool, write, false);
    agent.begin(Stream);
    agent.setExtent(Stream, ext(5121, 9));
    agent.end(Stream);
    agent.flush(false);
    // The pool has no table, so this flush replaces the write pool's table with one that knows
    // extent 9 alone; the earlier counts are gone from it.
    EXPECT_EQ(countIn(write, ext(5121, 0)), 0u);
    EXPECT_EQ(countIn(write, ext(5121, 9)), 1u);
}

TEST_F(RefPool, AddAndSubtractCancelAndBadBucketsAloneAreWritten)
{
    commitCounts(g5120, {{ext(5121, 0), 1}});
    ExtentRefWriteBase refs(pool, write, false);
    // The additions and subtractions of both extents sum to zero. Extent 0 keeps its committed
    // count of 1, while extent 1 stays at 0 and is therefore reported as deletable.
    refs.addRefCount(setOf({ext(5121, 0), ext(5121, 1)}));
    EXPECT_EQ(refs.subtractRefCount(setOf({ext(5121, 0), ext(5121, 1)})), 1u);
    // Bucket 6150 belongs to the second group, which has no count change; the mark by itself must
    // be enough to get a table written.
    refs.setBadBucket(ChunkAddress::makeAddrID(Stream, 6150));
    const ExtentRefTempFile result(refs.flushBase(true));
    EXPECT_EQ(countIn(write, ext(5121, 0)), 1u);
    EXPECT_TRUE(result.getDelExtSet().test(ExtentAddress(ext(5121, 1))));
    EXPECT_FALSE(result.getDelExtSet().test(ExtentAddress(ext(5121, 0))));
    EXPECT_EQ(result.exportRef(), (std::set<GroupID>{g5120, g6144}));
    EXPECT_TRUE(ExtentRefTableRead(write, g6144).isBadBucket(ChunkAddress::makeAddrID(Stream, 6150)));
    FileMovedList moves;
    // Lists the renames that would commit the flush, from write pool to pool, in the order of the
    // groups.
    result.getFileMoved(pool, write, moves);
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves.front(),
              FileMoved(getRefTablePath(write, g5120), getRefTablePath(pool, g5120), MoveFile::FORCE_RENAME));
    EXPECT_EQ(moves.back().srcPath, getRefTablePath(write, g6144).str());

    // Exclusive writing refuses a table the write pool holds already, before anything is written.
    refs.addRefCount(setOf({ext(5121, 0)}));
    EXPECT_THROW(refs.flushBase(true), ex::FileExist);
}

// An unlink whose flush failed at one group is rerun: no table may count the subtraction twice.
TEST_F(RefPool, FailedFlushChangesNothingAndTheRerunCountsOnce)
{
    commitCounts(g5120, {{ext(5121, 0), 2}});
    commitCounts(g6144, {{ext(6145, 0), 2}});
    const orvik::Path damaged = getRefTablePath(pool, g6144);
    const std::string good = readAll(damaged);
    std::string bad = good;
    // Damages a counter of the second group, so the failure comes when the first group's table has
    // already been prepared.
    bad[4096] = static_cast<char>(bad[4096] ^ 1);
    writeAll(damaged, bad);

    ExtentRefWriteBase unlink(pool, write, true);
    unlink.subtractRefCount(setOf({ext(5121, 0), ext(6145, 0)}));
    EXPECT_THROW(unlink.flushBase(false), ex::DataCorrupt);
    // This writer reads from the write pool. Had the first table been published, the rerun would
    // start from 1 and end at 0 instead of 1.
    EXPECT_FALSE(getRefTablePath(write, g5120).exists()) << "the table of the first group was not published";
    EXPECT_TRUE(fs::is_empty(write.str() + "/3/5")) << "no staged table is left behind";

    writeAll(damaged, good);
    // Nothing is queued again: the failed flush must have kept the subtractions, and this one
    // applies them once, 2 - 1 = 1.
    unlink.flushBase(false);
    EXPECT_EQ(countIn(write, ext(5121, 0)), 1u);
    EXPECT_EQ(countIn(write, ext(6145, 0)), 1u);
}

// A writer killed while it writes a table leaves the table of the previous flush in place.
TEST_F(RefPool, KilledFlushLeavesThePreviousTable)
{
    ExtentRefWriteBase first(pool, write, true);
    first.addRefCount(setOf({ext(5121, 0)}));
    first.flushBase(false);
    const std::string before = readAll(getRefTablePath(write, g5120));

    // The fault hook is installed in the child, so the parent's own file access stays undisturbed.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        orvik::os::setIoFaultHook([](orvik::os::IoCall call, orvik::os::FileHandle fd, size_t& request) {
            static int calls = 0;
            // Reads, and calls on files opened read-only, pass without being counted, so the
            // number below refers to calls on files open for writing.
            if (call == orvik::os::IoCall::Read || (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
                return 0;
            }
            if (++calls == 3) {
                // Shortening the request leaves a partly written file. The next counted call
                // raises SIGKILL, which cannot be caught, so no destructor gets to tidy up.
                request /= 2; // half of the counters, then the end
            } else if (calls > 3) {
                ::raise(SIGKILL);
            }
            return 0;
        });
        ExtentRefWriteBase second(pool, write, true);
        second.addRefCount(setOf({ext(5121, 0), ext(5122, 1)}));
        second.flushBase(false);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Had the child finished its flush, it would have exited normally and proved nothing, so this
    // check stops the test.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(orvik::Path(getRefTablePath(write, g5120)).concat(".flush_temp").exists())
        << "killed while the table was being written";
    EXPECT_EQ(readAll(getRefTablePath(write, g5120)), before);
    EXPECT_EQ(countIn(write, ext(5121, 0)), 1u);

    // The temporary file left by the killed child must not hinder the rerun. Extent 0 goes from 1
    // to 2, and the new extent starts at 1.
    ExtentRefWriteBase rerun(pool, write, true);
    rerun.addRefCount(setOf({ext(5121, 0), ext(5122, 1)}));
    rerun.flushBase(false);
    EXPECT_EQ(countIn(write, ext(5121, 0)), 2u);
    EXPECT_EQ(countIn(write, ext(5122, 1)), 1u);
}

TEST_F(RefPool, ThreadsQueueSubtractionsAndFlush)
{
    ExtentRefChange start;
    for (uint16_t e = 0; e < 40; ++e) {
        start[ext(5121, e)] = 4;
    }
    commitCounts(g5120, start);
    ExtentRefWriteBase unlink(pool, write, true);
    std::vector<std::thread> workers;
    // Four threads each take 1 from all 40 extents, which start at 4. A lost subtraction would
    // leave a count above 0, and one applied twice would go below 0 and throw.
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            for (uint16_t e = 0; e < 40; ++e) {
                if (unlink.subtractRefCount(setOf({ext(5121, e)})) > 9) {
                    unlink.flushBase(false);
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    // Picks up what was queued after the last flush by a thread; it runs after the joins, so
    // nothing more can arrive.
    unlink.flushBase(false);
    for (uint16_t e = 0; e < 40; ++e) {
        EXPECT_EQ(countIn(write, ext(5121, e)), 0u) << e;
    }
}

TEST_F(RefPool, ReaderAndTraversal)
{
    commitCounts(g5120, {{ext(5121, 0), 1}, {ext(5121, 255), 2}});
    commitCounts(GroupID(Stream, 1048576), {{ext(1048577, 1), 1}});
    // Two strays that the traversal must pass over: a table under 300, which is beyond the range
    // of a stream number, and a text file beside the group directories.
    fs::create_directories(pool.str() + "/300/1");
    orvik::ScopedFd(orvik::Path(pool.str() + "/300/1/1024.ref"), O_WRONLY | O_CREAT, 0600);
    orvik::ScopedFd(orvik::Path(pool.str() + "/3/notes.txt"), O_WRONLY | O_CREAT, 0600);

    ExtentRefRead reader(pool);
    EXPECT_EQ(reader.getCount(ext(5121, 255)), 2u);
    const BukExtentSet set = reader.getBucketExtentSet(ChunkAddress::makeAddrID(Stream, 5121));
    EXPECT_EQ(set.count(), 2u);
    EXPECT_TRUE(set.test(255));
    EXPECT_TRUE(reader.hasBucket(ChunkAddress::makeAddrID(Stream, 5121)));
    EXPECT_FALSE(reader.hasBucket(ChunkAddress::makeAddrID(Stream, 5122)));
    EXPECT_FALSE(reader.empty(g5120));
    EXPECT_TRUE(reader.empty(g6144));

    const GroupSet groups = traverseGroup(pool);
    EXPECT_EQ(groups.count(), 2u);
    EXPECT_TRUE(groups.test(GroupID(Stream, 1048576)));
    // Within its stream a group is addressed by its number and not its first bucket: 1048576 /
    // 1024 = 1024.
    EXPECT_TRUE(groups.getStream(Stream).test(1024));
    EXPECT_TRUE(groups.test(g5120));
    // Just the groups passed in are searched, so bucket 1048577 is not found, and the group
    // without a table adds nothing.
    const BucketSet buckets = traverseBucket(pool, {g5120, g6144});
    EXPECT_EQ(buckets.count(), 1u);
    EXPECT_TRUE(buckets.test(ChunkAddress::makeAddrID(Stream, 5121)));

    // Unlike the strays above, a file with the table suffix but no number in its name, among real
    // tables, stops the traversal.
    orvik::ScopedFd(orvik::Path(pool.str() + "/3/5/x.ref"), O_WRONLY | O_CREAT, 0600);
    EXPECT_THROW(traverseGroup(pool), dedup::DedupException);
}
