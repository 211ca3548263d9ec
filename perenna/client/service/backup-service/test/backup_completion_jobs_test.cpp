// The bootable-mark and partial-success jobs over snapshot records of a real system database.
#include <gtest/gtest.h>

#include <cerrno>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "event-handlers/backup/jobs/completion_jobs.h"
#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loop_device.h"
#include "platform/paths.h"
#include "queues/client_log_queue.h"
#include "records/json_text.h"
#include "support/data_dir_paths.h"
#include "system-db/system_db.h"

namespace {

// Serves both as the event's task id and as the key in the plan's task map. The job finds the task
// only when the two agree.
constexpr const char* kTaskUuid = "plan-task-1";

// `type` becomes the type of the volume's interval. In the rows below 1, 2 and 3 count as backed
// up, 4 as failed and 5 as skipped.
struct Volume {
    const char* mountPath;
    int32_t type;
    bool needUpload = true;
};

// Stores a snapshot and an event in one context and runs a job on it directly, without the
// pipeline of a backup. Call `storeSnapshot` and `setTask` before a job, since it judges the
// volumes by both.
class CompletionJobs : public palisor::testing::CapturedLogTest<Logger> {
protected:
    void SetUp() override
    {
        CapturedLogTest::SetUp();
        ASSERT_EQ(SystemDB::initialize(dir / "system-db.sqlite"), 0);
        std::list<ClientLog> logs;
        // The queue is process-wide and taking the logs empties it. The database test expects
        // exactly one entry, so leftovers have to go.
        ClientLogQueue::instance().takeRunningTaskLogs(logs);
    }
    void TearDown() override { SystemDB::deinitialize(); }

    // One disk image per volume, stored as the run's snapshot row.
    void storeSnapshot(const std::vector<Volume>& volumes, const Json::Value& mssqlInfo = Json::Value())
    {
        SnapshotInfo snapshot;
        // Starts as bootable, so the bootable job has a mark to clear.
        snapshot.device_spec.is_bootable = true;
        snapshot.mssql_info = mssqlInfo;
        int number = 0;
        for (const Volume& volume : volumes) {
            DiskImage disk;
            disk.disk_number = number++;
            // Numbers follow the order of the volumes, giving D(0).img, D(1).img and so on.
            disk.image_name = "D(" + std::to_string(disk.disk_number) + ").img";
            disk.need_upload = volume.needUpload;
            DiskInterval interval;
            interval.mount_path = volume.mountPath;
            interval.mount_paths = {volume.mountPath};
            interval.type = volume.type;
            interval.file_system = "ext4";
            // Only `/` and `/boot` count as system volumes here, which decides whether skipping
            // one matters to a bare-metal or system backup.
            interval.is_system = std::string(volume.mountPath) == "/" || std::string(volume.mountPath) == "/boot";
            disk.intervals = {interval};
            snapshot.disk_images.push_back(disk);
        }
        int64_t id = 0;
        ASSERT_EQ(SystemDB::addSnapshot(snapshot, id), 0);
        // The id comes from the insert. The jobs update the stored row, so the snapshot in the
        // context needs it before they run.
        snapshot.id = static_cast<uint64_t>(id);
        ASSERT_EQ(context.setSnapshotInfo(snapshot, false), 0);
    }

    // The event of a plan whose task backs up `sourceType` (0: the task is not in the plan).
    void setTask(int32_t sourceType, const std::vector<std::string>& customVolumes = {}, bool databases = false)
    {
        BackupRestoreEvent event;
        event.id = 12;
        event.event_type = EVENT_TYPE_BACKUP;
        event.running_task_id = 31;
        event.task_uuid = kTaskUuid;
        // With 0 the event still names the task but the plan has no entry for it, which is the
        // last row of the outcome table.
        if (sourceType != 0) {
            BackupPlanTask task;
            task.uuid = kTaskUuid;
            task.source_type = sourceType;
            task.custom_volume = customVolumes;
            event.plan.tasks[kTaskUuid] = task;
        }
        // These settings make the partial-success job compare database files with the volumes in
        // the backup. By default it judges the volumes alone.
        if (databases) {
            event.plan.enable_app_aware_bkp = true;
            event.plan.backup_type = 3;
            event.plan.logs_processing = 1;
        }
        ASSERT_EQ(context.setEvent(event, false), 0);
    }

    int partialSuccess()
    {
        CheckPartialSuccessJob job;
        return job.handle(&context);
    }

    BackupContext context;
};

TEST_F(CompletionJobs, TheOutcomeFollowsTheVolumesAndThePlanTask)
{
    struct Row {
        const char* name;
        std::vector<Volume> volumes;
        int32_t sourceType;
        std::vector<std::string> customVolumes;
        // 0 is a complete backup, 12 a partial one and 4 a failed one.
        int code;
    } rows[] = {
        {"every volume failed or skipped", {{"/", 4}, {"/data", 5}}, 1, {}, 4},
        {"all backed up", {{"/", 1}, {"/boot", 2}, {"/srv", 3}}, 1, {}, 0},
        {"a failed volume", {{"/", 1}, {"/data", 4}}, 1, {}, 12},
        {"a skipped custom volume is missing", {{"/", 1}, {"/data", 5}}, 3, {"/", "/data"}, 12},
        {"a failed custom volume is there, but failed", {{"/", 1}, {"/data", 4}}, 3, {"/data"}, 12},
        {"a custom volume of no interval", {{"/", 1}}, 3, {"/", "/gone"}, 12},
        {"a skipped boot volume of a custom backup", {{"/data", 1}, {"/boot", 5}}, 3, {"/data"}, 0},
        {"a skipped boot volume of a system backup", {{"/", 1}, {"/boot", 5}}, 2, {}, 12},
        {"a skipped root of a bare-metal backup", {{"/", 5}, {"/data", 1}}, 1, {}, 12},
        {"a skipped data volume of a bare-metal backup", {{"/", 1}, {"/data", 5}}, 1, {}, 0},
        {"an image without upload still counts", {{"/", 1, false}, {"/data", 5}}, 1, {}, 0},
        {"a task missing from the plan", {{"/", 1}, {"/boot", 5}}, 0, {"/boot"}, 0},
    };
    // A new snapshot and event replace those of the row before in the same context, so the rows do
    // not depend on each other.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        storeSnapshot(row.volumes);
        setTask(row.sourceType, row.customVolumes);
        EXPECT_EQ(partialSuccess(), row.code);
    }
    EXPECT_NE(log().find("all volumes failed in this backup"), std::string::npos);
    // The flags of the rows in which a chosen volume is absent: no volume failed and no system
    // volume was left out, yet the missing custom volume alone makes the backup partial.
    EXPECT_NE(log().find("in backup routine, all_volume_failed: '0', has_fail_volume '0', miss_custome_volume '1', "
                         "system_volume_excluded '0'"),
              std::string::npos);
}

TEST_F(CompletionJobs, DatabasesOutsideTheBackupMakeItPartialBeforeTheVolumesAreJudged)
{
    // The two directories are mounts of their own, so that each database file belongs to a
    // different volume. The mounts are private and do not reach the rest of the system.
    palisor::testing::runInPrivateMounts({"/tmp/vol-a", "/tmp/vol-b"}, [&] {
        // The forked child opens its own connection.
        SystemDB::deinitialize();
        ASSERT_EQ(SystemDB::initialize(dir / "child-system-db.sqlite"), 0);
        palisor::testing::writeFile("/tmp/vol-a/db2.mdf", "x");
        palisor::testing::writeFile("/tmp/vol-b/db1.mdf", "x");
        // db1 lies on /tmp/vol-b, which the snapshot below marks as skipped, and db2 on
        // /tmp/vol-a, which is backed up.
        const Json::Value mssql = parseJson(R"({"instances": [
            {"instance_name": "inst", "db_list": [{"db_name": "db1", "db_paths": ["/tmp/vol-b/db1.mdf"]}]},
            {"instance_name": "other", "db_list": [{"db_name": "db2", "db_paths": ["/tmp/vol-a/db2.mdf"]}]}]})");
        storeSnapshot({{"/tmp/vol-a", 1}, {"/tmp/vol-b", 5}}, mssql);
        // With source type 1 a skipped data volume alone would give 0, as in the outcome table.
        // The 12 below therefore comes from the database check.
        setTask(1, {}, true);
        EXPECT_EQ(partialSuccess(), 12);
        EXPECT_NE(log().find("[WARNIN]"), std::string::npos);
        EXPECT_NE(log().find("DB file not in backup, so set backup status as partial: inst.db1"), std::string::npos);
        EXPECT_NE(log().find("db cause partial success"), std::string::npos);
        std::list<ClientLog> logs;
        ClientLogQueue::instance().takeRunningTaskLogs(logs);
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs.front().type, 7146);
        EXPECT_EQ(logs.front().body["db_names"].asString(), "inst.db1");
        SnapshotInfo stored;
        ASSERT_EQ(SystemDB::getSnapshotByID(static_cast<int64_t>(context.getSnapshotInfo().id), stored), 0);
        // The instance whose only database is outside the backup is removed from the stored
        // record, while the other one stays.
        ASSERT_EQ(stored.mssql_info["instances"].size(), 1u);
        EXPECT_EQ(stored.mssql_info["instances"][0]["instance_name"].asString(), "other");

        // The record cannot be stored.
        storeSnapshot({{"/tmp/vol-a", 1}, {"/tmp/vol-b", 5}}, mssql);
        // With the database closed the job cannot store the trimmed record. It then returns 4, a
        // failure, instead of the partial 12.
        SystemDB::deinitialize();
        EXPECT_EQ(partialSuccess(), 4);
        EXPECT_NE(log().find("Failed to update snapshot info"), std::string::npos);
        ASSERT_EQ(SystemDB::initialize(dir / "child-system-db.sqlite"), 0);
    });
}

// A record the job cannot store while the data folder has no room fails the run with the storage-space error, which
// the finish report carries; with room, the failed store reports only itself.
TEST_F(CompletionJobs, ARecordNotStoredForWantOfRoomFailsTheRunWithTheStorageSpaceError)
{
    const std::string folder = "/tmp/data-folder";
    palisor::testing::runInPrivateMounts({folder}, [&] {
        SystemDB::deinitialize();
        ASSERT_EQ(SystemDB::initialize(dir / "child-system-db.sqlite"), 0);
        // Points the data folder at the private mount, whose free space the test controls. It is
        // set back to null at the end of the block.
        Paths::instance().setImpl(new palisor::testing::DataDirPaths(folder));
        setTask(1);
        // The case with room comes first and shows that a failed store alone reports no exception.
        // Only the lack of room may add one.
        for (const bool full : {false, true}) {
            SCOPED_TRACE(full ? "full" : "with room");
            // Less room than a commit of the stores takes.
            std::optional<palisor::testing::ScopedMount> small;
            if (full) {
                // Held in the optional, the mount lasts for one pass of the loop and is undone at
                // its end.
                small.emplace("tmpfs", folder, "tmpfs", 0, "size=64k");
            }
            // The skipped `/boot` is what gives the bootable job a change to store. Without it the
            // job would have nothing to fail on.
            storeSnapshot({{"/", 1}, {"/boot", 5}});
            // Closing the database makes the store fail in both passes, so the two differ in
            // nothing but the free space.
            SystemDB::deinitialize();
            UpdateDeviceSpecBootableJob job;
            EXPECT_EQ(job.handle(&context), JOB_FAILED);
            ASSERT_EQ(SystemDB::initialize(dir / "child-system-db.sqlite"), 0);
            const BackupErrorInfo error = context.getErrorInfo();
            EXPECT_EQ(error.exception, full ? "orvik::exception::NoSpace" : "") << error.error_msg;
            EXPECT_EQ(error.error_no, full ? ENOSPC : 0);
        }
        Paths::instance().setImpl(nullptr);
    });
}

TEST_F(CompletionJobs, ASkippedSystemVolumeClearsTheBootableMarkOnlyWhenImagesAreUploaded)
{
    setTask(1);
    for (const bool needUpload : {false, true}) {
        SCOPED_TRACE(needUpload);
        storeSnapshot({{"/", 1, needUpload}, {"/boot", 5, needUpload}});
        UpdateDeviceSpecBootableJob job;
        EXPECT_EQ(job.handle(&context), 0);
        // `/boot` is skipped in both passes, but without images to upload the mark stays. With
        // `needUpload` true it goes from true to false.
        EXPECT_EQ(context.getSnapshotInfo().device_spec.is_bootable, !needUpload);
        SnapshotInfo stored;
        ASSERT_EQ(SystemDB::getSnapshotByID(static_cast<int64_t>(context.getSnapshotInfo().id), stored), 0);
        // The stored row has to agree with the context, since the job is expected to write the
        // change and not just hold it in memory.
        EXPECT_EQ(stored.device_spec.is_bootable, !needUpload);
    }
}

} // namespace
