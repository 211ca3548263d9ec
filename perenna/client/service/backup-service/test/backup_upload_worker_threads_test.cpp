// The upload stage over a stream helper without a stream: the checks before any data, and the ends of a run.
#include "support/upload_worker_fixture.h"

#include <gtest/gtest.h>

#include "orvik/grpc/log_msg_processor.h"
#include "support/snaptool_stand_in.h"

namespace {

using namespace upload_test;

TEST_F(UploadWorkerTest, AStreamTokenThatDoesNotMatchWritesNothingAndIsMasked)
{
    StreamHelperHolder::instance().acquire("1234", "holder-token-secret", "key", "device");
    startRun(MiB, "event-token-secret");
    IdleFeeder feeder(false);
    runPipeline(feeder);
    EXPECT_EQ(context.getPipelineStatus(), "error");
    const std::string masked = "Dedup stream token not found or not match, abort.... '" +
                               orvik::Grpc::LogMsgProcessor::MaskValue("holder-token-secret") + "', '" +
                               orvik::Grpc::LogMsgProcessor::MaskValue("event-token-secret") + "'";
    EXPECT_TRUE(log.contains(masked));
    EXPECT_FALSE(log.contains("holder-token-secret"));
    EXPECT_FALSE(log.contains("event-token-secret"));
    EXPECT_FALSE(log.contains("opening"));
}

TEST_F(UploadWorkerTest, InputWithoutBlocksEndsCleanAndAStopAborts)
{
    startRun(MiB, "token-1");
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop);
        const auto helper = StreamHelperHolder::instance().acquire("1234", "token-1", "key", "device");
        IdleFeeder feeder(stop);
        runPipeline(feeder, stop);
        // Neither a clean end nor an abort is stored: the run job stops the pipeline for neither.
        EXPECT_EQ(context.getPipelineStatus(), "");
        EXPECT_FALSE(log.contains("checkpoint for image"));
        EXPECT_TRUE(log.contains("BackupUploadWorker: stop"));
        // No progress callback stays installed: with one, a helper without a stream refuses the refresh.
        EXPECT_NO_THROW(helper->refreshProgress());
    }
}

// The run's context learns of a transition on the upload's thread, and only of one the snapshot tool took: the
// clean-up after the run asks again for the others.
TEST_F(UploadWorkerTest, AnUploadedSnapshotCountsAsTransitionedOnlyWhenTheToolTookIt)
{
    palisor::testing::SnaptoolStandIn snaptool;
    startRun(MiB, "token-1");
    const struct {
        const char* snapshotId;
        const char* answer; // none: the tool fails
        bool transitioned;
    } rows[] = {
        {"snap-taken", R"({"success":true})", true},
        {"snap-refused", R"({"success":false})", false},
        {"snap-tool-failed", nullptr, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.snapshotId);
        if (row.answer != nullptr) {
            snaptool.answer("transition_snapshot", row.answer);
        } else {
            snaptool.fail("transition_snapshot");
        }
        const size_t callsBefore = snaptool.calls().size();
        StreamHelperHolder::instance().acquire("1234", "token-1", "key", "device");
        PObject intervalEnd;
        intervalEnd["last_interval"] = true;
        intervalEnd["snapshot_id"] = row.snapshotId;
        ListFeeder feeder({intervalEnd});
        runPipeline(feeder);

        EXPECT_EQ(snaptool.calls().size(), callsBefore + 1);
        EXPECT_EQ(snaptool.lastRequest("transition_snapshot")["snapshot_id"], row.snapshotId);
        EXPECT_EQ(context.isSnapshotTransitioned(row.snapshotId), row.transitioned);
        EXPECT_EQ(log.contains(std::string("Failed to transition to incremental for snapshot id: ") + row.snapshotId),
                  !row.transitioned);
    }
}

} // namespace
