// The pipeline run job over a device file, writing into a real PalisorProxy child and the stateful loopback backup
// server; the stored image read back with the agent library's restorer. Not in the threaded list: the sanitizer
// cannot see gRPC's own synchronisation.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/pipeline_run_fixture.h"

namespace {

using namespace pipeline_test;

TEST_F(PipelineRunTest, TheThreeStagesStoreTheDeviceAndTheChainGoesOn)
{
    withOpenStream([&](service_test::Appliance& appliance, Rest&, uint64_t sequenceId) {
        const std::string bytes = service_test::patterned(6 * MiB + 4096, 5);
        startDeviceRun(bytes, service_test::StreamToken);
        EXPECT_EQ(runJob(), 0) << log.text();
        EXPECT_EQ(context.getPipelineStatus(), "");
        int code = 0;
        Json::Value detail;
        BackupDataManager::getInstance().getStatus(code, detail);
        EXPECT_EQ(code, kStatusBackupTransferring);
        EXPECT_TRUE(log.contains("Start to upload snapshot (Note: already disable compress)"));
        EXPECT_FALSE(log.contains(service_test::StreamToken)) << "the event is logged without its token";
        const std::string restored = appliance.restored(kStoredImage, {sequenceId});
        EXPECT_EQ(restored.size(), bytes.size());
        EXPECT_TRUE(restored == bytes);

        BackupRestoreEvent restore = context.getEvent();
        restore.event_type = EVENT_TYPE_RESTORE;
        ASSERT_EQ(context.setEvent(restore, false), 0);
        EXPECT_EQ(runJob(), 4);
        EXPECT_TRUE(log.contains("Not support event type"));
    });
}

TEST_F(PipelineRunTest, AStopWhileTheStagesRunGivesTheCodeOfItsCause)
{
    struct Row {
        const char* name;
        int stopReason; // -1: no stop
        int32_t runningTaskStatus;
        bool outOfWindow;
        const char* statusBefore;
        int code;
        const char* logged;
        const char* statusAfter; // nullptr: whatever the stages left
    } rows[] = {
        // The stages see a service stop themselves and may end with their own error first.
        {"service stop", kStopReasonServiceStop, RUNNING_TASK_STATUS_RUNNING, false, "", 6, "", nullptr},
        {"stop for another reason", 3, RUNNING_TASK_STATUS_RUNNING, false, "", 7, "", nullptr},
        {"a cancel status with a stop", kStopReasonServiceStop, RUNNING_TASK_STATUS_RUNNING, false, "cancel", 6, "",
         nullptr},
        {"canceled by the server", -1, RUNNING_TASK_STATUS_CANCELING, false, "", 8, "backup has been stop from server",
         ""},
        {"the backup window closed", -1, RUNNING_TASK_STATUS_RUNNING, true, "", 8,
         "backup has been paused by backup window", "cancel"},
    };
    // A stopped stream is cancelled: each row has its own.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        withOpenStream([&](service_test::Appliance&, Rest& rest, uint64_t) {
            startDeviceRun(service_test::patterned(4 * MiB, 9), service_test::StreamToken);
            // The upload stage waits for the server's answer to its first rename: the stages still run when the
            // job first looks.
            Rest::Answer slow = Rest::json(Json::Value(Json::objectValue));
            slow.delay = std::chrono::milliseconds(600);
            rest.script("PATCH", kRenameRoute, {slow});
            runBackupEvent(row.runningTaskStatus);
            BackupDataManager::getInstance().setOutOfBackupWindow(row.outOfWindow);
            if (row.stopReason >= 0) {
                BackupDataManager::getInstance().setStopRequested(true, row.stopReason);
            }
            context.setPipelineStatus(row.statusBefore);
            EXPECT_EQ(runJob(), row.code);
            EXPECT_TRUE(log.contains(row.logged));
            if (row.statusAfter != nullptr) {
                EXPECT_EQ(context.getPipelineStatus(), row.statusAfter);
            }
            BackupDataManager::getInstance().setStopRequested(false, 0);
            BackupDataManager::getInstance().setOutOfBackupWindow(false);
        });
    }
}

TEST_F(PipelineRunTest, AStreamTheServerWantsResumedEndsTheJobForAResume)
{
    withOpenStream([&](service_test::Appliance& appliance, Rest&, uint64_t) {
        startDeviceRun(service_test::patterned(2 * MiB, 11), service_test::StreamToken);
        // The server answers the commit at the end of the image as for a stream it has suspended.
        appliance.server().script(kCheckpointMethod,
                                  {serverError("orvik::exception::server::NeedResume", "stream needs resume")});
        EXPECT_EQ(runJob(), 10) << log.text();
        EXPECT_EQ(context.getPipelineStatus(), "dedup_need_resume");
        EXPECT_TRUE(log.contains("stream need resume"));
        EXPECT_FALSE(log.contains("pipeline finished with error"));
    });
}

} // namespace
