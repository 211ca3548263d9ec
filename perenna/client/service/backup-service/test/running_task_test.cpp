#include <gtest/gtest.h>

#include "records/json_text.h"
#include "records/running_task.h"

namespace {

TEST(RunningTask, AbsentMembersReadAsZeroFalseOrEmpty)
{
    const RunningTaskInfo backup = RunningTaskInfo::fromJson(parseJson(R"({"id":5,"type":1})"));
    EXPECT_EQ(backup.task.id, 5U);
    EXPECT_EQ(backup.task.job_id, 0);
    EXPECT_EQ(backup.task.main_account_id, 0);
    EXPECT_EQ(backup.task.trigger_uid, 0U);
    EXPECT_EQ(backup.trigger.trigger_type, 0);
    EXPECT_EQ(backup.trigger.plan_task_uuid, "");

    const RunningTaskInfo restore = RunningTaskInfo::fromJson(parseJson(R"({"type":2,"file_restore_task":{}})"));
    EXPECT_FALSE(restore.fileRestore.encryption);
    EXPECT_FALSE(restore.fileRestore.compression);
    EXPECT_EQ(restore.fileRestore.conflict_handle, "");
    EXPECT_TRUE(restore.fileRestore.selected_paths.isArray());
    EXPECT_EQ(restore.fileRestore.selected_paths.size(), 0U);

    const FileRestoreTaskInfo fresh;
    EXPECT_TRUE(fresh.encryption);
    EXPECT_TRUE(fresh.compression);
    EXPECT_EQ(fresh.conflict_handle, "overwrite");
    const RunningTask task;
    EXPECT_EQ(task.job_id, -1);
    EXPECT_EQ(task.trigger_uid, 4294967295U);
}

TEST(RunningTask, FullElementsOfBothTypes)
{
    const RunningTaskInfo backup = RunningTaskInfo::fromJson(parseJson(
        R"({"id":9,"type":1,"device_id":4294967297,"policy_id":3,"version_uuid":"v","job_id":12,)"
        R"("result_uuid":"r","dedup_stream_token":"tok","main_account_id":-2,"create_time":100,"start_time":200,)"
        R"("trigger_uid":7,"status":4,"detail_status":-3,)"
        R"("backup_task":{"trigger_type":2,"trigger_event":5,"plan_task_uuid":"pt"},"file_restore_task":{"source":"s"}})"));
    EXPECT_EQ(backup.task.device_id, 1); // only the low 32 bits stay
    EXPECT_EQ(backup.task.main_account_id, -2);
    EXPECT_EQ(backup.task.detail_status, -3);
    EXPECT_EQ(backup.trigger.plan_task_uuid, "pt");
    EXPECT_EQ(backup.trigger.trigger_event, 5);
    EXPECT_EQ(backup.fileRestore.source, ""); // a backup task does not read the restore member

    const RunningTaskInfo restore = RunningTaskInfo::fromJson(parseJson(
        R"({"type":2,"file_restore_task":{"running_task_id":9,"selected_paths":["/a","/b","/c"],"encryption":true,)"
        R"("compression":false,"conflict_handle":"skip","total_size":10,"error_count":1,"version_time":-5}})"));
    ASSERT_EQ(restore.fileRestore.selected_paths.size(), 3U);
    EXPECT_EQ(restore.fileRestore.selected_paths[2], "/c");
    EXPECT_TRUE(restore.fileRestore.encryption);
    EXPECT_EQ(restore.fileRestore.conflict_handle, "skip");
    EXPECT_EQ(restore.fileRestore.version_time, -5);
    EXPECT_EQ(restore.trigger.plan_task_uuid, "");
}

TEST(RunningTask, WritesTheKeysItReads)
{
    RunningTask task;
    task.id = 3;
    task.version_uuid = "v";
    task.status = 2;
    const Json::Value json = task.toJson();
    EXPECT_EQ(json["job_id"].asUInt64(), 18446744073709551615ULL);
    EXPECT_EQ(json["trigger_uid"].asUInt(), 4294967295U);
    EXPECT_EQ(json["main_account_id"].asInt64(), -1);
    const RunningTask read = RunningTask::fromJson(json);
    EXPECT_EQ(read.job_id, -1);
    EXPECT_EQ(read.toJson(), json);
}

TEST(RunningTask, WrongKindRaisesTheLibraryError)
{
    EXPECT_THROW(RunningTask::fromJson(parseJson(R"({"id":"nine"})")), Json::LogicError);
    EXPECT_THROW(RunningTask::fromJson(parseJson(R"({"device_id":-1})")), Json::LogicError);
    EXPECT_THROW(FileRestoreTaskInfo::fromJson(parseJson(R"({"selected_paths":[{}]})")), Json::LogicError);
}

} // namespace
