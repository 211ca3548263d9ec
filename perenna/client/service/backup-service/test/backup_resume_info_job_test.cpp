// The resume-information job against the management service's REST stand-in and a real system database.
#include <gtest/gtest.h>

#include <string>

#include "event-handlers/backup/jobs/resume_info_job.h"
#include "support/job_rest_fixture.h"

namespace {

using namespace jobs_test;

const std::string kProgressRoute = "/agent-backup/v1/device/" + std::to_string(kDeviceId) + "/progress";

class ResumeInfoJob : public JobRestTest {
protected:
    void SetUp() override
    {
        JobRestTest::SetUp();
        rest.setStanding("POST", kProgressRoute, Rest::json(Json::Value(Json::objectValue)));
        SnapshotInfo snapshot;
        DiskImage disk;
        disk.image_name = "D(a).img";
        snapshot.disk_images = {disk};
        for (uint64_t length : {1000u, 3000u}) {
            ImageLengthInfo image;
            image.transfer_length = length;
            snapshot.device_spec.images.push_back(image);
        }
        ASSERT_EQ(context.setSnapshotInfo(snapshot, false), 0);
    }

    // A resume row of the running task, 1000 bytes transferred and 300 changed.
    static void storeResume(bool keepResume)
    {
        ResumeInfo resume;
        resume.running_task_id = kTask;
        resume.keep_resume = keepResume;
        resume.image_info_map["D(a)"].offset = 1000;
        resume.transfer.display = 1000;
        resume.transfer.checkpoint_size = 1000;
        resume.delta_upload.display = 300;
        resume.delta_upload.checkpoint_size = 300;
        resume.content["image_infos"] = Json::Value(Json::objectValue);
        ASSERT_EQ(SystemDB::addResumeInfo(resume), 0);
    }

    static bool hasResumeRow()
    {
        bool found = false;
        EXPECT_EQ(SystemDB::hasResumeInfo(found, kTask), 0);
        return found;
    }

    static std::string abnormalExits()
    {
        std::string value;
        EXPECT_EQ(Cache::KVService::getInstance().get(CacheKey::AbnormallyExitTimes, value), 0);
        return value;
    }

    int run(int32_t abortReason = 0)
    {
        BackupRestoreEvent event = backupEvent();
        event.abort_reason = abortReason;
        EXPECT_EQ(context.setEvent(event, true), 0);
        UpdateResumeInfoJob job;
        return job.handle(&context);
    }
};

TEST_F(ResumeInfoJob, ANewRunningTaskGetsItsResumeRow)
{
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(hasResumeRow());
    EXPECT_EQ(context.getResumeInfo().image_info_map.count("D(a)"), 1u);
    EXPECT_NE(log().find("abnormally_exit_times: 0"), std::string::npos);
    EXPECT_TRUE(rest.requestsTo("POST", kProgressRoute).empty());
}

TEST_F(ResumeInfoJob, AResumedRunReportsItsCountersAndAnUnreadableCountIsZero)
{
    storeResume(true);
    ASSERT_EQ(Cache::KVService::getInstance().set(CacheKey::AbnormallyExitTimes, "abc"), 0);
    EXPECT_EQ(run(), 0);
    EXPECT_NE(log().find("[WARNIN]"), std::string::npos);
    EXPECT_NE(log().find("fail to convert 'abc' to int, treat as 0"), std::string::npos);
    EXPECT_NE(log().find("found resume info: '"), std::string::npos);
    const auto reports = bodiesTo("POST", kProgressRoute);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_DOUBLE_EQ(reports[0]["total_progress"].asDouble(), 25.0);
    EXPECT_EQ(reports[0]["delta_size"].asUInt64(), 300u);
    EXPECT_EQ(reports[0]["result_uuid"].asString(), "result-1");
    uint64_t transferred = 0, delta = 0, total = 0, startTime = 0;
    int speed = 0;
    BackupDataManager::getInstance().getProgress(transferred, delta, total, speed, startTime);
    EXPECT_EQ(transferred, 1000u);
    EXPECT_EQ(delta, 300u);
    EXPECT_EQ(total, 4000u);
    EXPECT_TRUE(hasResumeRow());
}

TEST_F(ResumeInfoJob, OneAbnormalEndKeepsTheResumeAndWaitsTwoDiscardIt)
{
    storeResume(true);
    BackupDataManager::getInstance().setAbnormalExit(true);
    EXPECT_EQ(run(), 9);
    EXPECT_EQ(abnormalExits(), "1");
    EXPECT_TRUE(hasResumeRow());
    EXPECT_EQ(rest.requestsTo("POST", kProgressRoute).size(), 1u);
    EXPECT_NE(log().find("service abnormally exit, return event to wait for a while"), std::string::npos);
    // The flag is seen once per start of the service.
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(abnormalExits(), "1");

    BackupDataManager::getInstance().setAbnormalExit(true);
    EXPECT_EQ(run(), 8);
    EXPECT_EQ(abnormalExits(), "2");
    EXPECT_FALSE(hasResumeRow());
    EXPECT_EQ(takeQueuedLogs().back(), 7086);
    EXPECT_EQ(context.getErrorInfo().exception, "Vyre::Agent::ServiceAbnormallyExit");
    EXPECT_EQ(context.getErrorInfo().error_msg, "cancel because of service abnormally exit");
}

TEST_F(ResumeInfoJob, AResumeNotToKeepIsDroppedWithAServiceStopAsItsErrorAfterAStop)
{
    for (const int32_t abortReason : {0, 1}) {
        SCOPED_TRACE(abortReason);
        takeQueuedLogs();
        storeResume(false);
        EXPECT_EQ(run(abortReason), 8);
        EXPECT_FALSE(hasResumeRow());
        EXPECT_EQ(takeQueuedLogs(), std::vector<int32_t>{7086});
        EXPECT_EQ(context.getErrorInfo().exception, abortReason == 1 ? "Vyre::Agent::ServiceRestart" : "");
    }
}

TEST_F(ResumeInfoJob, AFailedProgressReportIsLoggedAndTheJobGoesOn)
{
    storeResume(true);
    rest.script("POST", kProgressRoute, {Rest::text(400, "{}")});
    EXPECT_EQ(run(), 0);
    EXPECT_NE(log().find("exception: "), std::string::npos);
}

TEST_F(ResumeInfoJob, AnUnreadableCacheOrDatabaseGivesFour)
{
    Cache::KVService::getInstance().init(nullptr);
    EXPECT_EQ(run(), 4);
    EXPECT_NE(log().find("Cache::KVService get failed key: abnormally_exit_times"), std::string::npos);
    EXPECT_FALSE(hasResumeRow());
}

} // namespace
