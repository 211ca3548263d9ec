// The pipeline run job when the last stage ends before the stages that feed it.
#include <gtest/gtest.h>

#include "support/pipeline_run_fixture.h"
#include "support/state_only_stream.h"

namespace {

using namespace pipeline_test;

TEST_F(PipelineRunTest, AnUploadStageThatEndsFirstStopsTheRestAsAnError)
{
    // The held stream is of another token: the upload stage ends at once and nothing takes the records.
    StreamHelperHolder::instance().acquire(service_test::Account, "other-token", service_test::PrivateKey,
                                           service_test::DeviceToken);
    // More records than the pipeline lets in flight.
    startDeviceRun(service_test::patterned(MiB, 3), service_test::StreamToken, 4096 * MiB);
    EXPECT_EQ(runJob(), 4);
    EXPECT_EQ(context.getPipelineStatus(), "error");
    EXPECT_TRUE(log.contains("Dedup stream token not found or not match"));
}

} // namespace
