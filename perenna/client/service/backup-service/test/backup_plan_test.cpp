/*
 * Checks how a backup plan, its tasks and the base image record are read from JSON and written
 * back, along with the semicolon list helpers. Most tests feed a short JSON text through parseJson
 * and fromJson and look at the members, while others compare the written text exactly. They fix
 * what a reader does with absent, outdated, repeated or wrongly typed values. No test uses a
 * database or other shared state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "records/backup_plan.h"
#include "records/json_text.h"

namespace {

// One character for each hour of a week, 7 * 24 = 168, with '1' in each place. This is the window
// a reset plan has.
const std::string kAllOpen(168, '1');

TEST(BackupPlan, ResetPlanGoldenText)
{
    // The uuid and a task are set first so that the reset has something to undo.
    BackupPlan plan;
    plan.uuid = "changed";
    plan.tasks.emplace("t", BackupPlanTask());
    plan.reset();
    // The comparison covers the whole text, so a member that is added, renamed or given another
    // default has to be entered here too. Empty tasks and an empty bandwidth are written as null,
    // not as an empty object or text.
    EXPECT_EQ(plan.toString(),
              R"({"backup_type":0,"backup_window":")" + kAllOpen +
                  R"(","bandwidth":null,"enable_app_aware_bkp":false,"enable_shutdown_after_complete":false,)"
                  R"("enable_wake_up":false,"enable_windows_working_state":false,"logs_processing":0,)"
                  R"("mssql_log_settings":0,"name":"","oracle_log_settings":0,"post_script_enabled":false,)"
                  R"("post_script_error":0,"post_script_extension":"","pre_script_enabled":false,"pre_script_error":0,)"
                  R"("pre_script_extension":"","script_exec_mode":0,"task":null,"time_offset":0,"timezone":0,)"
                  R"("use_controller_timezone":false,"uuid":""})");
}

TEST(BackupPlan, RoundTripKeepsEveryMember)
{
    // The members set here differ from what a reset plan holds, so one that is lost on the way
    // shows up as its default.
    BackupPlan plan;
    plan.uuid = "p";
    plan.name = "nightly";
    plan.bandwidth = R"({"limit":5})";
    plan.backup_window = std::string(84, '0') + std::string(84, '1');
    plan.enable_app_aware_bkp = true;
    plan.enable_wake_up = true;
    plan.timezone = -120;
    plan.time_offset = 60;
    plan.backup_type = 3;
    plan.logs_processing = 2;
    plan.pre_script_enabled = true;
    plan.pre_script_extension = "sh";
    plan.script_exec_mode = 1;
    BackupPlanTask task;
    task.uuid = "t1";
    task.sched_content = R"({"every":"day"})";
    task.custom_volume = {"/", "/home"};
    task.include_boot_partition = false;
    plan.tasks.emplace(task.uuid, task);

    BackupPlan read;
    read.fromString(plan.toString());
    // Equal texts do not reveal a member that toString itself leaves out, since it would be absent
    // on both sides. The direct checks below close that gap for the nested values.
    EXPECT_EQ(read.toString(), plan.toString());
    EXPECT_EQ(read.bandwidth, R"({"limit":5})");
    EXPECT_EQ(read.tasks.at("t1").custom_volume, task.custom_volume);
    EXPECT_FALSE(read.tasks.at("t1").include_boot_partition);
}

TEST(BackupPlan, WindowMustHaveOneCharacterPerHour)
{
    // One character too few or too many discards the window as a whole; it is neither padded nor
    // cut. Only the length of 168 keeps the zeros, while 167 and 169 end with the fully open
    // window.
    for (size_t length : {167U, 168U, 169U}) {
        const std::string window(length, '0');
        Json::Value json;
        json["backup_window"] = window;
        BackupPlan plan;
        plan.fromJson(json);
        EXPECT_EQ(plan.backup_window, length == 168 ? window : kAllOpen) << length;
    }
}

TEST(BackupPlan, OlderFormTakesTimeOffsetAsTimezone)
{
    // Without a "timezone" key the 480 of time_offset fills both members. Once the key is present
    // its own value, -60, wins.
    BackupPlan older;
    older.fromJson(parseJson(R"({"time_offset":480})"));
    EXPECT_EQ(older.timezone, 480);
    EXPECT_EQ(older.time_offset, 480);
    BackupPlan newer;
    newer.fromJson(parseJson(R"({"time_offset":480,"timezone":-60})"));
    EXPECT_EQ(newer.timezone, -60);
}

TEST(BackupPlan, TasksAreKeyedByTheirOwnUuid)
{
    BackupPlan plan;
    // JsonCpp walks an object in key order, so "name-a" is read before "name-b". Both name the
    // uuid real-a, and the second is dropped, which leaves real-a with source type 2 and real-c.
    plan.fromJson(parseJson(R"({"task":{"name-a":{"uuid":"real-a","source_type":2},"name-b":{"uuid":"real-a"},)"
                            R"("name-c":{"uuid":"real-c"}}})"));
    ASSERT_EQ(plan.tasks.size(), 2U);
    EXPECT_EQ(plan.tasks.at("real-a").source_type, 2); // the first one read stays
    EXPECT_EQ(plan.tasks.count("name-a"), 0U);
    // An array works as well as an object, because the outer names are not used as keys.
    BackupPlan fromArray;
    fromArray.fromJson(parseJson(R"({"task":[{"uuid":"x"},{"uuid":"y"}]})"));
    EXPECT_EQ(fromArray.tasks.size(), 2U);
}

TEST(BackupPlan, DatabaseBackupNeedsEveryCondition)
{
    BackupPlan plan;
    // This plan meets the conditions for a database backup. The checks below then break it by an
    // unknown task, by logs_processing 3 and by backup_type 2.
    plan.fromJson(parseJson(R"({"enable_app_aware_bkp":true,"backup_type":3,"logs_processing":2,)"
                            R"("task":{"a":{"uuid":"t","source_type":1}}})"));
    EXPECT_TRUE(plan.isDBBackupEnabled("t"));
    EXPECT_FALSE(plan.isDBBackupEnabled("unknown"));
    // Mode 2 and "enabled" are separate questions: the value 2 answers yes to the first and no to
    // the second.
    EXPECT_TRUE(plan.isLogsProcessingMode2());
    EXPECT_FALSE(plan.isLogsProcessingEnabled());
    plan.logs_processing = 3;
    EXPECT_FALSE(plan.isDBBackupEnabled("t"));
    plan.logs_processing = 1;
    plan.backup_type = 2;
    EXPECT_FALSE(plan.isDBBackupEnabled("t"));
    plan.oracle_log_settings = 1;
    EXPECT_TRUE(plan.isOracleTruncateLogEnabled());
    EXPECT_FALSE(plan.isMssqlTruncateLogEnabled());
}

TEST(BackupPlan, WrongKindRaisesTheLibraryError)
{
    BackupPlan plan;
    // JsonCpp throws when a value cannot be converted, such as "east" to a number or an array to
    // text. fromJson lets that pass, so its callers have to catch it.
    EXPECT_THROW(plan.fromJson(parseJson(R"({"timezone":"east"})")), Json::LogicError);
    EXPECT_THROW(plan.fromJson(parseJson(R"({"name":[]})")), Json::LogicError);
}

TEST(BackupPlanTask, DefaultsAndReading)
{
    // A constructed task and a reset task are not interchangeable: the boot partition is included
    // in the first and left out in the second.
    EXPECT_TRUE(BackupPlanTask().include_boot_partition);
    BackupPlanTask reset;
    reset.reset();
    EXPECT_FALSE(reset.include_boot_partition);

    BackupPlanTask task;
    task.fromJson(parseJson(R"({"uuid":"u","custom_volume":["/a","/b"],"sched_content":{"z":1,"a":[]}})"));
    EXPECT_TRUE(task.include_boot_partition);
    // The schedule is kept as compact text with sorted keys, so "z" before "a" in the input comes
    // out the other way round.
    EXPECT_EQ(task.sched_content, R"({"a":[],"z":1})");
    EXPECT_EQ(task.customVolumeToString(), R"(["/a","/b"])");
    EXPECT_EQ(BackupPlanTask().toString(),
              R"({"custom_volume":[],"enable_backup_external":false,"include_boot_partition":true,)"
              R"("sched_content":{},"source_type":1,"uuid":""})");

    // Reading volumes from text appends to the list and does not replace it. Text that is not JSON
    // adds nothing and keeps the entries already there.
    task.customVolumeFromString(R"(["/c"])");
    task.customVolumeFromString("not json");
    EXPECT_EQ(task.custom_volume, (std::vector<std::string>{"/a", "/b", "/c"}));
}

TEST(BaseImageInfo, ReadingAndWriting)
{
    BaseImageInfo info;
    EXPECT_EQ(info.base_snapshot_id, -1);
    // Reading an object without the keys gives 0, so the initial -1 does not survive and cannot
    // mark a record that was read without an id.
    info.fromJson(parseJson("{}"));
    EXPECT_EQ(info.object_id, 0U);
    EXPECT_EQ(info.base_snapshot_id, 0);
    EXPECT_FALSE(info.full_backup);
    // This is the largest unsigned 64-bit value. It would be changed by a detour through a signed
    // integer or a double.
    info.object_id = 18446744073709551615ULL;
    info.base_snapshot_id = -9;
    info.full_backup = true;
    info.image_path = "p";
    BaseImageInfo back;
    back.fromJson(info.toJson());
    EXPECT_EQ(jsonToString(back.toJson()), jsonToString(info.toJson()));
    EXPECT_EQ(back.object_id, 18446744073709551615ULL);
}

TEST(SemicolonLists, JoinAndSplit)
{
    EXPECT_EQ(joinWithSemicolon({"00:11:22:33:44:55", "66:77:88:99:aa:bb", "cc:dd:ee:ff:00:11"}),
              "00:11:22:33:44:55;66:77:88:99:aa:bb;cc:dd:ee:ff:00:11");
    EXPECT_EQ(joinWithSemicolon({}), "");
    // Splitting drops empty pieces, so joining the result again gives "a;b" and not the text it
    // came from.
    EXPECT_EQ(splitBySemicolon(";a;;b;"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(splitBySemicolon("").empty());
}

} // namespace
