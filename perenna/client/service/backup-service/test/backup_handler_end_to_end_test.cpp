// A backup event run by the backup handler from the running task's start to the finish report, for real, on the
// presented host of the end-to-end fixture. The stored image is read back with the agent library's restorer. Not in
// the threaded list: the sanitizer cannot see gRPC's own synchronisation.
#include "support/backup_end_to_end_fixture.h"

#include <map>
#include <string_view>

namespace {

// Each volume snapshot of the backup, with `count`.
std::map<std::string, int> eachVolumeSnapshot(const SnapshotInfo& snapshot, int count)
{
    std::map<std::string, int> ids;
    for (const DiskImage& image : snapshot.disk_images) {
        for (const DiskInterval& interval : image.intervals) {
            if (interval.type == 1) {
                ids[interval.snapshot_id] = count;
            }
        }
    }
    return ids;
}

// How often the driver was asked to end each snapshot, that is, to turn it to incremental tracking.
std::map<std::string, int> endedSnapshots(const std::vector<std::string>& driverCalls)
{
    constexpr std::string_view kDone = "doneSnapshot ";
    std::map<std::string, int> ended;
    for (const std::string& call : driverCalls) {
        if (call.starts_with(kDone)) {
            ++ended[call.substr(kDone.size())];
        }
    }
    return ended;
}

using BackupEndToEnd = service_test::BackupEndToEndTest;
using service_test::data;
using service_test::jobQueued;
using service_test::jobRunning;
using service_test::kDiskSize;
using service_test::kDriverDirectory;
using service_test::kRunningTaskId;
using service_test::kWaitJobMethod;
using service_test::parse;
using service_test::Rest;
namespace JobQueue = service_test::JobQueue;

// The service is asked to stop while the upload waits for the backup server to open its image, which then answers.
std::thread stopWhileTheImageOpens(service_test::Appliance& appliance)
{
    const std::string openFile = palisor::testing::StatefulBackupService::streamMethod("OpenFile");
    appliance.server().hold(openFile);
    return std::thread([&appliance, openFile] {
        while (appliance.server().heldCalls(openFile) == 0) {
            std::this_thread::yield();
        }
        BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
        appliance.server().release(openFile);
    });
}

// The root file system on the one partition of a GPT disk: the disk image is the table's head, the volume and the
// rest of the disk up to the backup table.
class PartitionedDiskBackupEndToEnd : public BackupEndToEnd {
protected:
    void layDisk() override
    {
        host.addDisk("sda", kDiskSize, "label: gpt\n,40M,L\n");
        host.format("sda1", {"mkfs.ext4", "-q", "-F"});
        host.mountAt("sda1", "/", "ext4");
    }
};

// The snapshot tool gives each interval of the disk its own image of the disk's size: the head, the volume, the
// unused rest and the backup table. Between them they tile [0, size) once, and each image read back holds its
// interval's bytes and nothing else.
TEST_F(PartitionedDiskBackupEndToEnd, TheDiskImagesOfAPartitionedDiskTileTheWholeDiskOnce)
{
    onHost([&](service_test::Appliance& appliance, Rest&) {
        palisor::testing::runChecked(
            {"dd", "if=/dev/urandom", "of=/payload", "bs=1M", "count=6", "conv=fsync", "status=none"});
        const uint64_t sequenceId = appliance.service().lastCommitId();
        BackupRestoreEvent event = queuedBackup();
        ASSERT_EQ(BackupHandler().run(event), 0) << log();
        SnapshotInfo snapshot;
        ASSERT_EQ(SystemDB::getSnapshotByID(event.snapshot_id, snapshot), 0);
        EXPECT_EQ(snapshot.status, "complete");
        ASSERT_EQ(snapshot.disk_images.size(), snapshot.device_spec.images.size());
        EXPECT_GE(snapshot.disk_images.size(), 3u) << snapshot.toJson();
        const std::string disk = palisor::testing::readFile("/dev/sda");
        ASSERT_EQ(disk.size(), kDiskSize);
        uint64_t covered = 0;
        for (size_t i = 0; i < snapshot.disk_images.size(); ++i) {
            const DiskImage& image = snapshot.disk_images[i];
            SCOPED_TRACE(image.image_name);
            EXPECT_EQ(image.size, kDiskSize);
            ASSERT_EQ(image.intervals.size(), 1u);
            const DiskInterval& interval = image.intervals[0];
            EXPECT_EQ(interval.destination_start, covered) << "intervals tile the disk in order";
            covered = interval.destination_end;
            const std::string& stored = snapshot.device_spec.images[i].image_name;
            ASSERT_TRUE(stored.ends_with("/" + image.image_name)) << stored;
            const std::string restored = appliance.restored(stored, {sequenceId});
            ASSERT_EQ(restored.size(), kDiskSize);
            const std::string source = interval.type == 1
                                           ? palisor::testing::readFile(std::string(kDriverDirectory) + "/images/" +
                                                                        interval.snapshot_id + ".img")
                                           : disk;
            // Ranges copied to files at snapshot time are the disk's own bytes there.
            const uint64_t from = interval.type == 1 ? interval.source_start : interval.disk_start;
            const uint64_t length = interval.source_end - interval.source_start;
            ASSERT_LE(from + length, source.size());
            EXPECT_TRUE(restored.compare(interval.destination_start, length, source, from, length) == 0)
                << "bytes differ in [" << interval.destination_start << ", " << interval.destination_end << ")";
            std::string outside = restored;
            outside.replace(interval.destination_start, length, length, '\0');
            EXPECT_EQ(outside.find_first_not_of('\0'), std::string::npos) << "only the interval holds data";
        }
        EXPECT_EQ(covered, kDiskSize);
    });
}

TEST_F(BackupEndToEnd, AFullBackupIsReportedCompleteAndItsImageRestoresTheDisk)
{
    onHost([&](service_test::Appliance& appliance, Rest& rest) {
        palisor::testing::runChecked(
            {"dd", "if=/dev/urandom", "of=/payload", "bs=1M", "count=6", "conv=fsync", "status=none"});
        const uint64_t sequenceId = appliance.service().lastCommitId();
        BackupRestoreEvent event = queuedBackup();
        const int result = BackupHandler().run(event);
        ASSERT_EQ(result, 0) << log();

        const auto finishes = rest.requestsTo("POST", "/agent-backup/v1/backup/finish");
        ASSERT_EQ(finishes.size(), 1u);
        EXPECT_EQ(parse(finishes[0].body)["client_status"], 2) << log();
        SnapshotInfo snapshot;
        ASSERT_EQ(SystemDB::getSnapshotByID(event.snapshot_id, snapshot), 0);
        EXPECT_EQ(snapshot.status, "complete");
        bool resumeLeft = true;
        ASSERT_EQ(SystemDB::hasResumeInfo(resumeLeft, kRunningTaskId), 0);
        EXPECT_FALSE(resumeLeft);
        EXPECT_EQ(event.running_task_id, kRunningTaskId);
        // As the worker does with a result of 0.
        BackupRestoreEventList::getInstance().removeEvent(event);
        EXPECT_TRUE(storedEvents().empty());
        ASSERT_EQ(snapshot.disk_images.size(), 1u) << snapshot.toJson();
        expectRestoresTheSnapshot(appliance, snapshot, {sequenceId});
    });
}

TEST_F(BackupEndToEnd, AnIncrementalBackupSendsOnlyTheChangedBlocksOnTopOfTheFirst)
{
    onHost([&](service_test::Appliance& appliance, Rest& rest) {
        palisor::testing::runChecked(
            {"dd", "if=/dev/urandom", "of=/payload", "bs=1M", "count=8", "conv=fsync", "status=none"});
        const uint64_t beforeFirst = appliance.service().lastCommitId();
        BackupRestoreEvent first = queuedBackup();
        ASSERT_EQ(BackupHandler().run(first), 0) << log();
        SnapshotInfo full;
        ASSERT_EQ(SystemDB::getSnapshotByID(first.snapshot_id, full), 0);
        const std::string fullPath = full.device_spec.images.at(0).image_name;

        palisor::testing::runChecked(
            {"dd", "if=/dev/urandom", "of=/changed", "bs=1M", "count=1", "conv=fsync", "status=none"});
        // And 32 KiB inside the first file: the rest of its MiB is unchanged and not read again.
        palisor::testing::runChecked({"dd", "if=/dev/urandom", "of=/payload", "bs=32K", "count=1", "seek=97",
                                      "conv=notrunc,fsync", "status=none"});
        // The server's next running task builds on the first version.
        rest.script("POST", "/agent-backup/v1/backup/start",
                    {data(R"({"running_task_id":32,"version_uuid":"version-2","result_uuid":"result-2"})")});
        Json::Value base;
        base["base_objects"][fullPath]["object_id"] = 1;
        base["base_objects"][fullPath]["target_version_uuid"] = "version-1";
        base["base_objects"][fullPath]["object_uuid"] = fullPath;
        Json::Value answer;
        answer["data"] = base;
        rest.script("GET", "/agent-backup/v1/backup/base-object", {Rest::json(answer)});
        const uint64_t beforeSecond = appliance.service().lastCommitId();
        BackupRestoreEvent second = queuedBackup();
        ASSERT_EQ(BackupHandler().run(second), 0) << log();

        SnapshotInfo incremental;
        ASSERT_EQ(SystemDB::getSnapshotByID(second.snapshot_id, incremental), 0);
        EXPECT_EQ(incremental.status, "complete");
        const std::string incrementalPath = incremental.device_spec.images.at(0).image_name;
        const auto fullFile = appliance.service().file(fullPath);
        const auto incrementalFile = appliance.service().file(incrementalPath);
        ASSERT_TRUE(fullFile && incrementalFile) << fullPath << " " << incrementalPath;
        EXPECT_EQ(incrementalFile->referencePath, fullPath);
        EXPECT_GT(incrementalFile->fingerprints.size(), 0u);
        EXPECT_LT(incrementalFile->fingerprints.size() * 3, fullFile->fingerprints.size())
            << "the second version writes only what changed";
        expectRestoresTheSnapshot(appliance, incremental, {beforeFirst, beforeSecond});
    });
}

TEST_F(BackupEndToEnd, AServiceStopMidPipelineSuspendsTheStreamAndTheNextRunResumesIt)
{
    onHost([&](service_test::Appliance& appliance, Rest&) {
        palisor::testing::runChecked(
            {"dd", "if=/dev/urandom", "of=/payload", "bs=1M", "count=8", "conv=fsync", "status=none"});
        const uint64_t before = appliance.service().lastCommitId();
        std::thread stopper = stopWhileTheImageOpens(appliance);
        BackupRestoreEvent event = queuedBackup();
        const int stopped = BackupHandler().run(event);
        stopper.join();
        EXPECT_EQ(stopped, 3) << log();
        EXPECT_EQ(event.abort_reason, kStopReasonServiceStop);
        bool resumeKept = false;
        ASSERT_EQ(SystemDB::hasResumeInfo(resumeKept, kRunningTaskId), 0);
        EXPECT_TRUE(resumeKept);
        // The service stops: the held stream goes, closed as suspended.
        StreamHelperHolder::instance().reset();
        EXPECT_TRUE(appliance.service().streamSuspended());

        // It starts again; the server's job queue runs the resumed stream at once.
        appliance.server().setStanding(kWaitJobMethod, jobRunning());
        BackupDataManager::getInstance().setStopRequested(false, 0);
        const size_t logBefore = log().size();
        EXPECT_EQ(BackupHandler().run(event), 0) << log().substr(logBefore);
        const std::string resumed = log().substr(logBefore);
        EXPECT_NE(resumed.find(".-remapSnapshot done"), std::string::npos) << "the same snapshot goes on";
        EXPECT_NE(resumed.find("resume task ready"), std::string::npos);
        // Opened for a deduplication resume: the interrupted file itself, not a next one.
        EXPECT_NE(resumed.find("resume file path "), std::string::npos) << resumed;
        EXPECT_EQ(resumed.find("create new file path "), std::string::npos) << resumed;
        SnapshotInfo snapshot;
        ASSERT_EQ(SystemDB::getSnapshotByID(event.snapshot_id, snapshot), 0);
        EXPECT_EQ(snapshot.status, "complete");
        EXPECT_FALSE(appliance.service().streamSuspended());
        expectRestoresTheSnapshot(appliance, snapshot, {before});
    });
}

TEST_F(BackupEndToEnd, AStopWhileTheResumedStreamWaitsInTheServersQueueEndsTheStreamJobWithSix)
{
    onHost([&](service_test::Appliance& appliance, Rest& rest) {
        // A first run stopped mid-pipeline leaves a suspended stream.
        std::thread stopper = stopWhileTheImageOpens(appliance);
        BackupRestoreEvent event = queuedBackup();
        ASSERT_EQ(BackupHandler().run(event), 3) << log();
        stopper.join();
        StreamHelperHolder::instance().reset();
        BackupDataManager::getInstance().setStopRequested(false, 0);

        // The next run's stream waits in the server's job queue, which never runs it, until the service stops.
        appliance.server().setStanding(kWaitJobMethod, jobQueued(JobQueue::Waiting));
        std::thread secondStopper([&] {
            while (appliance.server().callsOf(kWaitJobMethod).empty()) {
                std::this_thread::yield();
            }
            BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
        });
        const size_t logBefore = log().size();
        {
            // The queue's waits pass at once; each pass of the wait is the server's time-out of 1000 seconds.
            const palisor::testing::SleepRecorder<&orvik::setSleepHook> sleeps;
            EXPECT_EQ(BackupHandler().run(event), 3);
        }
        secondStopper.join();
        const std::string waited = log().substr(logBefore);
        EXPECT_NE(waited.find("StopConditionMet, stop backup procedure"), std::string::npos) << waited;
        EXPECT_EQ(waited.find("Start to upload snapshot"), std::string::npos) << "the pipeline never ran";
        EXPECT_TRUE(rest.requestsTo("POST", "/agent-backup/v1/backup/finish").empty());
    });
}

TEST_F(BackupEndToEnd, ARefusedTokenRequestIsReportedFailedWithTheRefusal)
{
    onHost([&](service_test::Appliance&, Rest& rest) {
        rest.setStanding("POST", "/agent-backup/v1/backup/dedup-token", Rest::text(403, "{}"));
        BackupRestoreEvent event = queuedBackup();
        event.dedup_token_status = 0;
        event.dedup_stream_token.clear();
        EXPECT_EQ(BackupHandler().run(event), 0) << log();

        const auto finishes = rest.requestsTo("POST", "/agent-backup/v1/backup/finish");
        ASSERT_EQ(finishes.size(), 1u) << log();
        const Json::Value finish = parse(finishes[0].body);
        EXPECT_EQ(finish["client_status"], 4);
        EXPECT_EQ(finish["error_msg"].asString(), "Forbidden") << finish.toStyledString();
        EXPECT_EQ(finish["exception"].asString(), "Vyre::Http::Forbidden");
        EXPECT_TRUE(finish["errno"].isInt());
    });
}

// The upload turns each snapshot to incremental tracking once its last interval is stored; the clean-up after the
// report leaves that snapshot alone, since the driver refuses to end a snapshot twice.
TEST_F(BackupEndToEnd, AHealthyBackupTransitionsEachSnapshotOnceAndLogsNoError)
{
    onHost([&](service_test::Appliance&, Rest&) {
        BackupRestoreEvent event = queuedBackup();
        ASSERT_EQ(BackupHandler().run(event), 0) << log();
        SnapshotInfo snapshot;
        ASSERT_EQ(SystemDB::getSnapshotByID(event.snapshot_id, snapshot), 0);
        EXPECT_EQ(snapshot.status, "complete");
        const auto once = eachVolumeSnapshot(snapshot, 1);
        ASSERT_FALSE(once.empty()) << snapshot.toJson();
        EXPECT_EQ(endedSnapshots(driverPlugin->calls()), once) << log();
        for (const auto& [id, count] : once) {
            EXPECT_NE(log().find("snapshot id: " + id + " was uploaded, transition it to incremental"),
                      std::string::npos);
        }
        // Neither the upload's nor the clean-up's transition failed.
        EXPECT_EQ(log().find("Failed to transition"), std::string::npos) << log();
    });
}

// A transition the driver refused in the upload is asked for again by the clean-up.
TEST_F(BackupEndToEnd, ATransitionTheDriverRefusedInTheUploadIsAskedForAgainAfterTheReport)
{
    onHost([&](service_test::Appliance&, Rest& rest) {
        driverPlugin->set("doneSnapshot", "-1");
        BackupRestoreEvent event = queuedBackup();
        ASSERT_EQ(BackupHandler().run(event), 0) << log();
        ASSERT_EQ(rest.requestsTo("POST", "/agent-backup/v1/backup/finish").size(), 1u);
        SnapshotInfo snapshot;
        ASSERT_EQ(SystemDB::getSnapshotByID(event.snapshot_id, snapshot), 0);
        EXPECT_EQ(snapshot.status, "complete") << "a refused transition does not fail the backup";
        const auto twice = eachVolumeSnapshot(snapshot, 2);
        ASSERT_FALSE(twice.empty()) << snapshot.toJson();
        EXPECT_EQ(endedSnapshots(driverPlugin->calls()), twice);
        const std::string text = log();
        for (const auto& [id, count] : twice) {
            const size_t upload = text.find("Failed to transition to incremental for snapshot id: " + id);
            ASSERT_NE(upload, std::string::npos) << text;
            EXPECT_NE(text.find("Failed to transition snpashot for id: " + id, upload), std::string::npos) << text;
        }
    });
}

} // namespace
