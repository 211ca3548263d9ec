/*
 * Runs the stage that turns the disk intervals of a snapshot into pipeline records, and checks
 * what it sends on. startRun fills the run context and its resume information, runPipeline puts
 * the worker in front of a collector, and expectTiles and markers examine the collected records.
 * The central rule is that data and range records cover the image from the start or resume point
 * to its end, once and in order, even when a device fails. Later tests add an ext4 volume on a
 * loop device, forced read errors, and the log entries a server receives. The system database must
 * be open before a context is filled.
 */
#include "event-handlers/backup/pipeline/backup_prepare_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <agent-backup-utils/platform/linux/snapshot-driver.h>

#include "event-handlers/backup/file/block_file_reader.h"
#include "event-handlers/backup/file/disk_image_file.h"
#include "orvik/logger.h"
#include "orvik/os/fs_util.h"
#include "orvik/utility"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/command.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/fake_snapshot_driver.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loop_device.h"
#include "palisor/testing/loopback_management_rest.h"
#include "palisor/testing/random_bytes.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/api_service.h"
#include "pipeline_manager.h"
#include "queues/client_log_queue.h"
#include "records/image_helper.h"
#include "records/json_text.h"
#include "services/client-log-upload.h"
#include "state/backup_data_manager.h"
#include "support/record_collector.h"
#include "support/rest_api.h"
#include "support/snaptool_stand_in.h"
#include "system-db/system_db.h"
#include "utility/control_utility.h"

namespace {

constexpr uint64_t kTask = 41;
constexpr uint64_t kKiB = 1024;
// The part before "_{2}.img", D(disk-a), is the key under which the resume information and the
// records refer to this image.
constexpr const char* kImageName = "D(disk-a)_{2}.img";

// Source positions lie on the device and destination positions in the image, with ends exclusive.
// The snapshot id is taken from the destination, so an end marker shows which interval it closes.
// For example, source 12 KiB, destination 16 KiB + 512 and length 7 KiB read bytes 12288 to 19456
// into 16896 to 24064, with the id "snap-16896".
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
    // The database is opened afresh in the test's own directory because startRun writes to it. The
    // progress belongs to a process-wide manager and would otherwise carry over from the test
    // before.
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
        // The base entry asks for a full backup, so an interval of type 1 is read whole and needs
        // no earlier snapshot. Without an entry for the image such an interval would end the run
        // with an error.
        base.full_backup = true;
        snapshot.base_images[kImageName] = base;
        ASSERT_EQ(context.setSnapshotInfo(snapshot, false), 0);
        BackupRestoreEvent event;
        event.id = 3;
        event.running_task_id = kTask;
        event.snapshot_id = 17;
        event.task_uuid = "task-5";
        event.result_uuid = "result-5";
        ASSERT_EQ(context.setEvent(event, false), 0);
        // Comes after the snapshot and the event, because the resume entries are made for the
        // images the snapshot holds at this moment.
        ASSERT_TRUE(context.initResumeInfo());
        if (resumeOffset != 0) {
            // Takes the way a restarted run takes: the offset is written to the database and
            // loaded again under the task id. Changing the returned copy alone would not reach the
            // context.
            ResumeInfo resume = context.getResumeInfo();
            resume.image_info_map[key].offset = resumeOffset;
            ASSERT_EQ(SystemDB::updateResumeImageInfoMap(resume), 0);
            ASSERT_TRUE(context.loadResumeInfo(kTask));
        }
    }

    std::vector<PObject> runPipeline()
    {
        // The manager is declared last and so is destroyed first, while the two stages it points
        // to still exist.
        BackupPrepareWorker worker(&context);
        RecordCollector collector;
        PipelineManager manager;
        // The order of adding is the order of the stages, so the collector has to follow the
        // worker to receive its records.
        manager.addWorker(&worker);
        manager.addWorker(&collector);
        manager.setMaxProcessingObjects(50);
        manager.process();
        // The stages run on threads of their own. Taking the records before the manager has
        // finished could return only part of them.
        EXPECT_TRUE(palisor::testing::eventually([&] { return manager.isFinished(); }));
        return collector.take();
    }

    // The data and range records must cover [from, size) once, in order, and data must equal the device's bytes.
    void expectTiles(const std::vector<PObject>& records, uint64_t from, uint64_t size, const std::string& device,
                     const std::vector<DiskInterval>& intervals)
    {
        // The next expected position, moved on by each record. A gap makes the following offset
        // too large and an overlap makes it too small. Markers have no offset and are passed over.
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
            // A range record without data counts for the coverage but has no bytes to compare.
            if (!record.isMember("buffer")) {
                continue;
            }
            const PObject::Binary& buffer = record.get("buffer").asBinary();
            ASSERT_EQ(buffer.size(), length);
            for (const DiskInterval& interval : intervals) {
                if (offset >= interval.destination_start && offset < interval.destination_end) {
                    // Translates an image position back to the device. With destination 16384 and
                    // source 12288, a record at 20480 is compared with the device bytes from 16384
                    // on.
                    const uint64_t source = offset - interval.destination_start + interval.source_start;
                    EXPECT_EQ(std::memcmp(buffer.data(), device.data() + source, length), 0) << "data at " << offset;
                }
            }
        }
        // The loop notices gaps between records only; this check catches a run that stops before
        // the end of the image.
        EXPECT_EQ(next, size);
    }

    // Reduces the start and end records to short texts such as "init /path at 4096 resumed" and
    // "last snap-4096", so that one comparison covers their number, order and content. Other
    // records are left out.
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
    // Random content makes a read from a wrong position visible, which a repeated byte would hide.
    const std::string bytes = palisor::testing::randomBytes(40 * kKiB, 7);
    const std::string device = dir / "disk";
    palisor::testing::writeFile(device, bytes);
    // Holes before, between and after the intervals; the second is shifted off the 4096-byte grid.
    const std::vector<DiskInterval> intervals = {
        diskInterval(device, 0, 4 * kKiB, 8 * kKiB),
        diskInterval(device, 12 * kKiB, 16 * kKiB + 512, 7 * kKiB),
        diskInterval(device, 24 * kKiB, 28 * kKiB, 8 * kKiB),
    };
    // The intervals fill 4 to 12, 16.5 to 23.5 and 28 to 36 KiB of the image. That leaves four
    // holes: 0 to 4, 12 to 16.5, 23.5 to 28 and 36 to 64 KiB.
    startRun(64 * kKiB, intervals);
    const std::vector<PObject> records = runPipeline();

    expectTiles(records, 0, 64 * kKiB, bytes, intervals);
    // The second start, 16896, is 16 * 1024 + 512: the shift by half a KiB must not be rounded to
    // the cluster grid.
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
    // The gaps before and after this interval have length 0. They must produce no record at all,
    // not an empty one.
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
    // Type 1 with a path that differs from the device name. Both files have the same size but
    // different bytes, so reading the live volume would pass the coverage check and fail the
    // comparison of the data.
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
    // The run resumes at 20 KiB. The interval from 4 to 12 KiB has ended, the one from 16 to 24
    // KiB goes on at its middle, from 16 KiB on the device, and the one from 28 to 36 KiB is read
    // whole.
    startRun(40 * kKiB, intervals, 20 * kKiB);
    const std::vector<PObject> records = runPipeline();

    expectTiles(records, 20 * kKiB, 40 * kKiB, bytes, intervals);
    // The start record of the resumed interval still gives the interval's own beginning, 16384,
    // and not the resume point, 20480. The ended interval leaves no markers.
    EXPECT_EQ(markers(records), (std::vector<std::string>{"init " + device + " at 16384 resumed", "last snap-16384",
                                                          "init " + device + " at 28672", "last snap-28672"}));
    // The first record is the start marker, so the second has to be data already.
    ASSERT_GT(records.size(), 1u);
    EXPECT_TRUE(records[1].isMember("buffer")) << "no leading hole before the resume point";
}

TEST_F(PrepareWorker, SkippedIntervalsSendOnlyUnusedChangedRangesInsideTheirBounds)
{
    const std::string device = dir / "disk";
    palisor::testing::writeFile(device, std::string(16 * kKiB, 'x'));
    // Types 4 and 5 are not read. The device exists and is full of 'x', so an attempt to read it
    // would show up as data.
    const std::vector<DiskInterval> intervals = {diskInterval(device, 0, 4 * kKiB, 8 * kKiB, 4),
                                                 diskInterval(device, 8 * kKiB, 12 * kKiB, 4 * kKiB, 5)};
    startRun(20 * kKiB, intervals);
    const std::vector<PObject> records = runPipeline();

    expectTiles(records, 0, 20 * kKiB, "", {});
    EXPECT_TRUE(markers(records).empty());
    // Each row is offset, length, used and changed. Holes are unused and unchanged, while skipped
    // intervals are unused but changed. The two skipped ranges meet at 12 KiB with equal flags and
    // still stay separate records.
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
    // Nothing is ever written to this path, so opening it fails with error 2, ENOENT.
    const std::vector<DiskInterval> intervals = {diskInterval(device, 0, 0, 8 * kKiB)};
    startRun(8 * kKiB, intervals);
    const std::vector<PObject> records = runPipeline();

    // The device cannot be opened: the interval is covered as unchanged, marked failed and closed.
    expectTiles(records, 0, 8 * kKiB, "", {});
    for (const PObject& record : records) {
        if (record.isMember("offset")) {
            // Used but unchanged sets a failed interval apart from a hole, which is unused, and
            // from a skipped one, which is reported as changed.
            EXPECT_TRUE(record.get("used").asBool());
            EXPECT_FALSE(record.get("changed").asBool());
        }
    }
    EXPECT_EQ(markers(records), (std::vector<std::string>{"init " + device + " at 0", "last snap-0"}));
    // The stage turns the type from 2 into 4 in the context's snapshot, not in the local list, so
    // the context has to be asked for it.
    EXPECT_EQ(context.getSnapshotInfo().disk_images[0].intervals[0].type, 4);
    EXPECT_NE(log().find("open file '" + device + "' failed, 2"), std::string::npos);
}

TEST_F(PrepareWorker, AnImageWithoutAResumeEntryEndsTheRunWithError)
{
    const std::string device = dir / "disk";
    palisor::testing::writeFile(device, std::string(8 * kKiB, 'x'));
    startRun(8 * kKiB, {diskInterval(device, 0, 0, 8 * kKiB)});
    // The image is renamed only after its resume entry was made. The snapshot then asks for
    // D(other) while the map knows just D(disk-a).
    SnapshotInfo snapshot = context.getSnapshotInfo();
    snapshot.disk_images[0].image_name = "D(other).img";
    ASSERT_EQ(context.setSnapshotInfo(snapshot, false), 0);

    // The run ends before the first record is sent, so a later stage never sees part of an image
    // it cannot account for.
    EXPECT_TRUE(runPipeline().empty());
    EXPECT_EQ(context.getPipelineStatus(), "error");
    EXPECT_NE(
        log().find("image name 'D(other).img' with image key 'D(other)' not found in image_info_map { D(disk-a) }"),
        std::string::npos);
}

TEST(PrepareClusterSize, LayoutValuesAreUsedOnlyWhenAPowerOfTwoFrom512BytesTo1MiB)
{
    // The size is the product of the two layout values, with 4096 as the fallback. 512 * 1 and
    // 4096 * 256 = 1 MiB are the accepted limits, 4096 * 512 = 2 MiB is too large, and 512 * 3 =
    // 1536 is no power of two. Zero and negative products fall back as well.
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
        // Only disk 0 has a layout, so the rows for disks -1 and 7 get the fallback although their
        // values are valid.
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
    // With 4096-byte blocks, block 255 ends exactly at 1 MiB and block 256 begins there, so the
    // two lie on either side of the read boundary. mkfs.ext4 records the listed blocks as bad.
    palisor::testing::writeFile(dir / "bad.txt", "255\n256\n");
    palisor::testing::runChecked({"mkfs.ext4", "-q", "-F", "-b", "4096", "-l", dir / "bad.txt", dir / "ext4.img"});
    // The image is read after mkfs and before the loop device is attached, so the bytes are those
    // the stage should find.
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
    // Two rows of 4096 bytes are expected, used and unchanged. Merging them would give a single
    // row of 8192 bytes.
    EXPECT_EQ(bad, (std::vector<std::vector<uint64_t>>{{255 * 4096, 4096, 1, 0}, {256 * 4096, 4096, 1, 0}}));
    EXPECT_TRUE(context.getResumeInfo().has_full_backup);
    EXPECT_TRUE(records.back().isMember("last_interval"));
    // Guards the access to the last but one record below, which would run out of bounds on a
    // shorter list.
    ASSERT_GT(records.size(), 2u);
    EXPECT_TRUE(records[records.size() - 2].isMember("log_interval")) << "the last volume ends with its end record";
}

// An ext4 volume with files spread over its block groups, so that its used map has gaps of every width: the stage
// reads it with several reads at once, near pieces together, and still sends the reader's own pieces.
class PrepareWorkerOnAVolume : public PrepareWorker {
protected:
    void SetUp() override
    {
        PrepareWorker::SetUp();
        // The skip comes after the base set-up, so the clean-up that still follows finds the
        // database it has to close.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for a loop device";
        }
        makeVolume();
        loop = std::make_unique<palisor::testing::LoopDevice>(dir / "ext4.img");
        // One interval covers the whole volume at source and destination 0, so offsets on the
        // device and in the image are the same numbers.
        intervals = {diskInterval(loop->path(), 0, 0, bytes.size(), 1)};
    }

    void makeVolume()
    {
        const std::filesystem::path files = dir / "files";
        std::filesystem::create_directories(files);
        // The sizes run in cycles of five, from about 5000 bytes to about 1.2 MB: file 4 has 4 *
        // 300 KiB + 5004 = 1233804 bytes. The seed changes too, so no two files share their
        // content by design.
        for (int i = 0; i < 24; ++i) {
            palisor::testing::writeFile(files / ("f" + std::to_string(i)),
                                        palisor::testing::randomBytes((i % 5) * 300 * kKiB + 5000 + i, 100 + i));
        }
        palisor::testing::makeSparseFile(dir / "ext4.img", 64 * 1024 * kKiB);
        // Groups of 2048 blocks of 4096 bytes are 8 MiB each, so the 64 MiB image has eight of
        // them. The option -d copies the files in without mounting the volume.
        palisor::testing::runChecked(
            {"mkfs.ext4", "-q", "-F", "-b", "4096", "-g", "2048", "-d", files.string(), dir / "ext4.img"});
        bytes = palisor::testing::readFile(dir / "ext4.img");
    }

    // The data pieces the block reader alone gives for the volume's used map.
    std::vector<std::pair<uint64_t, uint64_t>> piecesAlone(const DiskInterval& interval)
    {
        // The file object receives a pointer to this map, so the map is declared first and
        // outlives it.
        agentbackuputils::UsedContext used;
        uint64_t usedBytes = 0;
        uint64_t excludedBytes = 0;
        // Fills the used map the reader follows. A failure here would make the pieces below
        // meaningless, hence the check.
        EXPECT_EQ(ControlUtility::calcVolumeBackupSize(interval, usedBytes, excludedBytes, used), 0);
        const auto file = DiskImageFile::create(&used, nullptr, nullptr);
        EXPECT_EQ(file->open(interval.path), 0);
        BlockFileReader reader;
        reader.setFile(file);
        reader.setEnd(interval.source_end);
        // Pieces are limited to 1 MiB. The read size, block size and alignment decide where pieces
        // are cut, so they have to agree with the stage's own settings for the comparison to hold.
        reader.setReadSize(1024 * kKiB);
        reader.setFallbackBlockSize(4096);
        reader.setAlignment(4096, 0);
        reader.setSectorSize(file->getSectorSize());
        EXPECT_EQ(reader.init(), 0);
        std::vector<std::pair<uint64_t, uint64_t>> pieces;
        while (!reader.isEnd()) {
            const ReadResult result = reader.readNext();
            // Only data adds a piece; other results just move the reader on. The buffer of a data
            // result belongs to the caller and is released with free.
            if (result.code == ReadCode::Data) {
                pieces.emplace_back(result.offset, result.length);
                std::free(result.buffer);
            }
        }
        return pieces;
    }

    // Collects the records that carry bytes and leaves out holes, unchanged ranges and markers, so
    // the list can be compared with piecesAlone.
    static std::vector<std::pair<uint64_t, uint64_t>> dataPieces(const std::vector<PObject>& records)
    {
        std::vector<std::pair<uint64_t, uint64_t>> pieces;
        for (const PObject& record : records) {
            if (record.isMember("buffer")) {
                pieces.emplace_back(record.get("offset").asUInt64(), record.get("length").asUInt64());
            }
        }
        return pieces;
    }

    std::string bytes;
    // Created only after the image file exists, and released with the fixture.
    std::unique_ptr<palisor::testing::LoopDevice> loop;
    std::vector<DiskInterval> intervals;
};

TEST_F(PrepareWorkerOnAVolume, TheUsedPiecesAreSentAsTheReaderGivesThemByteForByteInImageOrder)
{
    // The reference comes from the reader working alone, one read after another. The stage must
    // give the same pieces even though it reads several at once.
    const auto expected = piecesAlone(intervals[0]);
    startRun(bytes.size(), intervals);
    const std::vector<PObject> records = runPipeline();

    expectTiles(records, 0, bytes.size(), bytes, intervals);
    EXPECT_EQ(dataPieces(records), expected);
    ASSERT_GT(expected.size(), 2u);
    // Covering 64 MiB in pieces of at most 1 MiB takes at least 64 of them. Fewer prove that parts
    // were left out, so the test really meets gaps.
    EXPECT_LT(expected.size(), bytes.size() / (1024 * kKiB)) << "the used map leaves gaps";
}

// Fails each read of the volume that begins at or past `g_failFrom` with EAGAIN, as a disk past a bad spot: which
// reads fail does not hang on how the stage's reading threads and the pipeline's other reads interleave.
std::atomic<dev_t> g_volume{0};
// Atomic, like the device number, because the hook may be called from several threads at once.
std::atomic<uint64_t> g_failFrom{0};
// Returning 0 lets the call go ahead, and any other value is the error it fails with. Writes,
// ordinary files and other devices pass untouched, so the database keeps working during the run.
int failReadsOfTheVolumePastAPoint(orvik::os::IoCall call, orvik::os::FileHandle fd, size_t&)
{
    struct stat file {};
    // The device number is compared through st_rdev, the device a node stands for; st_dev would
    // name the file system the node lies in.
    if (call != orvik::os::IoCall::Read || ::fstat(fd, &file) != 0 || !S_ISBLK(file.st_mode) ||
        file.st_rdev != g_volume.load()) {
        return 0;
    }
    // A positioned read brings its offset with it. For a plain read the position is asked from the
    // descriptor, and seeking by 0 does not move it.
    const std::optional<uint64_t> offset = orvik::os::ioFaultOffset();
    const off_t at = offset ? static_cast<off_t>(*offset) : ::lseek(fd, 0, SEEK_CUR);
    return at >= static_cast<off_t>(g_failFrom.load()) ? EAGAIN : 0;
}

TEST_F(PrepareWorkerOnAVolume, AReadFailingMidFlightEndsTheIntervalWithTheRestUnchangedFromTheFailingPiece)
{
    const auto pieces = piecesAlone(intervals[0]);
    ASSERT_GT(pieces.size(), 3u);
    struct stat volume {};
    ASSERT_EQ(::stat(loop->path().c_str(), &volume), 0);
    g_volume = volume.st_rdev;
    // The third piece is the first to fail, so there is good data before the bad spot and more of
    // the volume after it.
    g_failFrom = pieces[2].first;
    startRun(bytes.size(), intervals);
    std::vector<PObject> records;
    {
        const palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
        // The hook is process-wide. It is set just for the run and the former one is put back at
        // once, so the checks below read without faults.
        const auto previous = orvik::os::setIoFaultHook(&failReadsOfTheVolumePastAPoint);
        records = runPipeline();
        orvik::os::setIoFaultHook(previous);
        const std::vector<uint32_t> waits = sleeps.requested();
        // 1000000 microseconds are one second. Exactly 30 such waits show that one read went
        // through its retries, and that reads running beside it did not add retries of their own.
        EXPECT_EQ(std::count(waits.begin(), waits.end(), 1000000u), 30) << "the reader's own retries, a second each";
    }

    expectTiles(records, 0, bytes.size(), bytes, intervals);
    // Data up to the failing piece, then only unchanged ranges to the end.
    uint64_t rest = 0;
    // The value 0 stands for "not begun yet", which works because the failing piece lies past the
    // start of the volume. The rest begins at the first range that is used but unchanged; holes
    // are unused and do not count.
    for (const PObject& record : records) {
        if (record.isMember("buffer")) {
            EXPECT_EQ(rest, 0u) << "data after the rest began";
        } else if (record.isMember("offset") && rest == 0 && record.get("used").asBool() &&
                   !record.get("changed").asBool()) {
            rest = record.get("offset").asUInt64();
        }
    }
    ASSERT_GT(rest, 0u);
    EXPECT_GE(rest, g_failFrom.load()) << "a piece before the bad spot is no failing one";
    EXPECT_FALSE(dataPieces(records).empty());
    // The interval ends with the volume, so the logged length is the volume size minus the offset
    // where the rest begins.
    EXPECT_TRUE(capturedLog.contains("interval read error, rest offset: " + std::to_string(rest) +
                                     ", rest length: " + std::to_string(bytes.size() - rest)));
    EXPECT_TRUE(capturedLog.contains("Failed to prepareIntervalData"));
    // A failed interval is still closed, so the stages after this one see its end.
    EXPECT_TRUE(records.back().isMember("last_interval"));
}

// The stand-in snapshot driver, the snapshot tool and the management service's REST half are set up in the child
// that runs the test in a private mount namespace; so is the system database.
class PrepareWorkerReports : public PrepareWorker {
protected:
    // Leaves out the database set-up of PrepareWorker, since each case opens its own in a child
    // process. The parent has none open, so there is nothing to close afterwards either.
    void SetUp() override { CapturedLogTest::SetUp(); }
    void TearDown() override {}
};

// What the management server receives for a failed or a watched interval: each running-task log's id and
// parameters, in order; how the interval ends (marked failed or not, the records that cover it) and what the
// stage logs.
TEST_F(PrepareWorkerReports, EachFailureReachesTheServerWithItsEventIdAndParameters)
{
    constexpr const char* kDetailRoute = "/agent-api/v1/agent/upload-detail-log";
    // What the log service adds to every entry of the run's event.
    constexpr const char* kEvent = R"("id":3,"running_task_id":41,"task_uuid":"task-5","result_uuid":"result-5")";
    const std::string bytes = palisor::testing::randomBytes(16 * kKiB, 11);
    const std::string disk = dir / "disk";
    const std::string folder = dir / "folder";
    palisor::testing::writeFile(disk, bytes);
    std::filesystem::create_directory(folder);
    // Appends the event's members to the ones a row names, so the rows spell out only what is
    // particular to them.
    const auto entry = [&](const std::string& members) { return "{" + members + "," + kEvent + "}"; };
    const std::string started = entry(R"("volume_name":"vol-a")");

    // FullBackup leaves the base entry of startRun as it is, Incremental points it at a stored
    // snapshot, and Missing removes it.
    enum class Base { FullBackup, Incremental, Missing };
    struct Case {
        std::string name;
        std::string path;
        int32_t type;
        // The driver's status for a failed read ("0": none).
        std::string driverStatus;
        Base base;
        // Pairs of log type and parameters. 7012 comes when an interval starts and 7014 closes a
        // failed one, with the cause between them where there is one to report.
        std::vector<std::pair<int, std::string>> received;
        // The interval's type afterwards (4: marked failed) and its start and end records.
        int32_t typeAfter;
        std::vector<std::string> markers;
        std::string logLine;
        std::string pipelineStatus;
        // The reader's one-second waits before it gives up on the read.
        size_t retrySleeps = 0;
    };
    // The errors come from real files: opening a path below a plain file gives 20, ENOTDIR, and a
    // directory opens but gives 21, EISDIR, when read. Such error numbers are sent in decimal. A
    // driver status is sent in hexadecimal, so 26 becomes "1a" and 16 becomes "10", and it ends
    // the interval without the 30 waits of the plain read error.
    const std::vector<Case> cases = {
        {"a copied file whose content changed",
         disk,
         3,
         "0",
         Base::FullBackup,
         {{7012, started}, {7014, started}},
         4,
         {"last snap-0"},
         "file " + disk + " hash is different from before, content is changed",
         ""},
        {"a missing device: a mapped open error",
         dir / "missing",
         2,
         "0",
         Base::FullBackup,
         {{7012, started},
          {7040, entry(R"("volume_name":")" + (dir / "missing") + R"(","error_code":"2")")},
          {7014, started}},
         4,
         {"init " + (dir / "missing") + " at 0", "last snap-0"},
         "open file '" + (dir / "missing") + "' failed, 2",
         ""},
        {"a path below a file: an unmapped open error",
         disk + "/x",
         2,
         "0",
         Base::FullBackup,
         {{7012, started}, {7042, entry(R"("volume_name":")" + disk + R"(/x","error_code":"20")")}, {7014, started}},
         4,
         {"init " + disk + "/x at 0", "last snap-0"},
         "open file '" + disk + "/x' failed, 20",
         ""},
        {"a read error without a driver status: decimal, retried",
         folder,
         2,
         "0",
         Base::FullBackup,
         {{7012, started}, {7020, entry(R"("error_code":"21")")}, {7014, started}},
         4,
         {"init " + folder + " at 0", "last snap-0"},
         "interval read error, rest offset: 0, rest length: 16384",
         "",
         30},
        {"a driver status that maps to no id: hex, no volume",
         folder,
         2,
         "26",
         Base::FullBackup,
         {{7012, started}, {7020, entry(R"("error_code":"1a")")}, {7014, started}},
         4,
         {"init " + folder + " at 0", "last snap-0"},
         "encounter fatal error for file",
         ""},
        {"a driver status with an id of its own: hex and the volume",
         folder,
         2,
         "16",
         Base::FullBackup,
         {{7012, started}, {7043, entry(R"("error_code":"10","volume_name":")" + folder + R"(")")}, {7014, started}},
         4,
         {"init " + folder + " at 0", "last snap-0"},
         "encounter fatal error for file",
         ""},
        {"a volume read whole",
         disk,
         1,
         "0",
         Base::FullBackup,
         {{7012, started}},
         1,
         {"init " + disk + " at 0", "last snap-0"},
         "Volume '' 'vol-a' trigger full backup by server",
         ""},
        {"a volume read by its changed blocks",
         disk,
         1,
         "0",
         Base::Incremental,
         {{7012, entry(R"("volume_name":"vol-a","cbt":true)")}},
         1,
         {"init " + disk + " at 0", "last snap-0"},
         "snapshot id is 'base-uuid' 'this-uuid'",
         ""},
        {"a volume without a base image ends the run",
         disk,
         1,
         "0",
         Base::Missing,
         {},
         1,
         {},
         "Failed to find image name in base_images: '" + std::string(kImageName) + "', go full backup (snpashot id 0)",
         "error"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case in a child of its own: a fresh run context, database, log queue and driver.
        palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor"}, [&] {
            // The plug-in and its info are written before initialize loads them. The driver status
            // is set first as well, so the first failing read already finds it.
            palisor::testing::FakeSnapshotDriver driver("/opt/Zelmora/Palisor/lib");
            driver.writeDriverInfo();
            driver.set("snapshot_error", c.driverStatus);
            driver.set("bitmap", "ff");
            // One block of 65536 bytes is larger than the 16 KiB interval, so a single bit decides
            // about all of it.
            driver.set("block_size", "65536");
            ASSERT_EQ(agentbackuputils::SnapshotDriver::getInstance().initialize(nullptr, nullptr), 0);
            palisor::testing::SnaptoolStandIn snaptool;
            // The two ids are the ones the incremental case expects in its log line.
            snaptool.answer("get_snapshot_uuid_from_volume_name", R"({"success": true, )"
                                                                  R"("previous_snapshot_uuid": "base-uuid", )"
                                                                  R"("current_snapshot_uuid": "this-uuid"})");
            palisor::testing::LoopbackManagementRest rest;
            rest.setStanding("POST", kDetailRoute,
                             palisor::testing::LoopbackManagementRest::json(Json::Value(Json::objectValue)));
            Cache::KVService::getInstance().init(new Cache::MemoryStore);
            palisor::testing::signInTo(rest);
            // Entries of the tests run before this one in the process are no part of it.
            std::list<ClientLog> earlier;
            ClientLogQueue::instance().takeRunningTaskLogs(earlier);
            ClientLogQueue::instance().takeActivityLogs(earlier);
            ASSERT_EQ(SystemDB::initialize(dir / "system.db"), 0);
            BackupDataManager::getInstance().resetProgress();

            DiskInterval interval = diskInterval(c.path, 0, 0, 16 * kKiB, c.type);
            interval.alias_name = "vol-a";
            // A made-up hash that the random content does not match, so the copied file of type 3
            // counts as changed. The other types are not affected by it.
            interval.file_hash = "0123456789abcdef0123456789abcdef";
            startRun(16 * kKiB, {interval});
            SnapshotInfo snapshot = context.getSnapshotInfo();
            if (c.base == Base::Missing) {
                // The base entry goes away only after startRun has made the resume entry, so the
                // lookup of the base image is the one that fails.
                snapshot.base_images.clear();
            } else if (c.base == Base::Incremental) {
                int64_t baseId = 0;
                // The base id has to belong to a snapshot that exists in the database, so an empty
                // one is added and its new id used.
                ASSERT_EQ(SystemDB::addSnapshot(SnapshotInfo(), baseId), 0);
                snapshot.base_images[kImageName].full_backup = false;
                snapshot.base_images[kImageName].base_snapshot_id = baseId;
            }
            // The changes were made on a copy and reach the worker only when it is set in the
            // context again.
            ASSERT_EQ(context.setSnapshotInfo(snapshot, false), 0);

            std::vector<PObject> records;
            size_t retrySleeps = 0;
            {
                const palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
                records = runPipeline();
                for (const uint32_t sleep : sleeps.requested()) {
                    // Counts the one-second waits of the reader only; shorter sleeps of other
                    // threads would make the number vary.
                    retrySleeps += sleep == 1000000 ? 1 : 0;
                }
            }
            EXPECT_EQ(retrySleeps, c.retrySleeps);
            // The run only queues its log entries. Sending them here, after the pipeline has
            // finished, makes the order of arrival the order in which they were logged.
            ASSERT_TRUE(uploadClientLogs());
            std::vector<std::pair<int, std::string>> received;
            for (const auto& request : rest.requestsTo("POST", kDetailRoute)) {
                const Json::Value batch = parseJson(request.body);
                // A request may carry several entries, so the batches are flattened into one list
                // before the comparison.
                for (const Json::Value& item : batch["result_details"]) {
                    EXPECT_EQ(item["running_task_id"].asInt64(), 41);
                    received.emplace_back(item["log_type"].asInt(), jsonToString(item["other_params"]));
                }
            }
            std::vector<std::pair<int, std::string>> expected;
            for (const auto& [type, params] : c.received) {
                // The expected text is parsed and written again, so the order of members and the
                // spacing in the table do not matter.
                expected.emplace_back(type, jsonToString(parseJson(params)));
            }
            EXPECT_EQ(received, expected);
            EXPECT_EQ(context.getSnapshotInfo().disk_images[0].intervals[0].type, c.typeAfter);
            EXPECT_EQ(markers(records), c.markers);
            EXPECT_EQ(context.getPipelineStatus(), c.pipelineStatus);
            EXPECT_TRUE(capturedLog.contains(c.logLine)) << c.logLine;
            if (c.pipelineStatus.empty()) {
                // The interval is covered whole: as read, or as unchanged after a failure.
                expectTiles(records, 0, 16 * kKiB, bytes, {interval});
                for (const PObject& record : records) {
                    // A failed interval must not carry any data, not even what was read before the
                    // failure, because these cases fail on their first read.
                    if (c.typeAfter == 4 && record.isMember("offset")) {
                        EXPECT_FALSE(record.isMember("buffer"));
                        EXPECT_TRUE(record.get("used").asBool());
                        EXPECT_FALSE(record.get("changed").asBool());
                    }
                    // Only the incremental case may mark its interval as read by changed blocks; a
                    // full read of the same disk must say false.
                    if (record.isMember("is_interval_cbt")) {
                        EXPECT_EQ(record.get("is_interval_cbt").asBool(), c.base == Base::Incremental);
                    }
                }
            } else {
                // The run stopped before its first record, so there is no coverage to check.
                EXPECT_TRUE(records.empty());
            }
            // The request service and the store are taken down before the local server and the
            // fake driver go out of scope at the end of this block.
            SystemDB::deinitialize();
            Vyre::ApiService::instance().init(nullptr, ServiceUrls{});
            Cache::KVService::getInstance().init(nullptr);
            agentbackuputils::SnapshotDriver::getInstance().deInitilize();
        });
    }
}

} // namespace
