#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/object_pool.h"
#include "orvik/scoped_resource/scoped_memory_file.h"
#include "orvik/utility"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"
#include "support/bucket_test_support.h"
#include "support/stored_file.h"
#include "zelmdedup-engine/repository/bucket_util.h"
#include "zelmdedup-engine/repository/bucket_writer.h"

using palisor::testing::expectError;
using namespace DedupEngine;
using bucket_test::chunkOf;
using palisor::testing::readFile;

namespace {

constexpr int64_t Reserve = 4096;

std::string bytesOf(size_t length, char fill)
{
    return std::string(length, fill);
}

class FileBucketWriterTest : public ::testing::Test {
protected:
    orvik::Path bucketPath() const { return getBucketFilePath(dir.path(), 2, 1500); }
    orvik::Path tempPath() const { return orvik::Path(bucketPath()).concat(".write_temp"); }

    palisor::testing::TempDir dir;
};

TEST_F(FileBucketWriterTest, BatchesOf1024ChunksGoOutInOneGatheredWrite)
{
    FileBucketWriter writer(dir.path(), 2, 1500, std::nullopt);
    writer.reserveHeaderSize(Reserve);
    for (int i = 0; i < 1023; ++i) {
        writer.write(chunkOf(bytesOf(10, static_cast<char>(i))));
    }
    EXPECT_EQ(writer.size(), 0u) << "nothing is written before the batch is full";
    writer.write(chunkOf(bytesOf(10, 'x')));
    EXPECT_EQ(writer.size(), uint64_t{Reserve} + 10240);
    writer.write(chunkOf(bytesOf(10, 'y')));
    writer.write(Chunk());
    EXPECT_EQ(writer.size(), uint64_t{Reserve} + 10240) << "the 1025th chunk starts a new batch";
    writer.flushBuffer();
    writer.writeMetaData("meta", 4);
    writer.writeHeader("head", 4, 0);
    writer.finish();

    const std::string image = readFile(bucketPath().str());
    ASSERT_EQ(image.size(), uint64_t{Reserve} + 10250 + 4);
    EXPECT_EQ(image.substr(0, 4), "head");
    EXPECT_EQ(image.substr(4, Reserve - 4), std::string(Reserve - 4, '\0'));
    EXPECT_EQ(image.substr(Reserve + 10 * 5, 10), bytesOf(10, 5));
    EXPECT_EQ(image.substr(Reserve + 10230, 20), bytesOf(10, 'x') + bytesOf(10, 'y'));
    EXPECT_EQ(image.substr(image.size() - 4), "meta");
    EXPECT_FALSE(tempPath().exists());
}

TEST_F(FileBucketWriterTest, WritesUnderATemporaryOwnerOnlyNameUntilFinished)
{
    {
        FileBucketWriter writer(dir.path(), 2, 1500, std::nullopt);
        EXPECT_EQ(writer.getBucketPath(), bucketPath());
        EXPECT_EQ(modeOf(tempPath()), 0600u);
        EXPECT_FALSE(bucketPath().exists());
        // A second writer of the same bucket meets the leftover temporary file.
        EXPECT_THROW(FileBucketWriter(dir.path(), 2, 1500, std::nullopt), orvik::exception::FileExist);
    }
    EXPECT_FALSE(tempPath().exists()) << "an unfinished writer removes its temporary file";
    EXPECT_FALSE(bucketPath().exists());
}

TEST_F(FileBucketWriterTest, SequenceIdGoesBeforeTheTemporarySuffix)
{
    FileBucketWriter writer(dir.path(), 2, 1500, 7);
    EXPECT_EQ(writer.getBucketPath().str(), bucketPath().str() + ".7");
    EXPECT_TRUE(orvik::Path(bucketPath().str() + ".7.write_temp").exists());
    writer.writeMetaData("x", 1);
    writer.finish();
    EXPECT_EQ(readFile(bucketPath().str() + ".7"), "x");
}

TEST_F(FileBucketWriterTest, FinishReplacesAnExistingBucketFile)
{
    bucket_test::storeImage(dir.path(), 2, 1500, "old content", 11);
    FileBucketWriter writer(dir.path(), 2, 1500, std::nullopt);
    writer.writeMetaData("new", 3);
    writer.finish();
    EXPECT_EQ(readFile(bucketPath().str()), "new");
}

// Rename is refused for permission while the bucket's directory is read-only; the sleep hook opens
// it again after `restoreAfterSleeps` sleeps (never when 0).
std::atomic<int> sleepCount{0};
int restoreAfterSleeps = 0;
std::string streamDir;

void countingSleep(uint32_t microseconds)
{
    EXPECT_EQ(microseconds, 1000000u);
    if (++sleepCount == restoreAfterSleeps) {
        ::chmod(streamDir.c_str(), 0700);
    }
}

void runFinishWithPermissionDenied(int restoreAfter, bool expectSuccess)
{
    const palisor::testing::TempDir dir;
    ASSERT_EQ(::chown(dir.path().c_str(), palisor::testing::kUnprivilegedId, palisor::testing::kUnprivilegedId), 0);
    palisor::testing::runAsUnprivileged([&] {
        FileBucketWriter writer(dir.path(), 2, 1500, std::nullopt);
        writer.writeMetaData("data", 4);
        streamDir = getBucketFilePath(dir.path(), 2, 1500).dirname().str();
        sleepCount = 0;
        restoreAfterSleeps = restoreAfter;
        orvik::setSleepHook(&countingSleep);
        ASSERT_EQ(::chmod(streamDir.c_str(), 0500), 0);
        if (expectSuccess) {
            writer.finish();
            EXPECT_EQ(readFile(getBucketFilePath(dir.path(), 2, 1500).str()), "data");
        } else {
            EXPECT_THROW(writer.finish(), orvik::exception::NoPerm);
            ::chmod(streamDir.c_str(), 0700);
        }
        EXPECT_EQ(sleepCount.load(), 3);
    });
}

TEST(FileBucketWriterRetryTest, RenameRefusedThreeTimesSucceedsOnTheFourthAttempt)
{
    runFinishWithPermissionDenied(3, true);
}

TEST(FileBucketWriterRetryTest, RenameRefusedFourTimesPropagatesNoPermAfterThreeSleeps)
{
    runFinishWithPermissionDenied(0, false);
}

TEST(InMemoryBucketWriterTest, BuildsTheImageInAPooledBufferThatIsReused)
{
    auto pool = std::make_shared<MemoryBufferPool>(
        1, [] { return std::make_unique<orvik::ScopedMemoryFd>(BucketFileUtility::MemoryBufferSize); });
    const char* firstBuffer = nullptr;
    {
        InMemoryBucketWriter writer(pool);
        writer.reserveHeaderSize(Reserve);
        writer.write(chunkOf("chunk"));
        writer.write(Chunk());
        writer.writeMetaData("meta", 4);
        writer.writeHeader("head", 4, 0);
        writer.flushBuffer();
        writer.finish();
        ASSERT_EQ(writer.size(), uint64_t{Reserve} + 9);
        const std::string image(writer.cdata(), writer.size());
        EXPECT_EQ(image, "head" + std::string(Reserve - 4, '\0') + "chunkmeta");
        firstBuffer = writer.cdata();
    }
    EXPECT_EQ(pool->size(), 1u);
    InMemoryBucketWriter second(pool);
    EXPECT_EQ(second.cdata(), firstBuffer) << "the returned buffer is reused";
    EXPECT_EQ(second.size(), 0u) << "and starts empty";
    EXPECT_EQ(pool->size(), 0u);
}

class ChunkCollectorTest : public ::testing::Test {
protected:
    // Header area "H" + 7 zeros, chunks "abc" and "defg" (and one without bytes), metadata "xyz".
    void SetUp() override
    {
        writer.reserveHeaderSize(8);
        writer.write(chunkOf("abc"));
        writer.write(Chunk());
        writer.write(chunkOf("defg"));
        writer.writeMetaData("xyz", 3);
        writer.writeHeader("H", 1, 0);
    }

    std::vector<std::string> blocksOf(uint64_t maxBlockSize) const
    {
        std::vector<std::string> blocks;
        writer.forEachBlock(maxBlockSize, [&](std::string&& block) { blocks.push_back(std::move(block)); });
        return blocks;
    }

    const std::string image = std::string("H") + std::string(7, '\0') + "abcdefgxyz";
    ChunkCollectorBucketWriter writer;
};

TEST_F(ChunkCollectorTest, BlocksAreFullExceptTheLastAndJoinToTheImage)
{
    ASSERT_EQ(writer.size(), image.size());
    for (const uint64_t maxBlockSize : {uint64_t{1}, uint64_t{3}, uint64_t{9}, uint64_t{18}, uint64_t{100}}) {
        const std::vector<std::string> blocks = blocksOf(maxBlockSize);
        const size_t expectedCount = (image.size() + maxBlockSize - 1) / maxBlockSize;
        ASSERT_EQ(blocks.size(), expectedCount) << maxBlockSize;
        std::string joined;
        for (size_t i = 0; i < blocks.size(); ++i) {
            if (i + 1 < blocks.size()) {
                EXPECT_EQ(blocks[i].size(), maxBlockSize);
            }
            joined += blocks[i];
        }
        EXPECT_EQ(joined, image) << maxBlockSize;
    }
    EXPECT_EQ(blocksOf(9), (std::vector<std::string>{image.substr(0, 9), image.substr(9)}))
        << "twice the block size gives exactly two full blocks";
    expectError<orvik::exception::InvalidArgument>([&] { blocksOf(0); },
                                                   "maxBlockSize must be positive in forEachBlock");
}

TEST_F(ChunkCollectorTest, HeaderAreaIsReservedOnceAndBeforeUse)
{
    expectError<orvik::exception::InvalidArgument>([&] { writer.reserveHeaderSize(8); },
                                                   "Header buffer already reserved");
    ChunkCollectorBucketWriter fresh;
    expectError<orvik::exception::InvalidArgument>([&] { fresh.writeHeader("H", 1, 0); },
                                                   "Header buffer is not reserved");
    expectError<orvik::exception::InvalidArgument>([&] { fresh.reserveHeaderSize(0); },
                                                   "Negative size for header buffer reservation[0]");
    EXPECT_EQ(fresh.size(), 0u);
    int calls = 0;
    fresh.forEachBlock(4, [&](std::string&&) { ++calls; });
    EXPECT_EQ(calls, 0) << "an empty image gives no block";
}

} // namespace
