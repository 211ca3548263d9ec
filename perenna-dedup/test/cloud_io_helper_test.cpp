// The object-store fakes and the loopback backup server serve on their own threads: kept out of
// the thread-sanitizer run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "io_helper/cloud_downloader.h"
#include "io_helper/cloud_io_helper.h"
#include "io_helper/scoped_remote_file.h"
#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/loopback_data_channel.h"
#include "palisor/testing/temp_dir.h"
#include "support/bucket_test_support.h"
#include "support/cloud_repository.h"
#include "support/data_channel_destination.h"
#include "support/local_io.h"
#include "transfer_data.pb.h"
#include "zelmdedup-engine/repository/bucket_file_read.h"
#include "zelmdedup-engine/repository/bucket_file_write.h"
#include "zelmdedup-engine/repository/bucket_writer.h"

namespace {

using DedupEngine::CloudIoHelper;
using DedupEngine::IoHelper;
using FileType = orvik::Grpc::DataChannel::RequestFileType;
using palisor::testing::messageOf;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::string readAll(const orvik::ScopedIo& io)
{
    std::string bytes(io.getSize(), '\0');
    EXPECT_EQ(io.pread(bytes.data(), bytes.size(), 0), bytes.size());
    return bytes;
}

class CloudIoHelperTest : public ::testing::Test, protected dedup_test::CloudRepository {
protected:
    orvik::Path at(const std::string& relative) const { return orvik::Path(cacheBase).join(relative); }

    palisor::testing::TempDir scratch;
    const std::string cacheBase = scratch / "repo-cache";
    const std::shared_ptr<IoHelper> helper = IoHelper::factory(auth, cacheBase, IoHelper::Mode::Default, context);
};

TEST_F(CloudIoHelperTest, TheFactoryGivesCloudDestinationsTheCloudBackendWithItsDefaultSizes)
{
    auto* cloud = dynamic_cast<CloudIoHelper*>(helper.get());
    ASSERT_NE(cloud, nullptr);
    EXPECT_TRUE(helper->isCloudDest());
    EXPECT_EQ(helper->getCacheBase(), orvik::Path(cacheBase));
    EXPECT_EQ(cloud->getCloudDownloader().getLocalBase(), orvik::Path(cacheBase));
    EXPECT_EQ(CloudIoHelper::DefaultListCacheSize, 4096u);
    EXPECT_EQ(CloudIoHelper::DefaultCacheSize, 8589934592u);

    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>(
                    [&] { IoHelper::factory(auth, cacheBase, IoHelper::Mode::Default); }),
                HasSubstr("context is required for cloud io helper"));
    // Storage kinds without an agent in this system fail at their first cloud access.
    const auto s3 = IoHelper::factory(orvik::AuthInfo::createS3AuthInfo("acct-1", "b", "r", false, "a", "s",
                                                                        "conn_me_key", "127.0.0.1", std::nullopt),
                                      scratch / "s3-cache", IoHelper::Mode::Default, context);
    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>([&] {
                    s3->getLatestSequenceIdScopedFdReader(orvik::Path(scratch / "s3-cache").join("f"),
                                                          FileType::Default);
                }),
                HasSubstr("should not initialize s3 ta in agent!"));
}

TEST_F(CloudIoHelperTest, ReadersByTypeReadTheLatestVersionWholeOrInFourMebibyteBlocks)
{
    const std::string big(CloudIoHelper::PartitionSize + 1000, 'x');
    put("chunks/b.3", big);
    put("comp/c.7", "composition seven");
    put("comp/c.6", "composition six");
    put("delta", "delta file");
    store.clearRequests();

    const auto bucket = helper->getCachedSequenceIdScopedIoReader(at("chunks/b"), FileType::Bucket);
    EXPECT_NE(dynamic_cast<DedupEngine::ScopedPartitionRemoteFile*>(bucket.get()), nullptr);
    char tail[8];
    EXPECT_EQ(bucket->pread(tail, 8, CloudIoHelper::PartitionSize - 4), 8u);
    EXPECT_TRUE(fs::exists(cacheBase + "/chunks/b/0@v3"));
    EXPECT_EQ(fs::file_size(cacheBase + "/chunks/b/0@v3"), CloudIoHelper::PartitionSize);
    EXPECT_EQ(fs::file_size(cacheBase + "/chunks/b/1@v3"), 1000u);
    EXPECT_TRUE(readAll(*bucket) == big);
    EXPECT_EQ(helper->getScopedFdReader(at("chunks/b"), 3, FileType::Collection)->getSize(), big.size());
    EXPECT_THROW(helper->getScopedFdReader(at("chunks/b"), 2, FileType::Bucket), orvik::exception::InvalidRequest);

    EXPECT_EQ(readAll(*helper->getScopedFdReader(at("comp/c"), 6, FileType::Composition)), "composition seven")
        << "whole-file types read the latest version whatever the id";
    EXPECT_EQ(readAll(*helper->getLatestSequenceIdScopedIoReader(at("delta"), FileType::TemporaryDeltaFile)),
              "delta file");
    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>(
                    [&] { helper->getLatestSequenceIdScopedFdReader(at("delta"), FileType::SaasExtraFile); }),
                HasSubstr("Invalid File Type [SaasExtraFile]"));

    // A newer version: the cached reader keeps the known one, the latest reader and a synced cache see it.
    put("comp/c.8", "composition eight");
    EXPECT_EQ(readAll(*helper->getCachedSequenceIdScopedFdReader(at("comp/c"), FileType::Composition)),
              "composition seven");
    EXPECT_EQ(readAll(*helper->getLatestSequenceIdScopedFdReader(at("comp/c"), FileType::Composition)),
              "composition eight");
    put("comp/c.9", "composition nine");
    helper->syncMetaCache(at("comp/c"));
    EXPECT_EQ(readAll(*helper->getCachedSequenceIdScopedFdReader(at("comp/c"), FileType::Composition)),
              "composition nine");
}

TEST_F(CloudIoHelperTest, TheCommittedLimitHidesUncommittedVersions)
{
    put("comp/c.4", "four");
    put("comp/c.5", "five, not yet committed");
    auto& cloud = dynamic_cast<CloudIoHelper&>(*helper);
    cloud.setMaxCommittedSequenceId(4);
    EXPECT_EQ(readAll(*helper->getLatestSequenceIdScopedFdReader(at("comp/c"), FileType::Composition)), "four");
    cloud.setMaxCommittedSequenceId(5);
    cloud.clearMeta();
    EXPECT_EQ(readAll(*helper->getCachedSequenceIdScopedFdReader(at("comp/c"), FileType::Composition)),
              "five, not yet committed");
    cloud.clearCache();
    EXPECT_FALSE(fs::exists(cacheBase + "/comp/c@v5"));
}

// A bucket written locally, then served by a backup server and uploaded to the cloud, reads back
// byte-exact through each backend with the bucket reader.
TEST(IoBackendsTest, ABucketReadsBackByteExactThroughEveryBackend)
{
    using namespace bucket_test;
    constexpr uint8_t Stream = 2;
    constexpr uint64_t BucketId = 4100;
    constexpr uint32_t Chunks = 1100; // past the first 4 MiB block
    palisor::testing::runInPrivateMounts({"/tmp"}, [&] {
        palisor::testing::TempDir pool;
        DedupEngine::BucketFileWrite writer(
            Stream, BucketId, PlainParity, std::nullopt,
            std::make_unique<DedupEngine::FileBucketWriter>(pool.path(), Stream, BucketId, 3));
        for (uint32_t i = 0; i < Chunks; ++i) {
            writer.writeBuf(DedupEngine::CompressType::None, chunkOf(plainChunk(i)));
        }
        writer.flush();
        const orvik::Path bucketPath = DedupEngine::getBucketFilePath(pool.path(), Stream, BucketId);
        const std::string image = palisor::testing::readFile(bucketPath.str() + ".3");
        const std::string relative = bucketPath.relative(pool.path()).str();

        palisor::testing::LoopbackBackupServer server;
        server.dataChannel().putFile(relative, image);
        dedup_test::CloudRepository cloud;
        cloud.put(relative + ".3", image);
        palisor::testing::TempDir cloudCache;

        const std::vector<std::pair<std::string, std::shared_ptr<IoHelper>>> backends = {
            {"local", localIo()},
            {"remote", IoHelper::factory(dedup_test::dataChannelDestination(orvik::AuthInfo::Krt, server.port()),
                                         pool.path(), IoHelper::Mode::Default)},
            {"cloud", IoHelper::factory(cloud.auth, cloudCache.path(), IoHelper::Mode::Default, cloud.context)},
        };
        for (const auto& [name, helper] : backends) {
            SCOPED_TRACE(name);
            const orvik::Path poolPath = name == "cloud" ? orvik::Path(cloudCache.path()) : orvik::Path(pool.path());
            const DedupEngine::BucketFileRead reader(poolPath, Stream, BucketId, helper);
            ASSERT_EQ(reader.getChunkNum(), Chunks);
            EXPECT_NO_THROW(reader.checkIntegrity());
            std::string run(10 * DedupEngine::FIXED_CHUNK_LENGTH, '\0');
            EXPECT_EQ(reader.read(1018, 0, run.data(), run.size()), run.size());
            for (uint32_t i = 0; i < 10; ++i) {
                EXPECT_TRUE(run.substr(i * DedupEngine::FIXED_CHUNK_LENGTH, DedupEngine::FIXED_CHUNK_LENGTH) ==
                            plainChunk(1018 + i))
                    << "chunk " << 1018 + i;
            }
            const auto whole = helper->getCachedSequenceIdScopedIoReader(
                orvik::Path(poolPath).join(relative), orvik::Grpc::DataChannel::RequestFileType::Bucket);
            EXPECT_TRUE(readAll(*whole) == image);
        }
    });
}

} // namespace
