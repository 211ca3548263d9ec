/*
 * Checks how writers publish per-stage speed data in a region shared between processes, and how
 * readers turn it into speeds, samples and display text. The region is a file under /tmp/orvik_shm
 * named after the repository root: a head, then fixed-size slots, one per stream id. The worker
 * side has to make the region before a client or reader can open it; alloc then starts a slot
 * afresh and returns its writer. Throughput is worked out from the byte counts a LastRecord keeps
 * between calls, so that object has to live across samples.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/forked_child.h"
#include "palisor/testing/isolation.h"
#include "zelmdedup-engine/parallel/performance_records.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

using namespace DedupAgent;
using namespace DedupAgent::Parallel;
using palisor::testing::expectError;

const orvik::Path Root("/repo/one");

// A private, root-owned shared-memory directory as the worker makes it.
void inShmDir(const std::function<void()>& body)
{
    // A failed ASSERT returns only from this lambda, which is enough here: the body is then
    // skipped instead of running on a directory with the wrong owner or mode.
    palisor::testing::runInPrivateMounts({"/tmp/orvik_shm"}, [&body] {
        ASSERT_EQ(::chown("/tmp/orvik_shm", 0, 0), 0);
        ASSERT_EQ(::chmod("/tmp/orvik_shm", 0755), 0);
        body();
    });
}

// Runs the checks in a child process, so they reach the slots by the region's name and not through
// the parent's writer object.
void inReader(const std::function<void()>& body)
{
    palisor::testing::runInForkedChild([] {}, body);
}

TEST(SpeedRecordNameTest, OneRegionPerRepositoryRoot)
{
    const std::string name = get_shm_name(Root);
    EXPECT_EQ(name, get_shm_name(orvik::Path("/repo/one")));
    EXPECT_NE(name, get_shm_name(orvik::Path("/repo/two")));
    EXPECT_TRUE(name.starts_with("bkp-dedup-engine-speed"));
    EXPECT_TRUE(name.ends_with("_"));
    // 22 characters of prefix, 32 in the middle that carry the difference between roots, and the
    // closing underscore: 55 in all.
    EXPECT_EQ(name.size(), std::string("bkp-dedup-engine-speed").size() + 32 + 1);
}

TEST(SpeedRecordTest, AForkedReaderSeesTheWorkersSlots)
{
    inShmDir([] {
        PerformanceWriterAllocator worker(Root, BackupFileMode::Copy, orvik::AuthInfo::S3, true);
        struct stat st {};
        ASSERT_EQ(::stat(("/tmp/orvik_shm/" + get_shm_name(Root)).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_size, static_cast<off_t>(PERFORMANCE_SHM_SIZE));

        auto writer = worker.alloc(3);
        writer->endIdle(ModuleType::CHUNKING);
        writer->updateDoneChunks(ModuleType::CHUNKING, 4096);
        writer->updateDoneChunks(ModuleType::CHUNKING, 4096);
        writer->updateJobCounts(ModuleType::CHUNKING, 7);
        writer->updateJobCounts(ModuleType::WRITE_DATA, 5);
        // Gives CHUNKING a run time above zero, which the speed check below divides by.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));

        inReader([] {
            EXPECT_EQ(getPerformanceHeader(Root), std::make_pair(BackupFileMode::Copy, orvik::AuthInfo::S3));
            const auto speeds = loadSpeed(Root, 3);
            ASSERT_EQ(speeds.size(), 18u);
            const ModuleSpeedInfo& chunk = speeds.at(ModuleType::CHUNKING);
            EXPECT_GT(chunk.runTime, 0);
            EXPECT_EQ(chunk.jobCounts, 7u);
            EXPECT_DOUBLE_EQ(chunk.speed, 8192 / chunk.runTime);
            // DEDUPING got no endIdle, so it has been idle since alloc: its total time grows while
            // its run time and speed stay at zero.
            const ModuleSpeedInfo& idle = speeds.at(ModuleType::DEDUPING);
            EXPECT_EQ(idle.speed, 0);
            EXPECT_EQ(idle.runTime, 0);
            EXPECT_GT(idle.totalTime, 0);
            EXPECT_LT(idle.totalTime, 60);

            LastRecord last;
            // Records come back in the order of this list, so records[0] is WRITE_DATA and
            // records[1] is CHUNKING. WRITE_DATA's job count of 5 is shown as 4, and CHUNKING's
            // two updates of 4096 bytes as 8.00 KB.
            auto records = loadPerformanceRecord(Root, last, {ModuleType::WRITE_DATA, ModuleType::CHUNKING});
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(std::string(records[0].streamInfo.name), "Agent_3");
            EXPECT_EQ(records[0].records[0].getColumnVal(0), "4") << "the client counts the request in flight";
            EXPECT_EQ(records[0].records[1].getColumnVal(1), "8.00 KB");
            EXPECT_EQ(records[0].records[1].throughput, 0) << "the first sample has no throughput";
        });

        // The client side opens the same region, rewrites the head and resets the slot.
        PerformanceWriterAllocator client(Root, BackupFileMode::Normal, orvik::AuthInfo::Local, false);
        auto clientWriter = client.alloc(3);
        EXPECT_EQ(getPerformanceHeader(Root), std::make_pair(BackupFileMode::Normal, orvik::AuthInfo::Local));
        expectError<orvik::exception::NotFound>([] { loadSpeed(Root, 4); },
                                                "[/repo/one] not found stream id[4]'s speed record");
        // Ids outside the slots get the same error as slot 4, which is in range but was not
        // allocated, so a caller handles both cases alike.
        for (int id : {-1, 256}) {
            expectError<orvik::exception::NotFound>([id] { loadSpeed(Root, id); }, "[/repo/one] not found stream id[" +
                                                                                       std::to_string(id) +
                                                                                       "]'s speed record");
        }
    });
}

TEST(SpeedRecordTest, ThroughputComesFromTheBytesSinceTheLastSample)
{
    inShmDir([] {
        PerformanceWriterAllocator worker(Root, BackupFileMode::Normal, orvik::AuthInfo::Local, true);
        auto writer = worker.alloc(0);
        LastRecord last;
        const std::list<ModuleType> types{ModuleType::UPLOADING, ModuleType::BUFFERING};
        // Taken before the first sample, so `seconds` is no shorter than the reader's interval and
        // gives the lower bound. The sleep is the shortest that interval can be and gives the
        // upper one: 2097152 / 0.020 is 104857600 bytes a second, plus a tenth.
        const auto before = std::chrono::steady_clock::now();
        loadPerformanceRecord(Root, last, types);
        writer->updateDoneChunks(ModuleType::UPLOADING, 2097152);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto records = loadPerformanceRecord(Root, last, types);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
        ASSERT_EQ(records.size(), 1u);
        // The reader's own clock samples the interval: allow for its rounding, not for a wrong byte count.
        EXPECT_GE(records[0].records[0].throughput, 0.9 * 2097152 / seconds);
        EXPECT_LE(records[0].records[0].throughput, 1.1 * 2097152 / 0.020);

        // A new stream in the slot starts over instead of wrapping around.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        writer = worker.alloc(0);
        // The slot's byte count has dropped from 2097152 to 0 while `last` still holds the old
        // sample; an unsigned difference of the two would be a huge number.
        records = loadPerformanceRecord(Root, last, types);
        EXPECT_EQ(records[0].records[0].throughput, 0);
        EXPECT_EQ(records[0].records[0].bytes, 0u);

        // Free slots leave the reader's memory.
        std::memset(static_cast<void*>(&last.streams[9].streamInfo), 1, 4);
        last.streams[9].records.resize(2);
        loadPerformanceRecord(Root, last, types);
        EXPECT_TRUE(last.streams[9].records.empty());
        EXPECT_EQ(last.streams[9].streamInfo.name[0], 0);
    });
}

// Times in the region are whatever some process left there: one that no TimePoint holds, or whose
// sum overflows, makes that record's speed unknown instead of undefined.
TEST(SpeedRecordTest, TimesBeyondAnyClockShowTheSpeedAsUnknown)
{
    constexpr auto Stage = ModuleType::CHUNKING;
    constexpr size_t StageIndex = static_cast<size_t>(Stage);
    // The smallest count that no longer fits a signed 64-bit value once multiplied by 1000:
    // 9223372036854776 * 1000 is just above INT64_MAX.
    constexpr uint64_t BeyondTimePoint = INT64_MAX / 1000 + 1;
    struct Case {
        const char* name;
        size_t offsetInSlot;
        uint64_t value;
        // True when the damaged field is in the slot's head, which all stages share; false when it
        // is in the record of Stage alone, so that other stages must keep a known speed.
        bool wholeSlot;
    };
    const size_t startTime = offsetof(StreamSlot, head.startTime);
    const size_t record = offsetof(StreamSlot, records) + sizeof(ShmRecord) * StageIndex;
    const Case cases[] = {
        {"start time of all ones", startTime, UINT64_MAX, true},
        {"start time past a TimePoint", startTime, BeyondTimePoint, true},
        {"idle begin past a TimePoint", record + offsetof(ShmRecord, idleBegin), BeyondTimePoint, false},
        {"idle duration above int64", record + offsetof(ShmRecord, idleDuration), UINT64_MAX, false},
        {"idle duration that overflows with the running period", record + offsetof(ShmRecord, idleDuration), INT64_MAX,
         false},
    };
    inShmDir([&] {
        PerformanceWriterAllocator worker(Root, BackupFileMode::Normal, orvik::AuthInfo::Local, true);
        const std::string region = "/tmp/orvik_shm/" + get_shm_name(Root);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Allocating the same slot again resets it, so the damage of one case does not reach
            // the next.
            auto writer = worker.alloc(2);
            writer->endIdle(ModuleType::DEDUPING);
            const int fd = ::open(region.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            // Stream 2 is the third slot: skip the head and two whole slots, then go to the field
            // inside the slot. The writer keeps its mapping while the file is changed underneath
            // it.
            const off_t at = static_cast<off_t>(sizeof(PerformanceHead) + SLOT_SIZE * 2 + c.offsetInSlot);
            ASSERT_EQ(::pwrite(fd, &c.value, sizeof(c.value), at), static_cast<ssize_t>(sizeof(c.value)));
            ::close(fd);

            const auto speeds = loadSpeed(Root, 2);
            // Stage is left idle on purpose: its current idle period is added to the stored idle
            // duration, which is what takes INT64_MAX over the edge in the last case.
            const ModuleSpeedInfo& bad = speeds.at(Stage);
            EXPECT_TRUE(std::isnan(bad.speed));
            EXPECT_TRUE(std::isnan(bad.totalTime));
            EXPECT_EQ(strRatio(bad), "unknown");
            EXPECT_EQ(std::isnan(speeds.at(ModuleType::DEDUPING).speed), c.wholeSlot);

            LastRecord last;
            const auto records = loadPerformanceRecord(Root, last, {Stage, ModuleType::DEDUPING});
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].records[0].getColumnVal(3), "unknown");
            EXPECT_EQ(records[0].records[1].getColumnVal(3) == "unknown", c.wholeSlot);
        }
    });
}

TEST(SpeedRecordTest, OpeningARegionTheWorkerNeverMadeFails)
{
    inShmDir([] {
        // The last argument false means open only. No worker has made the region in this mount, so
        // both the client and the reader must throw instead of creating an empty one.
        EXPECT_THROW(PerformanceWriterAllocator(Root, BackupFileMode::Normal, orvik::AuthInfo::Local, false),
                     orvik::exception::Exception);
        EXPECT_THROW(loadSpeed(Root, 0), orvik::exception::Exception);
    });
}

TEST(SpeedWriterTest, IdlePeriodsNestNeverAndEndOnce)
{
    // The writer works on plain memory too, so the test can look at the raw slot; the alignment
    // suits the 64-bit fields read through the cast.
    alignas(8) char slot[SLOT_SIZE];
    PerformanceWriter writer(slot, sizeof(slot), std::string(40, 'n'));
    const auto& shm = *reinterpret_cast<const StreamSlot*>(slot);
    // A name of 40 characters is cut to 32 and fills the whole field, leaving no terminator inside
    // it, so a reader has to bound the length.
    EXPECT_EQ(std::string(shm.head.name, SIZE_STREAM_NAME), std::string(32, 'n'));
    EXPECT_EQ(shm.records[5].idleBegin, shm.head.startTime) << "every stage of a new slot starts idle";

    writer.beginIdle(ModuleType::DEDUPING); // already idle: no-op
    EXPECT_EQ(shm.records[6].idleBegin, shm.head.startTime);
    writer.endIdle(ModuleType::DEDUPING);
    // Zero in idleBegin means the stage is running. A second endIdle must see that and leave
    // idleDuration as it is, or it would count a period that had no beginning.
    EXPECT_EQ(shm.records[6].idleBegin, 0u);
    const uint64_t idle = shm.records[6].idleDuration;
    writer.endIdle(ModuleType::DEDUPING);
    EXPECT_EQ(shm.records[6].idleDuration, idle);
    writer.beginIdle(ModuleType::DEDUPING);
    EXPECT_NE(shm.records[6].idleBegin, 0u);

    expectError<orvik::exception::InvalidArgument>([] { PerformanceWriter(nullptr, SLOT_SIZE, "x"); }, "bad parameter");
}

TEST(SpeedTextTest, UnitsChangeOnlyAboveTheirFactor)
{
    // A value equal to the factor keeps its unit; only a larger one moves up, so 1536 becomes 1.50
    // KB. TB is the last unit, and above 1024 of them the text is empty.
    EXPECT_EQ(toByteUnit(1024), "1024.00 B");
    EXPECT_EQ(toByteUnit(1536), "1.50 KB");
    EXPECT_EQ(toByteUnit(1048576), "1024.00 KB");
    EXPECT_EQ(toByteUnit(1024.0 * 1024 * 1024 * 1024 * 1024), "1024.00 TB");
    EXPECT_EQ(toByteUnit(2000.0 * 1024 * 1024 * 1024 * 1024), "");
    EXPECT_EQ(toChunkUnit(1000), "1000 C");
    EXPECT_EQ(toChunkUnit(1001), "1 KC");
    // Chunk counts step by 1000 and are rounded to whole numbers: 2600000 becomes 2.6 and prints
    // as 3.
    EXPECT_EQ(toChunkUnit(2600000), "3 MC");
    EXPECT_EQ(shortenPrecision(3.14159, 2), "3.14");
    // Run time over total time as a percentage: 3 / 4 is 75.00. A total of zero gives 0.00 instead
    // of a division by zero.
    EXPECT_EQ(strRatio({0, 3, 4, 0}), "75.00");
    EXPECT_EQ(strRatio({}), "0.00");

    PerformanceRecord record;
    record.modType = ModuleType::UPLOADING;
    record.throughput = 2097152;
    EXPECT_EQ(record.getColumnVal(2), "2.00 MB/sec");
    // The module decides the unit of column 1: this stage counts chunks, so 1500 is rounded to 2
    // KC.
    record.modType = ModuleType::BUFFERING_UPLOAD;
    record.bytes = 1500;
    EXPECT_EQ(record.getColumnVal(1), "2 KC");
    EXPECT_EQ(record.getColumnVal(5), "error");
    // MAX is no real module, so the column whose unit depends on the module throws, while column 4
    // does not look at it and still answers.
    record.modType = ModuleType::MAX;
    expectError<orvik::exception::Exception>([&] { record.getColumnVal(1); }, "bad module id [18]");
    EXPECT_EQ(record.getColumnVal(4), "0");
}

} // namespace
