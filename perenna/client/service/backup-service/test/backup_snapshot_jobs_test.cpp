// The snapshot jobs of the backup chain against a stand-in snapshot tool and a real system database: which snapshot
// is taken or remapped, the scripts and database hooks around a new one, the consistency check against the host's
// disks and the rotation of rows older than the oldest base.
#include <gtest/gtest.h>

#include <agent-backup-utils/platform/linux/snapshot-driver.h>

#include <Volume-Info-Manager/platform/linux/volume-info-manager.h>

#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "event-handlers/backup/jobs/snapshot_jobs.h"
#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/command.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/api_service.h"
#include "queues/client_log_queue.h"
#include "records/json_text.h"
#include "services/client-log-service.h"
#include "snapshot-step/snapshot_util.h"
#include "state/backup_data_manager.h"
#include "support/snaptool_stand_in.h"
#include "support/stop_during_tool_call.h"
#include "system-db/system_db.h"

namespace {

constexpr const char* kAccount = "7";
constexpr const char* kVersion = "ver-1";

SnapshotInfo row(const std::string& version, int32_t error = 0, const std::string& build = "0818")
{
    SnapshotInfo record;
    record.main_account_id = kAccount;
    record.version_uuid = version;
    record.error = error;
    record.agent_version = build;
    DiskImage image;
    image.image_name = "disk-0";
    DiskInterval interval;
    interval.type = 1;
    interval.snapshot_id = "snap-of-" + version;
    image.intervals.push_back(interval);
    record.disk_images.push_back(image);
    return record;
}

class SnapshotJobsTest : public palisor::testing::CapturedLogTest<Logger> {
protected:
    void SetUp() override
    {
        CapturedLogTest::SetUp();
        ASSERT_EQ(SystemDB::initialize(snaptool.dataDir() + "/system.db"), 0);
        Cache::KVService::getInstance().init(new Cache::MemoryStore);
        Cache::KVService::getInstance().set("device_uuid", "dev-1");
        Vyre::ApiService::instance().init(nullptr, ServiceUrls{});
        BackupDataManager::getInstance().setStopRequested(false, 0);
        ClientLogService::getInstance().setLogCallback([this](const ClientLog& entry) {
            announced.push_back(entry);
            return 0;
        });
        std::list<ClientLog> queued;
        ClientLogQueue::instance().takeRunningTaskLogs(queued);
    }
    void TearDown() override
    {
        ClientLogService::getInstance().setLogCallback(nullptr);
        std::list<ClientLog> queued;
        ClientLogQueue::instance().takeRunningTaskLogs(queued);
        BackupDataManager::getInstance().setStopRequested(false, 0);
        Cache::KVService::getInstance().init(nullptr);
        SystemDB::deinitialize();
    }

    // Marks the driver check finished: without a driver it ends at once.
    static void finishDriverCheck()
    {
        auto& driver = agentbackuputils::SnapshotDriver::getInstance();
        if (!driver.isDriverChecked()) {
            driver.checkDriverLoaded("", "");
        }
    }

    static BackupRestoreEvent event(int32_t triggerType = 1)
    {
        BackupRestoreEvent value;
        value.id = 12;
        value.event_type = 1;
        value.running_task_id = 31;
        value.task_uuid = "t1";
        value.main_account_id = kAccount;
        value.version_uuid = kVersion;
        value.result_uuid = "res-1";
        value.trigger_type = triggerType;
        value.trigger_event = 3;
        value.plan.uuid = "plan-1";
        BackupPlanTask task;
        task.uuid = "t1";
        task.source_type = 3;
        task.custom_volume = {"/"};
        value.plan.tasks["t1"] = task;
        return value;
    }

    int64_t store(const SnapshotInfo& record)
    {
        int64_t id = 0;
        EXPECT_EQ(SystemDB::addSnapshot(record, id), 0);
        return id;
    }
    static SnapshotInfo stored(int64_t id)
    {
        SnapshotInfo record;
        EXPECT_EQ(SystemDB::getSnapshotByID(id, record), 0);
        return record;
    }
    static std::vector<SnapshotInfo> rows()
    {
        std::vector<SnapshotInfo> list;
        EXPECT_EQ(SystemDB::getSnapshotList(kAccount, list), 0);
        return list;
    }
    static BackupRestoreEvent storedEvent()
    {
        std::vector<BackupRestoreEvent> events;
        EXPECT_EQ(SystemDB::getBackupRestoreEventList(events), 0);
        EXPECT_EQ(events.size(), 1u);
        return events.empty() ? BackupRestoreEvent() : events.front();
    }

    // The snapshot tool's answer of a new snapshot of the given time.
    void answerNewSnapshot(int32_t createTime)
    {
        SnapshotInfo taken = row("");
        taken.create_time = createTime;
        taken.disk_images[0].intervals[0].snapshot_id = "new-snap";
        snapshot::RunSnapshotResponse response;
        response.set_success(true);
        response.set_duration(5);
        *response.mutable_snapshot_info() = SnapshotInfo::toAny(taken);
        snaptool.answer("run_snapshot", response);
    }
    void answerRemap(const SnapshotInfo& record, bool success, const std::string& missing = "")
    {
        SnapshotInfo remapped = record;
        remapped.data_uuid = "remapped";
        snapshot::RemapSnapshotResponse response;
        response.set_success(success);
        response.set_not_found_volume_name(missing);
        *response.mutable_snapshot_info() = SnapshotInfo::toAny(remapped);
        snaptool.answer("remap_snapshot", response);
        snaptool.answer("need_backup", R"({"need_backup": true})");
    }

    int prepare(const BackupRestoreEvent& start)
    {
        EXPECT_EQ(context.setEvent(start, true), 0);
        announced.clear();
        return PrepareSnapshotJob().handle(&context);
    }

    // The log written since the mark.
    bool loggedSince(size_t mark, const std::string& part) const { return log().find(part, mark) != std::string::npos; }

    std::vector<int32_t> announcedTypes() const
    {
        std::vector<int32_t> types;
        for (const ClientLog& entry : announced) {
            types.push_back(entry.type);
        }
        return types;
    }
    const ClientLog* announcedLog(int32_t type) const
    {
        const auto found =
            std::find_if(announced.begin(), announced.end(), [type](const ClientLog& e) { return e.type == type; });
        return found == announced.end() ? nullptr : &*found;
    }

    palisor::testing::SnaptoolStandIn snaptool;
    BackupContext context;
    std::vector<ClientLog> announced;
};

// Run by the test below as a program of its own: the driver check, once finished, stays so for the process.
TEST_F(SnapshotJobsTest, DISABLED_AnUnfinishedDriverCheckRetriesLaterInAFreshProcess)
{
    ASSERT_FALSE(agentbackuputils::SnapshotDriver::getInstance().isDriverChecked());
    EXPECT_EQ(prepare(event()), 3);
    EXPECT_TRUE(capturedLog.contains("Driver is not checked, retry")) << log();
    EXPECT_TRUE(snaptool.calls().empty());
}

TEST_F(SnapshotJobsTest, AnUnfinishedDriverCheckRetriesLater)
{
    const palisor::testing::CommandOutput run = palisor::testing::runOwnTestsAlone(
        "SnapshotJobsTest.DISABLED_AnUnfinishedDriverCheckRetriesLaterInAFreshProcess");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[       OK ] SnapshotJobsTest.DISABLED_AnUnfinishedDriverCheckRetriesLaterInAFreshProcess"),
              std::string::npos)
        << run.out;
}

TEST_F(SnapshotJobsTest, WithoutAUsableRowANewSnapshotIsTakenAndRecorded)
{
    finishDriverCheck();
    store(row("other-version"));
    const int64_t failed = store(row(kVersion, 2));
    for (const int32_t trigger : {1, 2}) {
        SCOPED_TRACE(trigger);
        answerNewSnapshot(1700000000);
        const size_t before = rows().size();
        ASSERT_EQ(prepare(event(trigger)), 0) << log();
        EXPECT_EQ(snaptool.calls().back(), "run_snapshot");

        const BackupRestoreEvent saved = storedEvent();
        EXPECT_EQ(saved.data_uuid.size(), 36u) << "a data uuid is made before the first snapshot";
        ASSERT_EQ(rows().size(), before + 1);
        const SnapshotInfo taken = rows().back();
        EXPECT_NE(static_cast<int64_t>(taken.id), failed);
        EXPECT_EQ(saved.snapshot_id, static_cast<int64_t>(taken.id));
        EXPECT_EQ(taken.version_uuid, kVersion);
        EXPECT_EQ(taken.agent_version, "0818");
        EXPECT_EQ(taken.disk_images.at(0).intervals.at(0).snapshot_id, "new-snap");
        EXPECT_TRUE(taken.mssql_meta.isNull() && taken.oracle_meta.isNull()) << "null database members stay null";

        const std::vector<int32_t> expected = {trigger == 2 ? 1115 : 1101, 7001};
        const std::vector<int32_t> types = announcedTypes();
        ASSERT_GE(types.size(), 2u);
        EXPECT_EQ(std::vector<int32_t>(types.begin(), types.begin() + 2), expected);
        EXPECT_EQ(announced[0].body["trigger_type"], trigger);
        EXPECT_EQ(announced[0].body["trigger_event"], 3);
        EXPECT_EQ(announced[1].body["id"].asInt(), 12);
        EXPECT_EQ(announced[1].body["running_task_id"].asInt(), 31);
        EXPECT_EQ(announced[1].body["result_uuid"], "res-1");
        int code = 0;
        Json::Value detail;
        BackupDataManager::getInstance().getStatus(code, detail);
        EXPECT_EQ(code, 0x3002);
        // The next run of the event finds this row and remaps it.
        context.setEvent(saved, true);
        answerRemap(taken, true);
        EXPECT_EQ(PrepareSnapshotJob().handle(&context), 0);
        EXPECT_EQ(snaptool.calls().back(), "remap_snapshot");
        EXPECT_EQ(stored(static_cast<int64_t>(taken.id)).data_uuid, "remapped");
        SystemDB::removeSnapshot(static_cast<int64_t>(taken.id));
    }
    EXPECT_TRUE(capturedLog.contains(".-Prepare snapshot job success")) << log();
}

TEST_F(SnapshotJobsTest, TheFirstUsableRowOfTheVersionIsRemappedOrRetakenWhenItsBuildIsTooOld)
{
    finishDriverCheck();
    store(row(kVersion, 1));
    const int64_t first = store(row(kVersion));
    const int64_t second = store(row(kVersion));
    answerRemap(stored(first), true);
    ASSERT_EQ(prepare(event()), 0) << log();
    EXPECT_EQ(snaptool.calls(), (std::vector<std::string>{"need_backup", "remap_snapshot"}));
    EXPECT_EQ(storedEvent().snapshot_id, first);
    EXPECT_EQ(stored(first).data_uuid, "remapped");
    EXPECT_EQ(stored(first).agent_version, "0818");
    EXPECT_NE(stored(second).data_uuid, "remapped");
    EXPECT_TRUE(capturedLog.contains(".-remapSnapshot done")) << log();

    SystemDB::removeAllSnapshot();
    const int64_t old = store(row(kVersion, 0, "0149"));
    EXPECT_EQ(prepare(event()), 3);
    EXPECT_TRUE(capturedLog.contains("previous progress is from incompatible agent '0149', retake snapshot")) << log();
    ASSERT_NE(announcedLog(7154), nullptr);
    EXPECT_EQ(announcedLog(7154)->body["agent_version"], "0149");
    EXPECT_EQ(stored(old).error, 3) << "the row is unusable from now on";
    EXPECT_EQ(storedEvent().snapshot_id, 0);

    answerNewSnapshot(1700000100);
    EXPECT_EQ(prepare(storedEvent()), 0);
    EXPECT_EQ(snaptool.calls().back(), "run_snapshot");
}

TEST_F(SnapshotJobsTest, RemapFailuresGiveTheirCodes)
{
    finishDriverCheck();
    const int64_t id = store(row(kVersion));
    snaptool.answer("need_backup", R"({"need_backup": false})");
    EXPECT_EQ(prepare(event()), 4);
    EXPECT_TRUE(capturedLog.contains("no volume / internal need to backup")) << log();
    EXPECT_EQ(snaptool.calls(), std::vector<std::string>{"need_backup"});

    answerRemap(stored(id), false, "/data");
    EXPECT_EQ(prepare(event()), 3);
    EXPECT_TRUE(capturedLog.contains("BackupHandler: remapSnapshot failed")) << log();
    ASSERT_NE(announcedLog(7021), nullptr);
    EXPECT_EQ(announcedLog(7021)->body["volume_name"], "/data");
    EXPECT_EQ(stored(id).error, 1) << "marked missing, so the next run takes a new snapshot";
}

TEST_F(SnapshotJobsTest, ScriptsAndTheToolStopANewSnapshotWithTheirCodes)
{
    finishDriverCheck();
    struct Row {
        const char* name;
        bool preFails;
        bool postFails;
        bool toolAnswers;
        const char* task;
        int code;
        bool recorded;
        const char* logged;
    } cases[] = {
        {"pre-script failed", true, false, true, "t1", 4, false, "pre-script end"},
        {"post-script failed", false, true, true, "t1", 4, true, "post-script end"},
        {"tool failed", false, false, false, "t1", 4, false, "BackupHandler: snapshot failed"},
        {"task not in the plan", false, false, true, "t9", 4, false, "task t9 is not exists"},
    };
    for (const Row& c : cases) {
        SCOPED_TRACE(c.name);
        SystemDB::removeAllSnapshot();
        BackupRestoreEvent start = event();
        start.task_uuid = c.task;
        start.plan.script_exec_mode = 1;
        start.plan.pre_script_enabled = c.preFails;
        start.plan.pre_script_error = c.preFails ? 1 : 0;
        start.plan.post_script_enabled = c.postFails;
        start.plan.post_script_error = c.postFails ? 1 : 0;
        const size_t runs = snaptool.calls().size();
        const size_t mark = log().size();
        if (c.toolAnswers) {
            answerNewSnapshot(1700000000);
        } else {
            snaptool.fail("run_snapshot");
        }
        EXPECT_EQ(prepare(start), c.code);
        EXPECT_TRUE(loggedSince(mark, c.logged)) << log();
        EXPECT_EQ(rows().size(), c.recorded ? 1u : 0u);
        EXPECT_EQ(snaptool.calls().size(), runs + (c.preFails || std::string(c.task) != "t1" ? 0 : 1));
    }
}

// The stop ends the snapshot tool, which is no failure: the event goes back for the next start, and a usable snapshot
// of the run stays usable, whether the stop ended its check or, the check answered, its remap.
TEST_F(SnapshotJobsTest, ASnapshotStepEndedByAServiceStopReturnsTheEventWithoutAnError)
{
    finishDriverCheck();
    answerNewSnapshot(1700000000);
    BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
    EXPECT_EQ(prepare(event()), 6);
    EXPECT_TRUE(capturedLog.contains("post-script end")) << "after the new snapshot's run; " << log();
    EXPECT_TRUE(rows().empty());

    const int64_t id = store(row(kVersion));
    answerRemap(stored(id), true);
    EXPECT_EQ(prepare(event()), 6);
    EXPECT_EQ(stored(id).error, 0) << "not marked missing";
    EXPECT_EQ(announcedLog(7021), nullptr);

    BackupDataManager::getInstance().setStopRequested(false, 0);
    {
        const palisor::testing::StopDuringToolCall stop(snaptool, "remap_snapshot");
        EXPECT_EQ(prepare(event()), 6);
    }
    EXPECT_EQ(stored(id).error, 0) << "not marked missing";
    EXPECT_EQ(announcedLog(7021), nullptr);
    // The next start goes on from it.
    BackupDataManager::getInstance().setStopRequested(false, 0);
    EXPECT_EQ(prepare(event()), 0);
    EXPECT_EQ(snaptool.calls().back(), "remap_snapshot") << "not taken again";
    EXPECT_EQ(stored(id).data_uuid, "remapped");
    EXPECT_FALSE(capturedLog.contains("[ERROR]")) << log();
}

TEST_F(SnapshotJobsTest, AFailingBeginHookStopsTheSnapshotOnlyWhenLogsProcessingIsOn)
{
    finishDriverCheck();
    // No management server answers, so the database credential cannot be fetched and both hooks fail.
    for (const int32_t logsProcessing : {2, 1}) {
        SCOPED_TRACE(logsProcessing);
        SystemDB::removeAllSnapshot();
        BackupRestoreEvent start = event();
        start.plan.enable_app_aware_bkp = true;
        start.plan.backup_type = 3;
        start.plan.logs_processing = logsProcessing;
        start.plan.tasks["t1"].source_type = 1;
        answerNewSnapshot(1700000000);
        const size_t runs = snaptool.calls().size();
        const size_t mark = log().size();
        const int code = prepare(start);
        EXPECT_TRUE(loggedSince(mark, "post-script end")) << log();
        if (logsProcessing == 2) {
            EXPECT_EQ(code, 0) << log();
            EXPECT_EQ(snaptool.calls().size(), runs + 1);
            EXPECT_EQ(rows().size(), 1u);
            EXPECT_FALSE(loggedSince(mark, "db backup is required success but failed.")) << log();
            continue;
        }
        EXPECT_EQ(code, 4);
        EXPECT_EQ(snaptool.calls().size(), runs) << "the snapshot tool is not run";
        EXPECT_TRUE(loggedSince(mark, ".-runSnapshot skipped due to db backup failure")) << log();
        EXPECT_TRUE(loggedSince(mark, "db backup is required success but failed.")) << log();
        EXPECT_EQ(announcedLog(7001), nullptr);
        EXPECT_TRUE(rows().empty());
    }
}

class SnapshotRotationTest : public SnapshotJobsTest {
protected:
    int rotate(const BackupRestoreEvent& start)
    {
        EXPECT_EQ(context.setEvent(start, true), 0);
        return RotateSnapshotJob(std::make_unique<RotateSnapshotDBJob>()).handle(&context);
    }
    std::vector<int64_t> ids() const
    {
        std::vector<int64_t> list;
        for (const SnapshotInfo& record : rows()) {
            list.push_back(static_cast<int64_t>(record.id));
        }
        return list;
    }
};

TEST_F(SnapshotRotationTest, RowsBelowTheOldestBaseGoFirstInTheToolThenInTheDatabase)
{
    snaptool.answer("delete_snapshots", "{}");
    const int64_t a = store(row("ver-a"));
    const int64_t own = store(row("ver-own"));
    const int64_t c1 = store(row("ver-c"));
    const int64_t c2 = store(row("ver-c"));
    const int64_t d = store(row("ver-d"));
    BackupRestoreEvent start = event();
    start.snapshot_id = own;
    // The later row of a version stands for it; a version without a row leaves the cut-off alone.
    start.base_objects = parseJsonOrNull(R"({"x": {"target_version_uuid": "ver-c"},
                                             "y": {"target_version_uuid": "ver-d"},
                                             "z": {"target_version_uuid": "ver-none"}, "w": 5})");
    EXPECT_EQ(rotate(start), 0);
    EXPECT_EQ(ids(), (std::vector<int64_t>{own, c2, d}));
    EXPECT_EQ(snaptool.calls(), (std::vector<std::string>{"delete_snapshots", "delete_snapshots"}));
    EXPECT_TRUE(capturedLog.contains("Cleanup snapshot '" + std::to_string(a) + "'")) << log();
    EXPECT_TRUE(capturedLog.contains("Remove snapshot record in DB with snapshot id '" + std::to_string(c1) + "'"));
    EXPECT_EQ(snaptool.lastRequest("delete_snapshots")["snapshot_ids"][0], "snap-of-ver-c");

    EXPECT_EQ(rotate(start), 0);
    EXPECT_EQ(snaptool.calls().size(), 2u) << "nothing more to remove";

    start.base_objects = Json::Value(Json::objectValue);
    EXPECT_EQ(rotate(start), 0);
    EXPECT_EQ(ids(), std::vector<int64_t>{own}) << "without a base every other row goes";
}

TEST_F(SnapshotRotationTest, AnUnreadableSnapshotListStopsTheChain)
{
    ASSERT_EQ(context.setEvent(event(), true), 0);
    SystemDB::deinitialize();
    EXPECT_EQ(RotateSnapshotJob().handle(&context), 4);
    EXPECT_EQ(RotateSnapshotDBJob().handle(&context), 4);
    EXPECT_TRUE(capturedLog.contains("Failed to get snapshots from DB with task id 't1'")) << log();
    ASSERT_EQ(SystemDB::initialize(snaptool.dataDir() + "/system.db"), 0);
}

class DeviceSpecConsistencyTest : public SnapshotJobsTest {
protected:
    // The record of a snapshot taken of this host as it is now.
    int64_t storeCurrentHost(SnapshotInfo& record)
    {
        VolumeInfoManager volumes;
        if (volumes.initialize() < 0) {
            return -1;
        }
        SnapshotUtil::applyDiskFilter(BackupPlanTask(), volumes);
        record = row(kVersion);
        record.device_spec.disk_layout = volumes.getDiskLayout();
        record.device_spec.volume_groups = volumes.getVolumeGroupList().getList();
        record.id = static_cast<uint64_t>(store(record));
        return static_cast<int64_t>(record.id);
    }
    int check(const SnapshotInfo& record, bool checked = false)
    {
        BackupRestoreEvent start = event();
        start.snapshot_id = static_cast<int64_t>(record.id);
        start.consistency_checked = checked;
        EXPECT_EQ(context.setEvent(start, true), 0);
        EXPECT_EQ(context.setSnapshotInfo(record, false), 0);
        return CheckDeviceSpecConsistencyJob().handle(&context);
    }
};

TEST_F(DeviceSpecConsistencyTest, AnUnchangedHostIsMarkedCheckedAndAChangedVolumeGroupRetakesTheSnapshot)
{
    SnapshotInfo record;
    if (storeCurrentHost(record) < 0) {
        GTEST_SKIP() << "volume discovery does not work on this host";
    }
    EXPECT_EQ(check(record), 0) << log();
    EXPECT_TRUE(storedEvent().consistency_checked);
    EXPECT_FALSE(capturedLog.contains("device spec inconsistency")) << log();

    VolumeGroup extra;
    extra.vg_name = "vg-gone";
    record.device_spec.volume_groups.push_back(extra);
    ASSERT_EQ(SystemDB::updateSnapshot(record), 0);
    EXPECT_EQ(check(record, true), 0) << "a checked event is not compared again";
    EXPECT_FALSE(capturedLog.contains("device spec inconsistency")) << log();
    EXPECT_TRUE(storedEvent().consistency_checked);

    EXPECT_EQ(check(record), 3);
    EXPECT_TRUE(capturedLog.contains("device spec inconsistency, retake snapshot")) << log();
    EXPECT_TRUE(capturedLog.contains("previous dynamic vols: {\"volume_groups\":[{")) << log();
    EXPECT_TRUE(capturedLog.contains("current layout: ")) << log();
    EXPECT_EQ(stored(static_cast<int64_t>(record.id)).error, 2);
    EXPECT_FALSE(storedEvent().consistency_checked);
    EXPECT_EQ(storedEvent().snapshot_id, 0);
}

} // namespace
