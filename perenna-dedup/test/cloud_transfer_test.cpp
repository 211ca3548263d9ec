// The cloud backup service and object-store fakes serve on httplib threads: kept out of the
// thread-sanitizer run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/object_store_account.h"
#include "palisor/testing/own_thread.h"
#include "palisor/testing/temp_dir.h"
#include "remote/thread_local_cloud_transfer_pool.h"
#include "zelmdedup-engine/remote/cloud_transfer.h"

namespace {

using DedupEngine::ThreadLocalCloudTransferPool;
using DedupEngine::Remote::CloudTransfer;
using palisor::testing::messageOf;
using ::testing::HasSubstr;
using Names = std::vector<std::string>;

constexpr const char* Container = palisor::testing::ObjectStoreAccount::Container;

class CloudTransferTest : public ::testing::Test, protected palisor::testing::ObjectStoreAccount {
protected:
    Names names(const std::list<orvik::FileInfo>& listing)
    {
        Names found;
        for (const orvik::FileInfo& info : listing) {
            found.push_back(info.getRpath().str());
        }
        return found;
    }

    orvik::DedupResourceContext context{"acct-1", 4};
    palisor::testing::TempDir local;
};

TEST_F(CloudTransferTest, RepositoryRelativePathsMapToObjectsUnderTheRepositoryRoot)
{
    CloudTransfer transfer(auth, context);
    EXPECT_EQ(transfer.getAuthTypeStr(), "VyreBackup");
    EXPECT_EQ(transfer.getCloudPath("a/b"), orvik::Path("acct-1/a/b"));
    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>([&] { transfer.stat("/a/b"); }),
                HasSubstr("invalid cloud path[/a/b], relative path only."));
    store.clearRequests();

    const orvik::FileInfo sent = transfer.sendFileWithChecksum(std::string("bucket bytes"), "chunks/b.3", {}, nullptr);
    EXPECT_EQ(store.object(Container, "acct-1/chunks/b.3"), "bucket bytes");
    EXPECT_EQ(sent.getRpath(), orvik::Path("chunks/b.3"));
    transfer.sendFileWithChecksum(std::string("x"), "chunks/sub/c.1", {}, nullptr);
    EXPECT_EQ(transfer.stat("chunks/b.3").getRpath(), orvik::Path("chunks/b.3"));
    EXPECT_EQ(transfer.stat("chunks/b.3").getSize(), 12u);

    const orvik::FileInfo range = transfer.recvFileRange("chunks/b.3", local / "range", 7, 5);
    EXPECT_EQ(palisor::testing::readFile(local / "range"), "bytes");
    EXPECT_EQ(range.getRpath(), orvik::Path("chunks/b.3"));
    transfer.recvFile("chunks/b.3", local / "whole");
    EXPECT_EQ(palisor::testing::readFile(local / "whole"), "bucket bytes");

    EXPECT_EQ(names(transfer.listDir("chunks")), (Names{"b.3", "sub"})) << "names within the directory";
    EXPECT_EQ(names(transfer.listPrefix("chunks/")), (Names{"chunks/b.3", "chunks/sub/c.1"}));

    transfer.removeFile("chunks/b.3");
    EXPECT_FALSE(store.object(Container, "acct-1/chunks/b.3"));
    EXPECT_NO_THROW(transfer.removeFileIfExist("chunks/b.3"));
}

TEST_F(CloudTransferTest, CachedListingsAreSharedPerRepositoryUntilCleared)
{
    store.putObject(Container, "acct-1/d/one", "1");
    CloudTransfer first(auth, context);
    CloudTransfer second(auth, context);
    CloudTransfer otherRepository(auth, orvik::DedupResourceContext("acct-1", 5));
    const auto lists = [&] { return store.requestsOf("GET").size(); };

    store.clearRequests();
    EXPECT_EQ(names(first.listDirCached("d")), Names{"one"});
    const size_t afterFirst = lists();
    store.putObject(Container, "acct-1/d/two", "2");
    EXPECT_EQ(names(second.listDirCached("d")), Names{"one"}) << "one cache per repository, whatever the transfer";
    EXPECT_EQ(lists(), afterFirst);
    EXPECT_EQ(names(otherRepository.listDirCached("d")), (Names{"one", "two"}));

    CloudTransfer::ClearCache(context);
    EXPECT_EQ(names(first.listDirCached("d")), (Names{"one", "two"}));
    CloudTransfer::ClearCache(orvik::DedupResourceContext("never-used", std::nullopt));
}

TEST_F(CloudTransferTest, ExternalStorageOperationsAreRefusedForTheCloudRepository)
{
    CloudTransfer transfer(auth, context);
    const std::string refused = "can not cast derived class[VyreBackup]";
    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>([&] { transfer.listVersions("a"); }), HasSubstr(refused));
    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>([&] { transfer.isImmutableEnabled(); }),
                HasSubstr(refused));
    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>([&] { transfer.setImmutableTime("a", 5); }),
                HasSubstr(refused));
    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>([&] { transfer.listDirWithKey("a", {}, 3); }),
                HasSubstr(refused));
    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>([] {
                    CloudTransfer(orvik::AuthInfo::createS3AuthInfo("acct-1", "bucket", "region", false, "access",
                                                                    "secret", "conn_me_key", "127.0.0.1", std::nullopt),
                                  orvik::DedupResourceContext("acct-1", 4));
                }),
                HasSubstr("should not initialize s3 ta in agent!"));
}

TEST_F(CloudTransferTest, EachThreadKeepsOneTransferPerDestinationAndRepository)
{
    // On a thread of its own: the transfers it leaves in the pool go with that thread, and no later test of the process
    // gets one that points at this test's store.
    palisor::testing::onAThreadOfItsOwn([&] {
        const auto agent = ThreadLocalCloudTransferPool::GetAgent(auth, context);
        EXPECT_EQ(ThreadLocalCloudTransferPool::GetAgent(auth, context), agent);

        orvik::AuthInfo::DestinationInfo otherPorts = auth.getDestinationInfo();
        otherPorts.dataChannelPort = "9999";
        otherPorts.grpcPort = "9998";
        const orvik::AuthInfo samePlace(auth.getAccountId(), auth.getToken(), auth.getAuthCredential(), otherPorts);
        EXPECT_EQ(ThreadLocalCloudTransferPool::GetAgent(samePlace, context), agent);
        EXPECT_EQ(ThreadLocalCloudTransferPool::GetPoolSize(), 1u);

        const orvik::AuthInfo otherToken(auth.getAccountId(), "tok-2", auth.getAuthCredential(), otherPorts);
        EXPECT_NE(ThreadLocalCloudTransferPool::GetAgent(otherToken, context), agent);
        EXPECT_NE(ThreadLocalCloudTransferPool::GetAgent(samePlace, orvik::DedupResourceContext("acct-1", 5)), agent)
            << "another repository of the same destination";
        EXPECT_EQ(ThreadLocalCloudTransferPool::GetPoolSize(), 3u);

        std::shared_ptr<CloudTransfer> elsewhere;
        std::thread([&] { elsewhere = ThreadLocalCloudTransferPool::GetAgent(auth, context); }).join();
        EXPECT_NE(elsewhere, agent);

        ThreadLocalCloudTransferPool::RemoveAgent(auth, context);
        ThreadLocalCloudTransferPool::RemoveAgent(auth, orvik::DedupResourceContext("nobody", std::nullopt));
        EXPECT_EQ(ThreadLocalCloudTransferPool::GetPoolSize(), 2u);
        EXPECT_NE(ThreadLocalCloudTransferPool::GetAgent(auth, context), agent);
        EXPECT_NO_THROW(agent->listDir("d")) << "a removed transfer stays usable by its holder";
    });
}

} // namespace
