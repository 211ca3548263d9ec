// The running-task half of the handler factory: which handler an event type gets and the backup job chain.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "event-handlers/backup/backup_handler.h"
#include "event-handlers/backup/jobs/completion_jobs.h"
#include "event-handlers/backup/jobs/create_stream_job.h"
#include "event-handlers/backup/jobs/device_spec_job.h"
#include "event-handlers/backup/jobs/resume_info_job.h"
#include "event-handlers/backup/jobs/run_pipeline_job.h"
#include "event-handlers/backup/jobs/snapshot_jobs.h"
#include "event-handlers/backup/jobs/start_jobs.h"
#include "event-handlers/handler_factory.h"
#include "event-handlers/restore/file_restore_handler.h"
#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"

namespace {

using CapturedLogTest = palisor::testing::CapturedLogTest<Logger>;

// The factory has no failing case: a type it doesn't know, even a negative one, still yields a
// handler and not null, so callers get no signal of a wrong type here.
TEST(RunningTaskHandlerFactoryTest, TypeOneIsABackupAndEveryOtherTypeAFileRestore)
{
    for (const int type : {1, 0, 2, -1}) {
        SCOPED_TRACE(type);
        const std::unique_ptr<RunningTaskHandler> handler = HandlerFactory::createRunningTaskHandler(type);
        ASSERT_NE(handler, nullptr);
        if (type == 1) {
            EXPECT_NE(dynamic_cast<BackupHandler*>(handler.get()), nullptr);
        } else {
            EXPECT_NE(dynamic_cast<FileRestoreHandler*>(handler.get()), nullptr);
        }
    }
}

// Unlike the handler above, the job chain is null for every type tried but 1, so the caller has to
// check it.
TEST(RunningTaskHandlerFactoryTest, OnlyABackupEventGetsTheTwelveJobsInTheirOrder)
{
    for (const int type : {0, 2, -1}) {
        EXPECT_EQ(HandlerFactory::createBackupJobChain(type), nullptr) << type;
    }
    const std::unique_ptr<Job> chain = HandlerFactory::createBackupJobChain(1);
    // The order is part of the contract, as jobs run along the chain. A job added, dropped or
    // moved in the factory needs the same change here.
    const std::vector<std::string> expected = {
        typeid(BackupStartJob).name(),
        typeid(GetBaseObjectJob).name(),
        typeid(PrepareSnapshotJob).name(),
        typeid(CheckDeviceSpecConsistencyJob).name(),
        typeid(RotateSnapshotJob).name(),
        typeid(RotateSnapshotDBJob).name(),
        typeid(FirstUploadDeviceSpecJob).name(),
        typeid(UpdateResumeInfoJob).name(),
        typeid(CreateStreamJob).name(),
        typeid(RunPipelineJob).name(),
        typeid(UpdateDeviceSpecBootableJob).name(),
        typeid(CheckPartialSuccessJob).name(),
    };
    std::vector<std::string> jobs;
    // The walk uses plain pointers, as the chain owns its jobs; it is valid only while chain
    // lives.
    for (const Job* job = chain.get(); job != nullptr; job = job->nextJob()) {
        // The dereferenced job gives the name of its actual class; typeid of the pointer would
        // give the same name for every job.
        jobs.push_back(typeid(*job).name());
    }
    EXPECT_EQ(jobs, expected);
}

// Uses the captured log because the base handler's message is half of what is checked.
class RunningTaskHandlerBaseTest : public CapturedLogTest {};

TEST_F(RunningTaskHandlerBaseTest, AHandlerThatDoesNotOverrideRunReturnsZeroAndSaysSo)
{
    // Overrides nothing, so the call reaches the base class's run, which must stay callable and
    // not become pure virtual.
    struct Plain : RunningTaskHandler {};
    BackupRestoreEvent event;
    EXPECT_EQ(Plain().run(event), 0);
    EXPECT_TRUE(capturedLog.contains("Dummy handler")) << log();
}

} // namespace
