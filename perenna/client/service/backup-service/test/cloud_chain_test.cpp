// The cloud line's migration chain over a version-1 cloud system database made by an SQL script; the sqlite3
// shell inspects the results.
#include <gtest/gtest.h>
#include <json/value.h>

#include <functional>
#include <memory>
#include <string>

#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/temp_dir.h"
#include "records/json_text.h"
#include "support/sqlite_shell.h"
#include "updater/db_updater_framework.h"
#include "updater/vyre/db_updaters.h"

namespace {

using palisor::testing::sqliteShell;
using palisor::testing::TempDir;

constexpr const char* kVersionOne =
    "BEGIN;"
    "CREATE TABLE system_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, value VARCHAR NOT NULL);"
    "INSERT INTO system_table VALUES ('release_version', '1'), ('connection', '{\"username\":\"u''1\"}'), "
    "('service_stop_code', '3'), ('ZID', 'z''%s');"
    "CREATE TABLE policy_table (id INTEGER PRIMARY KEY ON CONFLICT REPLACE, name VARCHAR NOT NULL, platform_type "
    "INTEGER NOT NULL, backup_type INTEGER NOT NULL, source_type INTEGER NOT NULL, custom_volume VARCHAR NOT NULL, "
    "schedule_content VARCHAR NOT NULL, retention_policy VARCHAR NOT NULL, enable_app_aware_bkp INTEGER NOT NULL, "
    "enable_backup_external INTEGER NOT NULL, last_backup_success_time INTEGER NOT NULL, timezone INTEGER NOT NULL, "
    "schedule_setting_type INTEGER NOT NULL, retired TEXT DEFAULT 'x');"
    "INSERT INTO policy_table (id, name, platform_type, backup_type, source_type, custom_volume, schedule_content, "
    "retention_policy, enable_app_aware_bkp, enable_backup_external, last_backup_success_time, timezone, "
    "schedule_setting_type) VALUES (3, 'plan''s', 1, 2, 3, '/', '{}', '{}', 1, 0, 1700000000, -480, 1);"
    "CREATE TABLE backup_restore_event_table (id INTEGER PRIMARY KEY, running_task_id INTEGER, policy TEXT, "
    "main_account_id TEXT, result_id INTEGER, running_task_status INTEGER, event_type INTEGER, next_retry_time "
    "INTEGER, snapshot_id INTEGER, version_id INTEGER, trigger_type INTEGER, trigger_event INTEGER);"
    "INSERT INTO backup_restore_event_table VALUES (1, 11, '{\"name\":\"p\"}', 'acct''s', 5, 1, 1, 4294967295, 3, "
    "4, 1, 2), (2, 12, 'not json', NULL, 6, 0, 2, 0, 0, 0, 0, 0);"
    "CREATE TABLE connection_table (device_id INTEGER, server TEXT);"
    "INSERT INTO connection_table VALUES (0, 'a'), (4242, 'b');"
    "CREATE TABLE version_history_table (version INTEGER);"
    "CREATE TABLE cbt_table (bitmap BLOB);"
    "CREATE TABLE snapshot_table (id INTEGER PRIMARY KEY AUTOINCREMENT, main_account_id VARCHAR NOT NULL, version_id "
    "INTEGER DEFAULT 0, create_time INTEGER DEFAULT 0, error INTEGER DEFAULT 0, status VARCHAR NOT NULL, content "
    "TEXT DEFAULT '', retired TEXT);"
    "INSERT INTO snapshot_table (main_account_id, version_id, status, content) VALUES ('m', 9, 'done', 'c''1');"
    "CREATE TABLE device_table (id INTEGER PRIMARY KEY AUTOINCREMENT, mac_address VARCHAR NOT NULL, bios_uuid "
    "VARCHAR NOT NULL, disk_uuid VARCHAR NOT NULL, device_name VARCHAR NOT NULL, ip_address VARCHAR NOT NULL, "
    "agent_version VARCHAR NOT NULL);"
    "INSERT INTO device_table (mac_address, bios_uuid, disk_uuid, device_name, ip_address, agent_version) VALUES "
    "('aa', 'b', 'd', 'host''s', '10.0.0.1', '1.0');"
    "CREATE TABLE resume_info_table (running_task_id INTEGER NOT NULL, state TEXT);"
    "INSERT INTO resume_info_table VALUES (11, 'x'), (12, 'y');"
    "COMMIT;";

// Steps from `first` to `last`, in number order.
DBUpdaterFramework cloudChain(const TempDir& dir, int first, int last)
{
    const std::string systemDb = dir / "system-db.sqlite";
    const std::string logDb = dir / "log-db.sqlite";
    using Make = std::function<DBUpdaterBase*()>;
    const Make steps[] = {
        [&] { return new DBUpdaterV1(dir.path(), systemDb, logDb); },
        [&] { return new DBUpdaterV2(dir.path(), systemDb, logDb); },
        [&] { return new DBUpdaterV3(dir.path(), systemDb, logDb); },
        [&] { return new DBUpdaterV4(dir.path(), systemDb, logDb); },
        [&] { return new DBUpdaterV5(dir.path(), systemDb, logDb); },
        [&] { return new DBUpdaterV6(dir.path(), systemDb, logDb); },
        [&] { return new DBUpdaterV7(dir.path(), systemDb, logDb); },
        [&] { return new DBUpdaterV8(dir.path(), systemDb, logDb); },
        [&] { return new DBUpdaterV9(dir.path(), systemDb, logDb); },
        [&] { return new DBUpdaterV10(dir.path(), systemDb, logDb); },
        [&] { return new DBUpdaterV11(dir.path(), systemDb, logDb); },
        [&] { return new DBUpdaterV12(dir.path(), systemDb, logDb); },
        [&] { return new DBUpdaterV13(dir.path(), systemDb, logDb); },
        [&] { return new DBUpdaterV14(dir.path(), systemDb, logDb); },
    };
    DBUpdaterFramework chain;
    for (int step = first; step <= last; ++step) {
        chain.addUpdater(steps[step - 1]());
    }
    return chain;
}

std::string columns(const std::string& db, const std::string& table)
{
    return sqliteShell(db, "SELECT group_concat(name||' '||type||' '||\"notnull\"||' '||ifnull(dflt_value,'-'), ', ') "
                           "FROM pragma_table_info('" +
                               table + "');");
}

class CloudChainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(log.ready());
        sqliteShell(systemDb, kVersionOne);
        sqliteShell(logDb, "CREATE TABLE config_table (key VARCHAR PRIMARY KEY ON CONFLICT REPLACE, value VARCHAR "
                           "DEFAULT '');INSERT INTO config_table VALUES ('release_version', '1');");
    }

    std::string system(const std::string& sql) { return sqliteShell(systemDb, sql); }
    std::string version() { return system("SELECT value FROM system_table WHERE key = 'release_version';"); }

    TempDir dir;
    const std::string systemDb = dir / "system-db.sqlite";
    const std::string logDb = dir / "log-db.sqlite";
    palisor::testing::CapturedLog<Logger> log{"updater"};
};

TEST_F(CloudChainTest, EveryVersionReachesFifteenWithTheSameTablesAndRows)
{
    for (int start = 1; start <= 14; ++start) {
        SCOPED_TRACE("from version " + std::to_string(start));
        ::unlink(systemDb.c_str());
        ::unlink(logDb.c_str());
        SetUp();
        ASSERT_EQ(cloudChain(dir, 1, start - 1).run(), 0);
        ASSERT_EQ(version(), std::to_string(start));
        if (start == 13) {
            // A resume row with progress, as version 13 keeps it.
            system("UPDATE resume_info_table SET image_info_map = "
                   "'{\"img\":{\"offset\":-1,\"volume_progress_infos\":{\"a\":50,\"b\":-1}}}' WHERE running_task_id "
                   "= 11;");
        }
        ASSERT_EQ(cloudChain(dir, 1, 14).run(), 0);
        EXPECT_EQ(version(), "15");
        EXPECT_EQ(sqliteShell(logDb, "SELECT value FROM config_table;"), "1");

        EXPECT_EQ(columns(systemDb, "policy_table"),
                  "id INTEGER 0 -, name VARCHAR 1 -, platform_type INTEGER 1 -, backup_type INTEGER 1 -, "
                  "source_type INTEGER 1 -, custom_volume VARCHAR 1 -, schedule_content VARCHAR 1 -, "
                  "retention_policy VARCHAR 1 -, include_boot_partition INTEGER 1 -, enable_app_aware_bkp INTEGER 1 "
                  "-, enable_backup_external INTEGER 1 -, last_backup_success_time INTEGER 1 -, timezone INTEGER 1 "
                  "-, schedule_setting_type INTEGER 1 -, bandwidth VARCHAR 1 '', enable_windows_working_state "
                  "INTEGER 1 0, enable_shutdown_after_complete INTEGER 1 0, enable_wake_up INTEGER 1 0, "
                  "pre_script_error INTEGER 1 0, pre_script_enabled INTEGER 1 0, pre_script_extension VARCHAR 1 '', "
                  "post_script_error INTEGER 1 0, post_script_enabled INTEGER 1 0, post_script_extension VARCHAR 1 "
                  "'', script_exec_mode INTEGER 1 0");
        EXPECT_EQ(system("SELECT name || '|' || include_boot_partition || '|' || timezone || '|' || bandwidth || "
                         "'|' || script_exec_mode FROM policy_table;"),
                  "plan's|1|-480||0");
        EXPECT_EQ(columns(systemDb, "backup_restore_event_table"), "id INTEGER 0 -, context TEXT 0 ''");
        EXPECT_EQ(columns(systemDb, "snapshot_table"),
                  "id INTEGER 0 -, main_account_id VARCHAR 1 -, version_id INTEGER 0 0, create_time INTEGER 0 0, "
                  "error INTEGER 0 0, status VARCHAR 1 -, content TEXT 0 ''");
        EXPECT_EQ(system("SELECT main_account_id || version_id || status || content FROM snapshot_table;"),
                  "m9donec'1");
        EXPECT_EQ(columns(systemDb, "device_table"),
                  "id INTEGER 0 -, mac_address VARCHAR 1 -, bios_uuid VARCHAR 1 -, disk_uuid VARCHAR 1 -, "
                  "device_name VARCHAR 1 -, ip_address VARCHAR 1 -, agent_version VARCHAR 1 -, os_version VARCHAR 1 "
                  "-");
        EXPECT_EQ(system("SELECT device_name || '|' || os_version FROM device_table;"), "host's|");
        EXPECT_EQ(columns(systemDb, "resume_info_table"),
                  "keep_resume INTEGER 1 -, running_task_id INTEGER 1 -, delta_size TEXT 1 -, transfer_size TEXT 1 "
                  "-, total_progress REAL 1 -, image_info_map TEXT 1 -");
        const std::string reset = "{\"checkpoint\":0,\"current\":0,\"display\":0,\"resume\":0}";
        EXPECT_EQ(system("SELECT group_concat(keep_resume || ' ' || running_task_id || ' ' || delta_size || ' ' || "
                         "transfer_size || ' ' || total_progress, '; ') FROM resume_info_table;"),
                  "0 11 " + reset + " " + reset + " " + (start == 13 ? "55.0" : "100.0") + "; 0 12 " + reset + " " +
                      reset + " 100.0");
        EXPECT_EQ(system("SELECT count(*) FROM sqlite_master WHERE name IN ('version_history_table', 'cbt_table') "
                         "OR name LIKE '%_old';"),
                  "0");
        EXPECT_EQ(columns(systemDb, "connection_table"),
                  "device_id INTEGER 0 -, server TEXT 0 -, backup_role INTEGER 1 0");

        // Events carried over into one JSON text each.
        const Json::Value first = parseJson(system("SELECT context FROM backup_restore_event_table WHERE id = 1;"));
        EXPECT_EQ(first["main_account_id"].asString(), "acct's");
        EXPECT_EQ(first["policy"]["name"].asString(), "p");
        EXPECT_EQ(first["next_retry_time"].asUInt64(), 4294967295u);
        EXPECT_EQ(first["trigger_event"].asInt(), 2);
        const Json::Value second = parseJson(system("SELECT context FROM backup_restore_event_table WHERE id = 2;"));
        EXPECT_TRUE(second["policy"].isNull());
        EXPECT_EQ(second["main_account_id"].asString(), "");
        EXPECT_EQ(second["event_type"].asInt(), 2);

        // The device id of the last connection row, and the keys moved and deleted.
        const Json::Value connection = parseJson(system("SELECT value FROM system_table WHERE key = 'connection';"));
        EXPECT_EQ(connection["device_id"].asUInt64(), 4242u);
        EXPECT_EQ(connection["username"].asString(), "u'1");
        EXPECT_EQ(system("SELECT group_concat(key || '=' || value, ', ') FROM system_table WHERE key IN "
                         "('zid', 'ZID', 'service_stop_code');"),
                  "zid=z'%s");
    }
    EXPECT_TRUE(log.contains("Successfully upgrade system schema version from 1 to 2"));
    EXPECT_TRUE(log.contains("current system version 14  >= target system version 14, do nothing"));
}

TEST_F(CloudChainTest, EdgeCasesOfTheDataSteps)
{
    // No events; no device id; no ZID.
    system("DELETE FROM backup_restore_event_table; DELETE FROM connection_table WHERE device_id != 0; "
           "DELETE FROM system_table WHERE key = 'ZID';");
    ASSERT_EQ(cloudChain(dir, 1, 14).run(), 0);
    EXPECT_EQ(system("SELECT count(*) FROM backup_restore_event_table;"), "0");
    EXPECT_EQ(system("SELECT value FROM system_table WHERE key = 'connection';"), "{\"username\":\"u'1\"}");
    EXPECT_EQ(system("SELECT count(*) FROM system_table WHERE key IN ('zid', 'ZID', 'service_stop_code');"), "0");
}

TEST_F(CloudChainTest, DeviceIdWithoutConnectionSettingsOnlyAddsTheColumn)
{
    system("DELETE FROM system_table WHERE key = 'connection';");
    ASSERT_EQ(cloudChain(dir, 1, 3).run(), 0);
    EXPECT_EQ(version(), "4");
    EXPECT_EQ(system("SELECT count(*) FROM system_table WHERE key = 'connection';"), "0");
    EXPECT_EQ(system("SELECT count(*) FROM pragma_table_info('connection_table') WHERE name = 'backup_role';"), "1");
}

// A step that fails half-way leaves its tables as they were and its version unwritten, with or without a
// transaction of its own in its script.
TEST_F(CloudChainTest, FailedStepIsRolledBackWhole)
{
    const struct {
        const char* name;
        int step;
        const char* sabotage;
        const char* check;
        const char* expected;
    } kCases[] = {
        {"three columns, the last already there", 9, "ALTER TABLE policy_table ADD COLUMN enable_wake_up INTEGER;",
         "SELECT count(*) FROM pragma_table_info('policy_table') WHERE name LIKE 'enable_%';", "3"},
        {"rebuild whose old name is taken", 5, "CREATE TABLE policy_table_old (x INTEGER);",
         "SELECT count(*) FROM pragma_table_info('policy_table');", "15"},
        {"keys moved into a refusing table", 10,
         "CREATE TRIGGER refuse BEFORE INSERT ON system_table WHEN NEW.key = 'zid' BEGIN SELECT RAISE(ABORT, "
         "'no'); END;",
         "SELECT count(*) FROM system_table WHERE key IN ('service_stop_code', 'ZID');", "2"},
        {"resume rebuild over rows it cannot insert", 13, "CREATE TABLE resume_info_table_old (x INTEGER);",
         "SELECT count(*) FROM resume_info_table;", "2"},
    };
    for (const auto& test : kCases) {
        SCOPED_TRACE(test.name);
        ::unlink(systemDb.c_str());
        ::unlink(logDb.c_str());
        SetUp();
        ASSERT_EQ(cloudChain(dir, 1, test.step - 1).run(), 0);
        system(test.sabotage);
        const std::string before = system(test.check);
        EXPECT_EQ(before, test.expected);
        EXPECT_EQ(cloudChain(dir, test.step, 14).run(), -3);
        EXPECT_EQ(version(), std::to_string(test.step));
        EXPECT_EQ(system(test.check), before);
        EXPECT_EQ(system("PRAGMA integrity_check;"), "ok");
        EXPECT_TRUE(log.contains("Failed to update system db"));
    }
}

TEST(CloudTotalProgress, NinetyPercentVolumesTenPercentFinishedImages)
{
    const struct {
        const char* map;
        double expected;
    } kCases[] = {
        {"{ }", 100},
        {"not json", 100},
        {R"({"i":{"offset":-1,"volume_progress_infos":{"a":50,"b":-1}}})", 55},
        {R"({"i":{"offset":-1,"volume_progress_infos":{"a":20}},"j":{"offset":7,"volume_progress_infos":{"b":40}}})",
         32},
        {R"({"i":{"offset":5}})", 90},
        {R"({"i":{"offset":-1,"volume_progress_infos":[10]}})", 100},
        {R"({"i":3,"j":{"offset":-1,"volume_progress_infos":{"a":"x","b":80}}})", 90 * 0.8 + 5},
        {"[1, 2]", 100},
    };
    for (const auto& test : kCases) {
        EXPECT_DOUBLE_EQ(DBUpdaterV13::computeTotalProgress(test.map), test.expected) << test.map;
    }
}

} // namespace
