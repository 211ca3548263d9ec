// The checks of the database steps over answers and snapshot records made in the test.
#include "db-backup/db-backup-checks.h"

#include "support/recorded_events.h"
#include "support/two_volume_snapshot.h"

#include "db-backup/db-backup.h"

#include "records/backup_restore_event.h"
#include "records/snapshot_info.h"

#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>

#include <json/reader.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using oracle_service_test::takeRecordedEventIds;
using Ids = std::vector<int>;

Json::Value parsed(const std::string& text)
{
    Json::Value value;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << text;
    return value;
}

TEST(DatabaseStepChecks, ErrorEntriesBecomeEventsAndOnlySomeCount)
{
    const struct {
        const char* name;
        const char* answer;
        bool required;
        bool success;
        Ids events;
    } cases[] = {
        {"null answer", "null", true, true, {}},
        {"no object", "[1]", true, false, {}},
        {"no errors", R"({"data": {}})", true, true, {}},
        {"errors not an array", R"({"errors": "x"})", true, false, {}},
        {"only uncounted kinds",
         R"({"errors": [{"error_string": "down", "error_code": 1034, "id": "A"},
                        {"error_string": "simple", "error_code": 100053, "id": "B"},
                        {"error_string": "secondary", "error_code": 100054, "id": "C"}]})",
         true,
         true,
         {7112, 7131, 7152}},
        {"invalid user, required",
         R"({"errors": [{"error_string": "ORA-01017", "error_code": 1017, "id": "A"}]})",
         true,
         false,
         {7113}},
        {"invalid user, best effort",
         R"({"errors": [{"error_string": "ORA-01017", "error_code": 1017, "id": "A"}]})",
         false,
         false,
         {7114}},
        {"privileges and truncation",
         R"({"errors": [{"error_string": "p", "error_code": 100001, "id": "A"},
                        {"error_string": "t", "error_code": 100052, "id": "A"}]})",
         false,
         false,
         {7116, 7120}},
        {"a null entry is a general error", R"({"errors": [null]})", true, false, {7107}},
        {"a malformed second entry stops the handling",
         R"({"errors": [{"error_string": "p", "error_code": 1031, "id": "A"}, {"error_string": "no code"},
                        {"error_string": "never", "error_code": 1, "id": "B"}]})",
         true,
         false,
         {7115}},
        {"a code that is no integer", R"({"errors": [{"error_string": "p", "error_code": "1031"}]})", true, false, {}},
        {"an id that is no text",
         R"({"errors": [{"error_string": "e", "error_code": 1017, "id": {"sid": 1}}]})",
         true,
         false,
         {7113}},
    };
    BackupRestoreEvent event = oracle_service_test::runningBackup();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        takeRecordedEventIds();
        EXPECT_EQ(DBBackup::isDbBackupSuccess(1, parsed(testCase.answer), event, testCase.required), testCase.success);
        EXPECT_EQ(takeRecordedEventIds(), testCase.events);
    }
}

TEST(DatabaseStepChecks, AnErrorEventCarriesTheEntryAndTheDatabaseType)
{
    BackupRestoreEvent event = oracle_service_test::runningBackup();
    takeRecordedEventIds();
    EXPECT_FALSE(DBBackup::isDbBackupSuccess(
        0, parsed(R"({"errors": [{"error_string": "ORA-00600", "error_code": 600, "id": "orcl"}]})"), event, false));
    const auto events = oracle_service_test::takeRecordedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, 7108);
    EXPECT_EQ(events[0].body["error_string"], "ORA-00600");
    EXPECT_EQ(events[0].body["error_code"], 600);
    EXPECT_EQ(events[0].body["dbid"], "orcl");
    EXPECT_EQ(events[0].body["database_type"], "MSSQL Server");
    EXPECT_EQ(events[0].body["task_uuid"], "task-1");
}

TEST(DatabaseStepChecks, WhatCountsAsNotInstalled)
{
    const struct {
        const char* data;
        const char* meta;
        bool notInstalled;
    } cases[] = {
        {"null", "null", true},
        {"[]", "null", false},
        {"{}", "null", true},
        {R"({"asms": []})", "null", true},
        {R"({"dbs": {}})", "null", false},
        {R"({"dbs": [{"instances": []}, {"db_name": "x"}]})", R"({"instance_metas": []})", true},
        {R"({"dbs": [{"instances": []}]})", R"({"instance_metas": [{"db_name": "RAC1"}]})", false},
        {R"({"dbs": [{"instances": []}]})", R"({"instance_metas": 3})", true},
        {R"({"dbs": [{"instances": [{"sid": "ORCL"}]}]})", "null", false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(std::string(testCase.data) + " " + testCase.meta);
        EXPECT_EQ(DBBackup::isDBNotInstalled(parsed(testCase.data), parsed(testCase.meta)), testCase.notInstalled);
    }
}

TEST(DatabaseStepChecks, UnsupportedInstancesAreReportedWithTheirReasons)
{
    const struct {
        const char* reason;
        const char* types;
    } reasons[] = {{"3", "RAC, ASM"}, {"7", "RAC, ASM, Data Guard"}, {"8", ""}, {"x", ""}, {" 4", "Data Guard"}};
    for (const auto& testCase : reasons) {
        EXPECT_EQ(DBBackup::unsupportedReasonToString(testCase.reason), testCase.types) << testCase.reason;
    }

    BackupRestoreEvent event = oracle_service_test::runningBackup();
    takeRecordedEventIds();
    DBBackup::checkUnsupportedInstances(parsed(R"({"instance_metas": [
        {"db_name": "ORCL", "unsupported_reason": "0"}, {"db_name": "DG", "unsupported_reason": "4"},
        {"db_name": "BAD", "unsupported_reason": "x"}, {"db_name": "NONE"},
        {"db_name": ["odd"], "unsupported_reason": {"bits": 1}}, 7]})"),
                                        event);
    const auto events = oracle_service_test::takeRecordedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, 7143);
    EXPECT_EQ(events[0].body["db_name"], "DG");
    EXPECT_EQ(events[0].body["db_types"], "Data Guard");
    DBBackup::checkUnsupportedInstances(parsed("[]"), event);
    EXPECT_TRUE(takeRecordedEventIds().empty());
}

TEST(DatabaseStepChecks, MemberTests)
{
    EXPECT_TRUE(hasDbs(parsed(R"({"dbs": [{}]})")));
    EXPECT_FALSE(hasDbs(parsed(R"({"dbs": []})")));
    EXPECT_FALSE(hasDbs(parsed("null")));
    EXPECT_TRUE(hasInstances(parsed(R"({"instances": [{}]})")));
    EXPECT_FALSE(hasInstances(parsed(R"({"instances": {}})")));

    const struct {
        const char* meta;
        bool supported;
    } firstInstance[] = {
        {R"({"instance_metas": [{"db_name": "A", "unsupported_reason": "0"}, {"unsupported_reason": "1"}]})", true},
        {R"({"instance_metas": [{"db_name": "A"}]})", true},
        {R"({"instance_metas": [{"unsupported_reason": "4"}, {"unsupported_reason": "0"}]})", false},
        {R"({"instance_metas": [{"unsupported_reason": null}]})", false},
        {R"({"instance_metas": []})", false},
        {R"({"backup_time": "0"})", false},
        {"null", false},
    };
    for (const auto& entry : firstInstance) {
        EXPECT_EQ(isFirstInstanceSupported(parsed(entry.meta)), entry.supported) << entry.meta;
    }
}

void withTwoVolumes(const std::function<void()>& body)
{
    palisor::testing::runInPrivateMounts({"/tmp", "/tmp/vol-a", "/tmp/vol-b"}, [&] {
        for (const char* file : {"/tmp/vol-a/c.dbf", "/tmp/vol-a/c.log", "/tmp/vol-b/a.dbf", "/tmp/vol-b/b.log",
                                 "/tmp/vol-b/db1.mdf", "/tmp/vol-a/db2.mdf"}) {
            palisor::testing::writeFile(file, "x");
        }
        body();
    });
}

TEST(DatabaseStepChecks, DatabasesWithFilesOutsideTheBackupAreRemovedAndNamed)
{
    withTwoVolumes([] {
        SnapshotInfo snapshot = oracle_service_test::twoVolumeSnapshot();
        snapshot.oracle_info = parsed(R"({"dbs": [
            {"db_name": "D1", "instances": [{"sid": "B", "redo_log": [{"path": "/tmp/vol-b/b.log"}]},
                                            {"sid": "A", "data_file": [{"path": "/tmp/vol-b/a.dbf"}]}]},
            {"db_name": "D2", "instances": [{"sid": "C", "data_file": [{"path": "/tmp/vol-a/c.dbf"},
                                                                       {"path": "+DATA/c/asm.dbf"}],
                                             "control_file": [{"path": "/tmp/vol-a/c.log"}]}]}]})");
        snapshot.oracle_meta = parsed(R"({"instance_metas": [{"db_name": "A"}, {"db_name": "C"}, {"db_name": "B"}],
                                          "backup_time": "99"})");
        snapshot.mssql_info = parsed(R"({"instances": [
            {"instance_name": "inst", "db_list": [{"db_name": "db1", "db_paths": ["/tmp/vol-b/db1.mdf"]}]},
            {"instance_name": "other", "db_list": [{"db_name": "db2", "db_paths": ["/tmp/vol-a/db2.mdf"]}]}]})");
        std::string names = "stale";
        EXPECT_TRUE(DBBackup::findDeletedDatabases(snapshot, names));
        EXPECT_EQ(names, "A, B, inst.db1");
        ASSERT_EQ(snapshot.oracle_info["dbs"].size(), 1u);
        EXPECT_EQ(snapshot.oracle_info["dbs"][0]["db_name"], "D2");
        EXPECT_EQ(snapshot.oracle_meta["instance_metas"].size(), 1u);
        EXPECT_EQ(snapshot.oracle_meta["instance_metas"][0]["db_name"], "C");
        EXPECT_EQ(snapshot.oracle_meta["backup_time"], "99");
        ASSERT_EQ(snapshot.mssql_info["instances"].size(), 1u);
        EXPECT_EQ(snapshot.mssql_info["instances"][0]["instance_name"], "other");

        // Removing the last instance summary zeroes the backup time.
        snapshot.oracle_info["dbs"][0]["instances"][0]["temp_file"][0]["path"] = "/tmp/vol-b/a.dbf";
        EXPECT_TRUE(DBBackup::findDeletedDatabases(snapshot, names));
        EXPECT_EQ(names, "C");
        EXPECT_TRUE(snapshot.oracle_info["dbs"].empty());
        EXPECT_EQ(snapshot.oracle_meta["backup_time"], "0");
    });
}

TEST(DatabaseStepChecks, WithNothingRemovedTheMembersAreStillWrittenInTheirForm)
{
    withTwoVolumes([] {
        SnapshotInfo snapshot = oracle_service_test::twoVolumeSnapshot();
        snapshot.oracle_info = parsed(
            R"({"dbs": [{"db_name": "D2", "instances": [{"sid": "C", "data_file": [{"path": "/tmp/vol-a/c.dbf"}]}]}]})");
        std::string names;
        EXPECT_FALSE(DBBackup::findDeletedDatabases(snapshot, names));
        EXPECT_EQ(names, "");
        EXPECT_EQ(snapshot.oracle_info["dbs"][0]["instances"][0]["sid"], "C");
        EXPECT_EQ(snapshot.mssql_info, parsed(R"({"instances": [], "backup_metadatas": []})"));
        EXPECT_EQ(snapshot.mssql_meta, parsed(R"({"instance_metas": [], "backup_time": "0"})"));
    });
}

} // namespace
