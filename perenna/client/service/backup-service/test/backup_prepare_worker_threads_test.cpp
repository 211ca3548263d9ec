#include "event-handlers/backup/pipeline/backup_prepare_worker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "helper/image_helper.h"
#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/command.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/loop_device.h"
#include "palisor/testing/random_bytes.h"
#include "palisor/testing/temp_dir.h"
#include "pipeline_manager.h"
#include "support/record_collector.h"
#include "system-db/system_db.h"
#include "utility/backup_data_manager.h"

namespace {

constexpr uint64_t kTask = 41;
constexpr uint64_t kKiB = 1024;
constexpr const char* kImageName = "D(disk-a)_{2}.img";

DiskInterval diskInterval(const std::string& device, uint64_t source, uint64_t destination, uint64_t length,
                          int32_t type = 2)
{
    DiskInterval interval;
    interval.device_name = device;
    interval.path = device;
    interval.snapshot_id = "snap-" + std::to_string(destination);
    interval.type = type;
    interval.source_start = source;
    interval.source_end = source + length;
    interval.destination_start = destination;
    interval.destination_end = destination + length;
    interval.disk_start = destination;
    interval.disk_end = destination + length;
    return interval;
}

class PrepareWorker : public palisor::testing::CapturedLogTest<Logger> {
protected:
    void SetUp() override
    {
        CapturedLogTest::SetUp();
        ASSERT_EQ(SystemDB::initialize(dir / "system.db"), 0);
        BackupDataManager::getInstance().resetProgress();
    }
    void TearDown() override { SystemDB::deinitialize(); }

    // One image of `size` bytes made of `intervals`, resumed at `resumeOffset` (0: a new run).
    void startRun(uint64_t size, std::vector<DiskInterval> intervals, uint64_t resumeOffset = 0,
                  int32_t diskNumber = -1)
    {
        SnapshotInfo snapshot;
        DiskImage image;
        image.disk_number = diskNumber;
        image.image_name = kImageName;
        image.size = size;
        image.intervals = std::move(intervals);
        snapshot.disk_images = {image};
        BaseImageInfo base;
        base.full_backup = true;
        snapshot.base_images[kImageName] = base;
        ASSERT_EQ(context.setSnapshotInfo(snapshot, false), 0);
        BackupRestoreEvent event;
        event.id = 3;
        event.running_task_id = kTask;
        event.snapshot_id = 17;
        ASSERT_EQ(context.setEvent(event, false), 0);
        ASSERT_TRUE(context.initResumeInfo());
        if (resumeOffset != 0) {
            ResumeInfo resume = context.getResumeInfo();
            resume.image_info_map[key].offset = resumeOffset;
            ASSERT_EQ(SystemDB::updateResumeImageInfoMap(resume), 0);
            ASSERT_TRUE(context.loadResumeInfo(kTask));
        }
    }

    std::vector<PObject> runPipeline()
    {
        BackupPrepareWorker worker(&context);
        RecordCollector collector;
        PipelineManager manager;
        manager.addWorker(&worker);
        manager.addWorker(&collector);
        manager.setMaxProcessingObjects(50);
        manager.process();
        EXPECT_TRUE(palisor::testing::eventually([&] { return manager.isFinished(); }));
        return collector.take();
    }

    // The data and range records must cover [from, size) once, in order, and data must equal the device's bytes.
    void expectTiles(const std::vector<PObject>& records, uint64_t from, uint64_t size, const std::string& device,
                     const std::vector<DiskInterval>& intervals)
    {
        uint64_t next = from;
        for (const PObject& record : records) {
            if (!record.isMember("offset")) {
                continue;
            }
            ASSERT_EQ(record.get("image_uuid").asString(), key);
            const uint64_t offset = record.get("offset").asUInt64();
            const uint64_t length = record.get("length").asUInt64();
            ASSERT_EQ(offset, next) << "records leave a gap or overlap at " << next;
            ASSERT_GT(length, 0u);
            next = offset + length;
            if (!record.isMember("buffer")) {
                continue;
            }
            const PObject::Binary& buffer = record.get("buffer").asBinary();
            ASSERT_EQ(buffer.size(), length);
            for (const DiskInterval& interval : intervals) {
                if (offset >= interval.destination_start && offset < interval.destination_end) {
                    const uint64_t source = offset - interval.destination_start + interval.source_start;
                    EXPECT_EQ(std::memcmp(buffer.data(), device.data() + source, length), 0) << "data at " << offset;
                }
            }
        }
        EXPECT_EQ(next, size);
    }

    static std::vector<std::string> markers(const std::vector<PObject>& records)
    {
        std::vector<std::string> kinds;
        for (const PObject& record : records) {
            if (record.isMember("init_interval")) {
                kinds.push_back("init " + record.get("snapshot_path").asString() + " at " +
                                std::to_string(record.get("interval_offset").asUInt64()) +
                                (record.get("resume").asBool() ? " resumed" : ""));
            } else if (record.isMember("last_interval")) {
                kinds.push_back("last " + record.get("snapshot_id").asString());
            }
        }
        return kinds;
    }

    BackupContext context;
    const std::string key = ImageHelper::getImageUuid(kImageName);
};

TEST_F(PrepareWorker, IntervalsOfOneImageTileItOnceInOrderWithHolesBetweenThem)
{
    const std::string bytes = palisor::testing::randomBytes(40 * kKiB, 7);
    const std::string device = dir / "disk";
    palisor::testing::writeFile(device, bytes);
    // Holes before, between and after the intervals; the second is shifted off the 4096-byte grid.
    const std::vector<DiskInterval> intervals = {
        diskInterval(device, 0, 4 * kKiB, 8 * kKiB),
        diskInterval(device, 12 * kKiB, 16 * kKiB + 512, 7 * kKiB),
        diskInterval(device, 24 * kKiB, 28 * kKiB, 8 * kKiB),
    };
    startRun(64 * kKiB, intervals);
    const std::vector<PObject> records = runPipeline();

    expectTiles(records, 0, 64 * kKiB, bytes, intervals);
    EXPECT_EQ(markers(records),
              (std::vector<std::string>{"init " + device + " at 4096", "last snap-4096", "init " + device + " at 16896",
                                        "last snap-16896", "init " + device + " at 28672", "last snap-28672"}));
    EXPECT_TRUE(context.getPipelineStatus().empty());
    EXPECT_TRUE(context.getResumeInfo().image_info_map.at(key).has_full_backup == false);
}

TEST_F(PrepareWorker, AnIntervalAtOffsetZeroThatFillsTheImageHasNoHoles)
{
    const std::string bytes = palisor::testing::randomBytes(16 * kKiB, 8);
    const std::string device = dir / "disk";
    palisor::testing::writeFile(device, bytes);
    const std::vector<DiskInterval> intervals = {diskInterval(device, 0, 0, 16 * kKiB)};
    startRun(16 * kKiB, intervals);
    const std::vector<PObject> records = runPipeline();

    expectTiles(records, 0, 16 * kKiB, bytes, intervals);
    for (const PObject& record : records) {
        EXPECT_FALSE(record.isMember("offset") && !record.isMember("buffer")) << "a hole record " << record.toString();
    }
}

TEST_F(PrepareWorker, TheSnapshotIsReadNotTheLiveVolumeItWasTakenOf)
{
    const std::string snapshotBytes = palisor::testing::randomBytes(16 * kKiB, 9);
    const std::string snapshot = dir / "snapshot";
    const std::string live = dir / "live-volume";
    palisor::testing::writeFile(snapshot, snapshotBytes);
    palisor::testing::writeFile(live, palisor::testing::randomBytes(16 * kKiB, 10));
    DiskInterval interval = diskInterval(snapshot, 0, 0, 16 * kKiB, 1);
    interval.device_name = live;
    startRun(16 * kKiB, {interval});
    const std::vector<PObject> records = runPipeline();

    expectTiles(records, 0, 16 * kKiB, snapshotBytes, {interval});
}

TEST_F(PrepareWorker, AResumedImageSkipsEndedIntervalsResumesInsideOneAndReadsLaterOnesWhole)
{
    const std::string bytes = palisor::testing::randomBytes(40 * kKiB, 7);
    const std::string device = dir / "disk";
    palisor::testing::writeFile(device, bytes);
    const std::vector<DiskInterval> intervals = {
        diskInterval(device, 0, 4 * kKiB, 8 * kKiB),
        diskInterval(device, 12 * kKiB, 16 * kKiB, 8 * kKiB),
        diskInterval(device, 24 * kKiB, 28 * kKiB, 8 * kKiB),
    };
    startRun(40 * kKiB, intervals, 20 * kKiB);
    const std::vector<PObject> records = runPipeline();

    expectTiles(records, 20 * kKiB, 40 * kKiB, bytes, intervals);
    EXPECT_EQ(markers(records), (std::vector<std::string>{"init " + device + " at 16384 resumed", "last snap-16384",
                                                          "init " + device + " at 28672", "last snap-28672"}));
    ASSERT_GT(records.size(), 1u);
    EXPECT_TRUE(records[1].isMember("buffer")) << "no leading hole before the resume point";
}

TEST_F(PrepareWorker, SkippedIntervalsSendOnlyUnusedChangedRangesInsideTheirBounds)
{
    const std::string device = dir / "disk";
    palisor::testing::writeFile(device, std::string(16 * kKiB, 'x'));
    const std::vector<DiskInterval> intervals = {diskInterval(device, 0, 4 * kKiB, 8 * kKiB, 4),
                                                 diskInterval(device, 8 * kKiB, 12 * kKiB, 4 * kKiB, 5)};
    startRun(20 * kKiB, intervals);
    const std::vector<PObject> records = runPipeline();

    expectTiles(records, 0, 20 * kKiB, "", {});
    EXPECT_TRUE(markers(records).empty());
    std::vector<std::vector<uint64_t>> ranges;
    for (const PObject& record : records) {
        ranges.push_back({record.get("offset").asUInt64(), record.get("length").asUInt64(), record.get("used").asBool(),
                          record.get("changed").asBool()});
    }
    EXPECT_EQ(ranges, (std::vector<std::vector<uint64_t>>{{0, 4 * kKiB, 0, 0},
                                                          {4 * kKiB, 8 * kKiB, 0, 1},
                                                          {12 * kKiB, 4 * kKiB, 0, 1},
                                                          {16 * kKiB, 4 * kKiB, 0, 0}}));
}

TEST_F(PrepareWorker, ADeviceThatCannotBeOpenedIsCoveredAsUnchangedAndMarkedFailed)
{
    const std::string device = dir / "missing-disk";
    const std::vector<DiskInterval> intervals = {diskInterval(device, 0, 0, 8 * kKiB)};
    startRun(8 * kKiB, intervals);
    const std::vector<PObject> records = runPipeline();

    // The device cannot be opened: the interval is covered as unchanged, marked failed and closed.
    expectTiles(records, 0, 8 * kKiB, "", {});
    for (const PObject& record : records) {
        if (record.isMember("offset")) {
            EXPECT_TRUE(record.get("used").asBool());
            EXPECT_FALSE(record.get("changed").asBool());
        }
    }
    EXPECT_EQ(markers(records), (std::vector<std::string>{"init " + device + " at 0", "last snap-0"}));
    EXPECT_EQ(context.getSnapshotInfo().disk_images[0].intervals[0].type, 4);
    EXPECT_NE(log().find("open file '" + device + "' failed, 2"), std::string::npos);
}

TEST_F(PrepareWorker, AnImageWithoutAResumeEntryEndsTheRunWithError)
{
    const std::string device = dir / "disk";
    palisor::testing::writeFile(device, std::string(8 * kKiB, 'x'));
    startRun(8 * kKiB, {diskInterval(device, 0, 0, 8 * kKiB)});
    SnapshotInfo snapshot = context.getSnapshotInfo();
    snapshot.disk_images[0].image_name = "D(other).img";
    ASSERT_EQ(context.setSnapshotInfo(snapshot, false), 0);

    EXPECT_TRUE(runPipeline().empty());
    EXPECT_EQ(context.getPipelineStatus(), "error");
    EXPECT_NE(
        log().find("image name 'D(other).img' with image key 'D(other)' not found in image_info_map { D(disk-a) }"),
        std::string::npos);
}

TEST(PrepareClusterSize, LayoutValuesAreUsedOnlyWhenAPowerOfTwoFrom512BytesTo1MiB)
{
    struct Row {
        int32_t diskNumber;
        int32_t bytesPerSector;
        int32_t sectorsPerCluster;
        int32_t expected;
    } rows[] = {
        {-1, 512, 1, 4096}, {0, 512, 1, 512}, {0, 4096, 256, 1048576}, {0, 4096, 512, 4096},
        {0, 512, 3, 4096},  {0, 0, 8, 4096},  {0, 512, -1, 4096},      {7, 512, 1, 4096},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.diskNumber) + " " + std::to_string(row.bytesPerSector) + "x" +
                     std::to_string(row.sectorsPerCluster));
        SnapshotInfo snapshot;
        VolumeInfo volume;
        volume.bytes_per_sector = row.bytesPerSector;
        volume.sectors_per_cluster = row.sectorsPerCluster;
        snapshot.device_spec.disk_layout[0] = {volume};
        EXPECT_EQ(intervalClusterSize(snapshot, row.diskNumber), row.expected);
    }
}

TEST_F(PrepareWorker, ABadClusterIsSkippedAsItsOwnRangeNeverMergedWithItsNeighbour)
{
    // Two bad clusters on either side of the first 1 MiB read: the reader reports them one by one.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a loop device";
    }
    palisor::testing::makeSparseFile(dir / "ext4.img", 16 * 1024 * kKiB);
    palisor::testing::writeFile(dir / "bad.txt", "255\n256\n");
    palisor::testing::runChecked({"mkfs.ext4", "-q", "-F", "-b", "4096", "-l", dir / "bad.txt", dir / "ext4.img"});
    const std::string bytes = palisor::testing::readFile(dir / "ext4.img");
    const palisor::testing::LoopDevice loop(dir / "ext4.img");
    std::vector<DiskInterval> intervals = {diskInterval(loop.path(), 0, 0, bytes.size(), 1)};
    intervals[0].alias_name = "data";
    startRun(bytes.size(), intervals);
    const std::vector<PObject> records = runPipeline();

    expectTiles(records, 0, bytes.size(), bytes, intervals);
    std::vector<std::vector<uint64_t>> bad;
    for (const PObject& record : records) {
        const uint64_t offset = record.get("offset").asUInt64();
        if (record.isMember("offset") && !record.isMember("buffer") && offset >= 255 * 4096 && offset < 257 * 4096) {
            bad.push_back(
                {offset, record.get("length").asUInt64(), record.get("used").asBool(), record.get("changed").asBool()});
        }
    }
    EXPECT_EQ(bad, (std::vector<std::vector<uint64_t>>{{255 * 4096, 4096, 1, 0}, {256 * 4096, 4096, 1, 0}}));
    EXPECT_TRUE(context.getResumeInfo().has_full_backup);
    EXPECT_TRUE(records.back().isMember("last_interval"));
    ASSERT_GT(records.size(), 2u);
    EXPECT_TRUE(records[records.size() - 2].isMember("log_interval")) << "the last volume ends with its end record";
}

} // namespace
