// The system database over real SQLite files, inspected independently with the sqlite3 shell.
#include "system-db/system_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "palisor/testing/temp_dir.h"
#include "records/backup_plan.h"
#include "records/backup_restore_event.h"
#include "records/resume_info.h"
#include "records/snapshot_info.h"
#include "support/sqlite_shell.h"
#include "system-db/stored_device_info.h"

namespace {

using palisor::testing::TempDir;

std::string shell(const std::string& dbPath, const std::string& sql)
{
    return palisor::testing::sqliteShell(dbPath, sql);
}

mode_t fileMode(const std::string& path)
{
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

class SystemDBTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(SystemDB::initialize(path), 0); }
    void TearDown() override { SystemDB::deinitialize(); }

    TempDir dir;
    const std::string path = dir / "system-db.sqlite";
};

TEST(SystemDBFile, NewFileHasTheVersionFiveLayoutAndMode0600)
{
    TempDir dir;
    const std::string path = dir / "system-db.sqlite";
    ASSERT_EQ(SystemDB::initialize(path), 0);
    EXPECT_EQ(SystemDB::initialize(path), 0); // already open: no-op
    SystemDB::deinitialize();

    EXPECT_EQ(fileMode(path), 0600u);
    EXPECT_EQ(shell(path, "SELECT value FROM system_table WHERE key = 'release_version';"), "5");
    EXPECT_EQ(shell(path, "SELECT count(*) FROM sqlite_master WHERE type IN ('index', 'trigger') AND sql IS NOT NULL;"),
              "0");

    // name, declared type, NOT NULL, default, primary key
    const struct {
        const char* table;
        const char* columns;
    } kLayout[] = {
        {"snapshot_table", "id INTEGER 0 - 1, main_account_id VARCHAR 1 - 0, version_uuid VARCHAR 1 - 0, "
                           "create_time INTEGER 0 0 0, error INTEGER 0 0 0, status VARCHAR 1 - 0, "
                           "content TEXT 0 '' 0, mssql_info TEXT 0 '' 0, oracle_info TEXT 0 '' 0"},
        {"backup_restore_event_table", "id INTEGER 0 - 1, context TEXT 0 '' 0"},
        {"device_table", "id INTEGER 0 - 1, mac_address VARCHAR 1 - 0, bios_uuid VARCHAR 1 - 0, "
                         "disk_uuid VARCHAR 1 - 0, device_name VARCHAR 1 - 0, ip_address VARCHAR 1 - 0, "
                         "agent_version VARCHAR 1 - 0, os_version VARCHAR 1 - 0, kernel_version VARCHAR 1 - 0, "
                         "time_offset INTEGER 1 - 0"},
        {"system_table", "key VARCHAR 0 - 1, value VARCHAR 1 - 0"},
        {"resume_info_table", "keep_resume INTEGER 1 - 0, has_full_backup INTEGER 1 - 0, "
                              "running_task_id INTEGER 1 - 0, delta_size TEXT 1 - 0, transfer_size TEXT 1 - 0, "
                              "total_progress REAL 1 - 0, image_info_map TEXT 1 - 0, content TEXT 1 - 0"},
        {"disk_snapshot_table", "disk_uuid VARCHAR 0 - 1, disk_index INTEGER 0 -1 0, last_snapshot_id INTEGER 0 0 0"},
    };
    for (const auto& table : kLayout) {
        EXPECT_EQ(shell(path, std::string("SELECT group_concat(name||' '||type||' '||\"notnull\"||' '||"
                                          "ifnull(dflt_value,'-')||' '||pk, ', ') FROM pragma_table_info('") +
                                  table.table + "');"),
                  table.columns)
            << table.table;
    }
    EXPECT_NE(shell(path, "SELECT sql FROM sqlite_master WHERE name = 'snapshot_table';").find("AUTOINCREMENT"),
              std::string::npos);
}

TEST(SystemDBFile, ExistingFileKeepsItsVersionAndIsTightenedTo0600)
{
    TempDir dir;
    const std::string path = dir / "system-db.sqlite";
    shell(path, "CREATE TABLE system_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, value VARCHAR NOT NULL);"
                "INSERT INTO system_table VALUES ('release_version', '4');");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

    ASSERT_EQ(SystemDB::initialize(path), 0);
    SystemDB::deinitialize();

    EXPECT_EQ(fileMode(path), 0600u);
    EXPECT_EQ(shell(path, "SELECT value FROM system_table WHERE key = 'release_version';"), "4");
    EXPECT_EQ(shell(path, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name LIKE '%_table';"), "6");
}

TEST(SystemDBFile, ClosedDatabaseFailsEveryOperation)
{
    TempDir dir;
    // Missing directory, a file that is no database: the open fails or the schema fails, and it stays closed.
    const std::string notADatabase = dir / "garbage.sqlite";
    std::ofstream(notADatabase) << std::string(4096, 'x');
    for (const std::string& path : {dir / "missing/system-db.sqlite", notADatabase}) {
        EXPECT_EQ(SystemDB::initialize(path), -1) << path;
    }

    BackupPlan plan;
    std::string value = "untouched";
    std::vector<SnapshotInfo> snapshots;
    SnapshotInfo snapshot;
    int64_t newId = 77;
    StoredDeviceInfo device;
    device.device_name = "untouched";
    std::vector<BackupRestoreEvent> events;
    const BackupRestoreEvent event;
    ResumeInfo resume;
    resume.running_task_id = 5;
    bool found = true;
    const struct {
        const char* name;
        std::function<int()> run;
    } kOperations[] = {
        {"setValue", [] { return SystemDB::setValue("plan", "x"); }},
        {"getValue", [&] { return SystemDB::getValue("plan", value); }},
        {"setBackupPlan", [&] { return SystemDB::setBackupPlan(plan); }},
        {"getBackupPlan", [&] { return SystemDB::getBackupPlan(plan); }},
        {"removeBackupPlan", [] { return SystemDB::removeBackupPlan(); }},
        {"beginTransaction", [] { return SystemDB::beginTransaction(); }},
        {"endTransaction", [] { return SystemDB::endTransaction(); }},
        {"rollbackTransaction", [] { return SystemDB::rollbackTransaction(); }},
        {"getSnapshotList", [&] { return SystemDB::getSnapshotList("", snapshots); }},
        {"getSnapshotByID", [&] { return SystemDB::getSnapshotByID(1, snapshot); }},
        {"addSnapshot", [&] { return SystemDB::addSnapshot(snapshot, newId); }},
        {"updateSnapshot", [&] { return SystemDB::updateSnapshot(snapshot); }},
        {"updateSnapshotStatus", [] { return SystemDB::updateSnapshotStatus(1, "done"); }},
        {"removeSnapshot", [] { return SystemDB::removeSnapshot(1); }},
        {"removeSnapshotExcept", [] { return SystemDB::removeSnapshotExcept("account"); }},
        {"removeAllSnapshot", [] { return SystemDB::removeAllSnapshot(); }},
        {"getDeviceInfo", [&] { return SystemDB::getDeviceInfo(device); }},
        {"addDeviceInfo", [&] { return SystemDB::addDeviceInfo(device); }},
        {"updateDeviceInfo", [&] { return SystemDB::updateDeviceInfo(device); }},
        {"removeDeviceInfo", [] { return SystemDB::removeDeviceInfo(); }},
        {"getBackupRestoreEventList", [&] { return SystemDB::getBackupRestoreEventList(events); }},
        {"addBackupRestoreEvent", [&] { return SystemDB::addBackupRestoreEvent(event); }},
        {"removeBackupRestoreEvent", [&] { return SystemDB::removeBackupRestoreEvent(event); }},
        {"removeAllBackupRestoreEvent", [] { return SystemDB::removeAllBackupRestoreEvent(); }},
        {"addResumeInfo", [&] { return SystemDB::addResumeInfo(resume); }},
        {"hasResumeInfo", [&] { return SystemDB::hasResumeInfo(found, 5); }},
        {"getResumeInfo", [&] { return SystemDB::getResumeInfo(5, resume); }},
        {"removeResumeInfo", [] { return SystemDB::removeResumeInfo(5); }},
        {"removeAllResumeInfo", [] { return SystemDB::removeAllResumeInfo(); }},
        {"updateResumeInfo", [&] { return SystemDB::updateResumeInfo(resume); }},
        {"updateResumeImageInfoMap", [&] { return SystemDB::updateResumeImageInfoMap(resume); }},
        {"updateResumeDeltaSize", [&] { return SystemDB::updateResumeDeltaSize(5, resume.delta_upload); }},
        {"updateResumeTransferSize", [&] { return SystemDB::updateResumeTransferSize(5, resume.transfer); }},
        {"updateResumeHasFullBackup", [] { return SystemDB::updateResumeHasFullBackup(5, true); }},
        {"updateResumeContent", [&] { return SystemDB::updateResumeContent(resume); }},
        {"updateTotalProgress", [] { return SystemDB::updateTotalProgress(5, 0.5); }},
    };
    for (const auto& operation : kOperations) {
        EXPECT_EQ(operation.run(), -1) << operation.name;
    }
    EXPECT_EQ(value, "untouched");
    EXPECT_EQ(newId, 77);
    EXPECT_EQ(device.device_name, "untouched");
    EXPECT_EQ(resume.running_task_id, 5u);
    SystemDB::deinitialize(); // closing a closed database is harmless
}

TEST_F(SystemDBTest, ValuesReplaceAndKeepQuotes)
{
    std::string value = "previous";
    EXPECT_EQ(SystemDB::getValue("device_uuid", value), 0);
    EXPECT_EQ(value, "");

    EXPECT_EQ(SystemDB::setValue("device_uuid", "first"), 0);
    EXPECT_EQ(SystemDB::setValue("device_uuid", "it's 'second' \"one\""), 0);
    EXPECT_EQ(SystemDB::setValue("o'key", "v"), 0);
    EXPECT_EQ(SystemDB::getValue("device_uuid", value), 0);
    EXPECT_EQ(value, "it's 'second' \"one\"");
    EXPECT_EQ(SystemDB::getValue("o'key", value), 0);
    EXPECT_EQ(value, "v");
    EXPECT_EQ(shell(path, "SELECT count(*) || ':' || value FROM system_table WHERE key = 'device_uuid';"),
              "1:it's 'second' \"one\"");
}

TEST_F(SystemDBTest, AValueHoldingANulIsRefusedAndTheStoredOneStays)
{
    ASSERT_EQ(SystemDB::setValue("token", "kept"), 0);
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"token", std::string("ab\0cd", 5)}, {std::string("tok\0en", 6), "x"}}) {
        EXPECT_EQ(SystemDB::setValue(key, value), -1);
    }
    std::string read;
    ASSERT_EQ(SystemDB::getValue("token", read), 0);
    EXPECT_EQ(read, "kept");
    EXPECT_EQ(shell(path, "SELECT count(*) FROM system_table WHERE key LIKE 'tok%';"), "1");
}

TEST_F(SystemDBTest, BackupPlanIsStoredUnderPlan)
{
    BackupPlan plan;
    plan.uuid = "plan-'1'";
    plan.name = "nightly";
    ASSERT_EQ(SystemDB::setBackupPlan(plan), 0);
    EXPECT_EQ(shell(path, "SELECT value FROM system_table WHERE key = 'plan';"), plan.toString());

    BackupPlan read;
    EXPECT_EQ(SystemDB::getBackupPlan(read), 0);
    EXPECT_EQ(read.toString(), plan.toString());

    EXPECT_EQ(SystemDB::removeBackupPlan(), 0);
    EXPECT_EQ(shell(path, "SELECT '[' || value || ']' FROM system_table WHERE key = 'plan';"), "[]");
    BackupPlan empty;
    EXPECT_EQ(SystemDB::getBackupPlan(empty), 0);
    EXPECT_EQ(empty.toString(), BackupPlan().toString());

    // A member of the wrong type is a failed read, not an exception.
    ASSERT_EQ(SystemDB::setValue("plan", R"({"name":{"nested":1}})"), 0);
    EXPECT_EQ(SystemDB::getBackupPlan(empty), -1);
}

TEST_F(SystemDBTest, TransactionsCommitOrDropTheirWrites)
{
    ASSERT_EQ(SystemDB::beginTransaction(), 0);
    EXPECT_EQ(SystemDB::beginTransaction(), -1); // no nesting
    ASSERT_EQ(SystemDB::setValue("connection", "dropped"), 0);
    ASSERT_EQ(SystemDB::rollbackTransaction(), 0);

    ASSERT_EQ(SystemDB::beginTransaction(), 0);
    ASSERT_EQ(SystemDB::setValue("proxy_info", "kept"), 0);
    ASSERT_EQ(SystemDB::endTransaction(), 0);
    EXPECT_EQ(SystemDB::endTransaction(), -1); // nothing open

    EXPECT_EQ(shell(path, "SELECT group_concat(key || '=' || value) FROM system_table WHERE key IN "
                          "('connection', 'proxy_info');"),
              "proxy_info=kept");
}

} // namespace

namespace {

SnapshotInfo snapshotOf(const std::string& account, const std::string& version)
{
    SnapshotInfo snapshot;
    snapshot.main_account_id = account;
    snapshot.version_uuid = version;
    snapshot.create_time = 1700000000;
    snapshot.error = 3;
    snapshot.status = "done";
    snapshot.agent_version = "5.1";
    return snapshot;
}

TEST_F(SystemDBTest, SnapshotRowsRoundTrip)
{
    int64_t first = 0;
    int64_t second = 0;
    SnapshotInfo withInfo = snapshotOf("acc'1", "v-'2'");
    withInfo.mssql_info["instance"] = "SQL'01";
    ASSERT_EQ(SystemDB::addSnapshot(snapshotOf("acc'1", "v1"), first), 0);
    ASSERT_EQ(SystemDB::addSnapshot(withInfo, second), 0);
    int64_t other = 0;
    ASSERT_EQ(SystemDB::addSnapshot(snapshotOf("other", "v3"), other), 0);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(shell(path, "SELECT mssql_info || '|' || oracle_info FROM snapshot_table WHERE id = " +
                              std::to_string(first) + ";"),
              "null|null");

    SnapshotInfo read;
    ASSERT_EQ(SystemDB::getSnapshotByID(second, read), 0);
    EXPECT_EQ(read.id, static_cast<uint64_t>(second));
    EXPECT_EQ(read.main_account_id, "acc'1");
    EXPECT_EQ(read.version_uuid, "v-'2'");
    EXPECT_EQ(read.create_time, 1700000000);
    EXPECT_EQ(read.error, 3);
    EXPECT_EQ(read.status, "done");
    EXPECT_EQ(read.agent_version, "5.1");
    EXPECT_EQ(read.mssql_info, withInfo.mssql_info);
    EXPECT_TRUE(read.oracle_info.isNull());

    ASSERT_EQ(SystemDB::getSnapshotByID(9999, read), 0);
    EXPECT_EQ(read.id, 0u);
    EXPECT_EQ(read.status, "");

    std::vector<SnapshotInfo> list;
    ASSERT_EQ(SystemDB::getSnapshotList("acc'1", list), 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].version_uuid, "v1");
    ASSERT_EQ(SystemDB::getSnapshotList("", list), 0);
    EXPECT_EQ(list.size(), 3u);

    read = withInfo;
    read.id = second;
    read.status = "rewritten";
    ASSERT_EQ(SystemDB::updateSnapshot(read), 0);
    ASSERT_EQ(SystemDB::updateSnapshotStatus(first, "it's gone"), 0);
    EXPECT_EQ(shell(path, "SELECT group_concat(status, ',') FROM snapshot_table;"), "it's gone,rewritten,done");

    ASSERT_EQ(SystemDB::removeSnapshotExcept("acc'1"), 0);
    ASSERT_EQ(SystemDB::removeSnapshot(first), 0);
    ASSERT_EQ(SystemDB::getSnapshotList("", list), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, static_cast<uint64_t>(second));

    // Ids are never reused, also after every row is gone.
    ASSERT_EQ(SystemDB::removeAllSnapshot(), 0);
    int64_t next = 0;
    ASSERT_EQ(SystemDB::addSnapshot(snapshotOf("acc", "v4"), next), 0);
    EXPECT_GT(next, other);
}

TEST_F(SystemDBTest, DeviceRowIsOneRow)
{
    StoredDeviceInfo device;
    device.bios_uuid = "untouched";
    EXPECT_EQ(SystemDB::getDeviceInfo(device), -2);
    EXPECT_EQ(device.bios_uuid, "untouched");

    device.mac_addresses = {"00:11:22:33:44:55", "66:77:88:99:aa:bb", "cc:dd:ee:ff:00:11"};
    device.device_name = "host'1";
    device.time_offset = -3600;
    ASSERT_EQ(SystemDB::addDeviceInfo(device), 0);
    EXPECT_EQ(shell(path, "SELECT mac_address FROM device_table;"),
              "00:11:22:33:44:55;66:77:88:99:aa:bb;cc:dd:ee:ff:00:11");

    StoredDeviceInfo read;
    ASSERT_EQ(SystemDB::getDeviceInfo(read), 0);
    EXPECT_EQ(read.mac_addresses, device.mac_addresses);
    EXPECT_EQ(read.device_name, "host'1");
    EXPECT_EQ(read.time_offset, -3600);

    shell(path, "UPDATE device_table SET mac_address = ';;aa;;bb;';");
    device.kernel_version = "6.1";
    ASSERT_EQ(SystemDB::getDeviceInfo(read), 0);
    EXPECT_EQ(read.mac_addresses, (std::vector<std::string>{"aa", "bb"}));
    ASSERT_EQ(SystemDB::updateDeviceInfo(device), 0);
    ASSERT_EQ(SystemDB::getDeviceInfo(read), 0);
    EXPECT_EQ(read.kernel_version, "6.1");

    ASSERT_EQ(SystemDB::removeDeviceInfo(), 0);
    EXPECT_EQ(SystemDB::getDeviceInfo(read), -2);
    EXPECT_EQ(SystemDB::updateDeviceInfo(device), 0); // no row: nothing to change
}

TEST_F(SystemDBTest, EventRowsReplaceById)
{
    BackupRestoreEvent event;
    event.id = 7;
    event.task_uuid = "task-'a'";
    ASSERT_EQ(SystemDB::addBackupRestoreEvent(event), 0);
    event.task_uuid = "task-b";
    ASSERT_EQ(SystemDB::addBackupRestoreEvent(event), 0);
    BackupRestoreEvent later;
    later.id = 9;
    ASSERT_EQ(SystemDB::addBackupRestoreEvent(later), 0);

    std::vector<BackupRestoreEvent> events;
    ASSERT_EQ(SystemDB::getBackupRestoreEventList(events), 0);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].id, 7u);
    EXPECT_EQ(events[0].task_uuid, "task-b");

    ASSERT_EQ(SystemDB::removeBackupRestoreEvent(event), 0);
    ASSERT_EQ(SystemDB::getBackupRestoreEventList(events), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, 9u);
    ASSERT_EQ(SystemDB::removeAllBackupRestoreEvent(), 0);
    ASSERT_EQ(SystemDB::getBackupRestoreEventList(events), 0);
    EXPECT_TRUE(events.empty());
}

// A stored member of the wrong type fails the read instead of throwing out of it.
TEST_F(SystemDBTest, CorruptStoredJsonIsAFailedRead)
{
    shell(path, "INSERT INTO backup_restore_event_table VALUES (1, '{\"task_uuid\":{\"a\":1}}');"
                "INSERT INTO snapshot_table (main_account_id, version_uuid, status, content) "
                "VALUES ('a', 'v', 's', '{\"agent_version\":[1]}');");
    std::vector<BackupRestoreEvent> events;
    EXPECT_EQ(SystemDB::getBackupRestoreEventList(events), -1);
    std::vector<SnapshotInfo> snapshots;
    EXPECT_EQ(SystemDB::getSnapshotList("", snapshots), -1);
    SnapshotInfo snapshot;
    EXPECT_EQ(SystemDB::getSnapshotByID(1, snapshot), -1);
}

} // namespace

namespace {

ResumeInfo resumeOf(uint64_t task)
{
    ResumeInfo info;
    info.running_task_id = task;
    info.keep_resume = false;
    info.has_full_backup = true;
    info.total_progress = 12.34567891;
    info.delta_upload.checkpoint_size = 100;
    info.transfer.current = 200;
    info.image_info_map["img-'1'"].offset = 4096;
    info.content["note"] = "it's";
    return info;
}

TEST_F(SystemDBTest, ResumeRowsOfOneTask)
{
    bool found = true;
    EXPECT_EQ(SystemDB::hasResumeInfo(found, 5), 0);
    EXPECT_FALSE(found);
    ResumeInfo read;
    read.running_task_id = 77;
    EXPECT_EQ(SystemDB::getResumeInfo(5, read), -2);
    EXPECT_EQ(read.running_task_id, 77u);

    ASSERT_EQ(SystemDB::addResumeInfo(resumeOf(5)), 0);
    ASSERT_EQ(SystemDB::addResumeInfo(resumeOf(5)), 0);
    ASSERT_EQ(SystemDB::addResumeInfo(resumeOf(6)), 0);
    EXPECT_EQ(SystemDB::hasResumeInfo(found, 5), 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(shell(path, "SELECT count(*), total_progress FROM resume_info_table WHERE running_task_id = 5;"),
              "2|12.345679");

    ASSERT_EQ(SystemDB::getResumeInfo(5, read), 0);
    EXPECT_FALSE(read.keep_resume);
    EXPECT_TRUE(read.has_full_backup);
    EXPECT_EQ(read.running_task_id, 5u);
    EXPECT_DOUBLE_EQ(read.total_progress, 12.345679);
    EXPECT_EQ(read.delta_upload.checkpoint_size, 100u);
    EXPECT_EQ(read.transfer.current, 200u);
    EXPECT_EQ(read.image_info_map.at("img-'1'").offset, 4096u);
    EXPECT_EQ(read.content["note"].asString(), "it's");

    // Single-column updates touch only their column, in every row of the task.
    ProgressSize delta;
    delta.current = 999;
    ASSERT_EQ(SystemDB::updateResumeDeltaSize(5, delta), 0);
    ProgressSize transfer;
    transfer.display = 42;
    ASSERT_EQ(SystemDB::updateResumeTransferSize(5, transfer), 0);
    ASSERT_EQ(SystemDB::updateResumeHasFullBackup(5, false), 0);
    ASSERT_EQ(SystemDB::updateTotalProgress(5, 50.5), 0);
    ResumeInfo changed = resumeOf(5);
    changed.content["note"] = "changed";
    changed.image_info_map["img-2"].retry_count = 3;
    ASSERT_EQ(SystemDB::updateResumeContent(changed), 0);
    ASSERT_EQ(SystemDB::updateResumeImageInfoMap(changed), 0);
    EXPECT_EQ(shell(path, "SELECT count(DISTINCT delta_size || transfer_size || has_full_backup || total_progress || "
                          "content || image_info_map) FROM resume_info_table WHERE running_task_id = 5;"),
              "1");
    ResumeInfo after;
    ASSERT_EQ(SystemDB::getResumeInfo(5, after), 0);
    EXPECT_EQ(after.delta_upload.current, 999u);
    EXPECT_EQ(after.transfer.display, 42u);
    EXPECT_FALSE(after.has_full_backup);
    EXPECT_FALSE(after.keep_resume);
    EXPECT_DOUBLE_EQ(after.total_progress, 50.5);
    EXPECT_EQ(after.content["note"].asString(), "changed");
    EXPECT_EQ(after.image_info_map.at("img-2").retry_count, 3);

    // The whole-record update leaves the flags and the content alone.
    changed.keep_resume = true;
    changed.has_full_backup = true;
    changed.content = Json::Value("ignored");
    changed.total_progress = 70;
    ASSERT_EQ(SystemDB::updateResumeInfo(changed), 0);
    ASSERT_EQ(SystemDB::getResumeInfo(5, after), 0);
    EXPECT_FALSE(after.keep_resume);
    EXPECT_FALSE(after.has_full_backup);
    EXPECT_EQ(after.content["note"].asString(), "changed");
    EXPECT_DOUBLE_EQ(after.total_progress, 70);

    ASSERT_EQ(SystemDB::removeResumeInfo(5), 0);
    EXPECT_EQ(SystemDB::hasResumeInfo(found, 5), 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(SystemDB::hasResumeInfo(found, ~uint64_t{0}), 0);
    EXPECT_TRUE(found);
    ASSERT_EQ(SystemDB::removeAllResumeInfo(), 0);
    EXPECT_EQ(SystemDB::hasResumeInfo(found, ~uint64_t{0}), 0);
    EXPECT_FALSE(found);
}

} // namespace
