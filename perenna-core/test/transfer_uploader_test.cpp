#include <gtest/gtest.h>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/object_store_account.h"
#include "palisor/testing/temp_dir.h"
#include "transfer_agent/transfer_uploader.h"

namespace {

using palisor::testing::expectError;
using palisor::testing::writeFile;

constexpr const char* Container = palisor::testing::ObjectStoreAccount::Container;

class TransferUploaderTest : public ::testing::Test, protected palisor::testing::ObjectStoreAccount {
protected:
    orvik::Path localFile(const std::string& name)
    {
        writeFile(local / name, "content of " + name);
        return orvik::Path(local / name);
    }

    palisor::testing::TempDir local;
    std::shared_ptr<orvik::RateLimiter> budget = std::make_shared<orvik::RateLimiter>(256 << 20, 0.25);
};

TEST_F(TransferUploaderTest, FourWorkersUploadEveryFileUnderOneBudget)
{
    orvik::TransferUploader uploader(auth, 4, 3, budget);
    EXPECT_EQ(storageAccessRequests(), 4u);
    for (int i = 0; i < 20; ++i) {
        const std::string name = "f" + std::to_string(i);
        uploader.addJob(orvik::UploadJob(localFile(name), orvik::Path("up/" + name)));
        EXPECT_TRUE(uploader.isDstExist(orvik::Path("up/" + name)));
    }
    expectError<orvik::exception::FileExist>(
        [&] { uploader.addJob(orvik::UploadJob(localFile("again"), orvik::Path("up/f3"))); },
        " upload to same destination [up/f3]");
    uploader.flush();

    EXPECT_TRUE(uploader.getUploadDst().empty());
    ASSERT_EQ(store.objectNames(Container).size(), 20u);
    for (int i = 0; i < 20; ++i) {
        const std::string name = "f" + std::to_string(i);
        EXPECT_EQ(store.object(Container, "up/" + name), "content of " + name);
    }
    // After a flush the destination may be used again.
    uploader.addJob(orvik::UploadJob(localFile("again"), orvik::Path("up/f3")));
    uploader.flush();
    EXPECT_EQ(store.object(Container, "up/f3"), "content of again");
}

TEST_F(TransferUploaderTest, AFileFailingThreeTimesIsReportedByFlushAfterTwoRebuiltAgents)
{
    orvik::TransferUploader uploader(auth, 1, 2, nullptr);
    store.failNext("PUT", 3, 400, "/repo/up/bad");
    uploader.addJob(orvik::UploadJob(localFile("bad"), orvik::Path("up/bad")));

    try {
        uploader.flush();
        ADD_FAILURE() << "flush reported no failure";
    } catch (const orvik::exception::InvalidRequest& e) {
        EXPECT_EQ(e.getNetworkCode(), 400);
    }
    EXPECT_EQ(store.requestsOf("PUT").size(), 3u);
    EXPECT_EQ(storageAccessRequests(), 3u);
    EXPECT_EQ(sleeps.requested(), (std::vector<uint32_t>{1000000, 2000000}));
    EXPECT_FALSE(store.object(Container, "up/bad"));
    // The destination stays recorded: the uploader takes no more work.
    EXPECT_TRUE(uploader.isDstExist(orvik::Path("up/bad")));
    expectError<orvik::exception::Exception>([&] { uploader.flush(); }, " thread has been joined");
    expectError<orvik::exception::Exception>(
        [&] { uploader.addJob(orvik::UploadJob(localFile("next"), orvik::Path("up/next"))); },
        " thread has been joined");
}

TEST_F(TransferUploaderTest, ARetriedFailureThatHealsIsNotReported)
{
    orvik::TransferUploader uploader(auth, 2, 1, budget);
    store.failNext("PUT", 2, 400, "/repo/up/flaky");
    uploader.addJob(orvik::UploadJob(localFile("flaky"), orvik::Path("up/flaky")));
    uploader.flush();
    EXPECT_EQ(store.object(Container, "up/flaky"), "content of flaky");
}

TEST_F(TransferUploaderTest, CancelAndBadSettingsStopTheUploader)
{
    {
        orvik::TransferUploader uploader(auth, 2, 4, nullptr);
        uploader.addJob(orvik::UploadJob(localFile("a"), orvik::Path("up/a")));
        uploader.cancel();
        EXPECT_TRUE(uploader.getUploadDst().empty());
        expectError<orvik::exception::Exception>(
            [&] { uploader.addJob(orvik::UploadJob(localFile("b"), orvik::Path("up/b"))); }, " thread has been joined");
    }
    {
        // Destroyed with work queued and no flush: no exception.
        orvik::TransferUploader uploader(auth, 1, 4, nullptr);
        uploader.addJob(orvik::UploadJob(localFile("c"), orvik::Path("up/c")));
    }
    expectError<orvik::exception::InvalidArgument>([&] { orvik::TransferUploader(auth, 0, 4, nullptr); },
                                                   " thread count [0] must be at least 1");
    expectError<orvik::exception::InvalidArgument>([&] { orvik::TransferUploader(auth, 1, 0, nullptr); },
                                                   " Invalid size[0]");
    orvik::AuthInfo::DestinationInfo s3;
    s3.type = orvik::AuthInfo::S3;
    expectError<orvik::exception::InvalidArgument>(
        [&] {
            orvik::TransferUploader(orvik::AuthInfo(auth.getAccountId(), "tok", auth.getAuthCredential(), s3), 1, 1,
                                    nullptr);
        },
        " should not initialize s3 ta in agent!");
}

} // namespace
