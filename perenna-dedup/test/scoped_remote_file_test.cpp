// The object-store fakes serve on httplib threads: kept out of the thread-sanitizer run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "io_helper/scoped_remote_file.h"
#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/temp_dir.h"
#include "support/cloud_repository.h"

namespace {

using DedupEngine::CloudDownloader;
using DedupEngine::IoHelper;
using DedupEngine::ScopedPartitionRemoteFile;
using DedupEngine::ScopedRemoteFile;
using palisor::testing::messageOf;
using ::testing::HasSubstr;
using Seconds = std::vector<unsigned>;

// The waits, in whole seconds, that a reader given a count of 10 asks for before it gives up. From
// the third value on each is twice the one before minus one: 2 gives 3, 3 gives 5, 129 gives 257.
const Seconds TenBackOffs = {1, 2, 3, 5, 9, 17, 33, 65, 129, 257};

class ScopedRemoteFileTest : public ::testing::Test, protected dedup_test::CloudRepository {
protected:
    // Readers are opened by their path below the cache directory, and the object name in the cloud
    // is the part after that base: local("b/seq") shows up in the error texts as b/seq.
    orvik::Path local(const std::string& relative) const { return orvik::Path(base).join(relative); }
    // The last argument is the retry count, so an open or read that fails for good through this
    // helper leaves exactly TenBackOffs behind. Without a sequence id the reader takes the copy
    // that is in the cloud, whatever its number.
    std::unique_ptr<ScopedPartitionRemoteFile> blocks(const std::string& relative, uint64_t blockSize,
                                                      std::optional<uint64_t> seqId = std::nullopt)
    {
        return std::make_unique<ScopedPartitionRemoteFile>(downloader, local(relative), seqId, false, 0, blockSize, 10);
    }
    // Lists every pause requested since the test began; nothing resets it, so later checks in a
    // test must include the earlier waits. The division drops fractions: 3000000 is listed as 3,
    // and a pause below 1000000 would show as 0.
    Seconds waited() const
    {
        Seconds all;
        for (const auto& pause : sleeps.requested()) {
            all.push_back(static_cast<unsigned>(pause / 1000000));
        }
        return all;
    }

    // Members are built in declaration order and the downloader takes base, which in turn takes
    // scratch, so these three must stay in this order. The repository base class is complete
    // before them, which lets auth and context be used here.
    palisor::testing::TempDir scratch;
    const std::string base = scratch / "cache";
    CloudDownloader downloader{auth, context, base, 16, 1 << 20, IoHelper::Mode::Default};
};

TEST_F(ScopedRemoteFileTest, AWholeFileReaderReadsTheLatestCopyAndRefreshesAShortOne)
{
    put("comp/c.2", "composition bytes");
    const ScopedRemoteFile reader(downloader, local("comp/c"), false, 10);
    char buffer[11] = {};
    // The sequential read moves the position to 11, while the positional one below leaves it
    // alone. In the 17 bytes, "composition" fills 0 to 10, the space is at 11 and "bytes" starts
    // at 12.
    EXPECT_EQ(reader.secureRead(buffer, 11), 11u);
    EXPECT_EQ(std::string(buffer, 11), "composition");
    EXPECT_EQ(reader.lseek(0, SEEK_CUR), 11u);
    EXPECT_EQ(reader.securePread(buffer, 5, 12), 5u);
    EXPECT_EQ(std::string(buffer, 5), "bytes");
    EXPECT_TRUE(waited().empty());

    // A file without sequence id that grew in the cloud: the short read refreshes the copy in place.
    put("meta/info", "short");
    const ScopedRemoteFile info(downloader, local("meta/info"), false, 10);
    // Moves off the start so that the check after the refresh can tell a kept position from one
    // reset to 0.
    info.lseek(2, SEEK_SET);
    put("meta/info", "short and longer");
    std::string grown(16, '\0');
    // The local copy holds 5 bytes and 16 are asked for. The reader waits once, fetches the file
    // again and then fills the whole request.
    EXPECT_EQ(info.securePread(grown.data(), grown.size(), 0), 16u);
    EXPECT_EQ(grown, "short and longer");
    EXPECT_EQ(info.lseek(0, SEEK_CUR), 2u) << "the position survives the reopened copy";
    EXPECT_EQ(waited(), Seconds{1});

    // Data that never comes: ten back-offs, then DataCorrupt naming the count and the offset.
    EXPECT_THAT(messageOf<orvik::exception::DataCorrupt>([&] { info.securePread(grown.data(), 8, 12); }),
                HasSubstr("securePread fail maybe you have no such size data on cloud cbBuf[8] offset[12]"));
    // The leading 1 is the wait of the earlier refresh; the other ten belong to this read. It
    // wanted bytes 12 to 19 of a 16-byte file, and the 4 bytes that do exist are not handed back
    // as a short result.
    EXPECT_EQ(waited(), (Seconds{1, 1, 2, 3, 5, 9, 17, 33, 65, 129, 257}));
}

TEST_F(ScopedRemoteFileTest, AMissingFileIsRetriedWithBackOffThenRefused)
{
    EXPECT_THAT(
        messageOf<orvik::exception::FileNotExist>([&] { ScopedRemoteFile(downloader, local("none"), false, 3); }),
        HasSubstr("no such file path[none]"));
    // A count of 3 gives three waits, and the failure is reported only after the last of them.
    EXPECT_EQ(waited(), (Seconds{1, 2, 3}));
    EXPECT_THAT(
        messageOf<orvik::exception::FileNotExist>([&] { ScopedRemoteFile(downloader, local("none"), false, 0); }),
        HasSubstr("no such file path[none]"));
    EXPECT_EQ(waited().size(), 3u) << "no attempt, no wait";

    // A file that arrives later is found: a name missing from the cached listing lists again.
    put("late.1", "x");
    EXPECT_EQ(std::make_unique<ScopedRemoteFile>(downloader, local("late"), false, 3)->getSize(), 1u);
}

TEST_F(ScopedRemoteFileTest, APartitionedReaderFetchesOnlyTheBlocksItsReadsTouch)
{
    const std::string bucket = "0123456789abcdefghijKLM"; // blocks of 8: three, the last of 7 bytes
    put("b/bucket.5", bucket);
    const auto reader = blocks("b/bucket", 8);
    EXPECT_EQ(reader->getSize(), bucket.size());
    EXPECT_EQ(reader->getPath(), local("b/bucket"));

    char buffer[32] = {};
    // Bytes 4 to 13 lie in block 0 (0 to 7) and block 1 (8 to 15). Block 2 starts at 16, so it
    // must not be on disk yet. A cached block is named by its index and the sequence id, here
    // 1@v5.
    EXPECT_EQ(reader->pread(buffer, 10, 4), 10u);
    EXPECT_EQ(std::string(buffer, 10), bucket.substr(4, 10));
    EXPECT_TRUE(std::filesystem::exists(base + "/b/bucket/1@v5"));
    EXPECT_FALSE(std::filesystem::exists(base + "/b/bucket/2@v5"));

    EXPECT_EQ(reader->pread(buffer, 32, 0), bucket.size()) << "short at the end";
    EXPECT_EQ(std::string(buffer, bucket.size()), bucket);
    EXPECT_EQ(reader->pread(buffer, 4, bucket.size()), 0u);
    // Offset 23 falls into block 23 / 8 = 2, which exists with 7 bytes. A block that is not full
    // marks the end of the file, so even the secure read returns 0 without waiting.
    EXPECT_EQ(reader->securePread(buffer, 4, bucket.size()), 0u) << "the last block is only partly filled";
    EXPECT_TRUE(waited().empty());

    // The positional reads above left the position at 0, so this takes "012" and the next read
    // continues with "345".
    EXPECT_EQ(reader->read(buffer, 3), 3u);
    EXPECT_EQ(reader->secureRead(buffer, 3), 3u);
    EXPECT_EQ(std::string(buffer, 3), "345");
    EXPECT_EQ(reader->lseek(-2, SEEK_END), bucket.size() - 2);
    reader->lseek(3, SEEK_SET);
    // From 3, a step of -5 would land on -2. The message names the current position, not the
    // rejected target.
    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>([&] { reader->lseek(-5, SEEK_CUR); }),
                HasSubstr("invalid offset [3]"));
    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>([&] { reader->lseek(0, 3); }),
                HasSubstr("not support whence[3]"));
    EXPECT_THAT(messageOf<orvik::exception::Exception>([&] { reader->write("x", 1); }),
                HasSubstr("Invalid Usage: ScopedPartitionRemoteFile not support write"));
    EXPECT_THAT(messageOf<orvik::exception::Exception>([&] { reader->get(); }),
                HasSubstr("Invalid Usage: ScopedPartitionRemoteFile not support get"));
    EXPECT_THAT(messageOf<orvik::exception::Exception>([&] { reader->fsync(); }),
                HasSubstr("Invalid Usage: ScopedPartitionRemoteFile not support fsync"));
}

TEST_F(ScopedRemoteFileTest, ASecureReadPastAWholeLastBlockWaitsOutTheBackOffsThenFails)
{
    // Sixteen bytes fill two blocks of 8 exactly, so no partly filled block shows where the file
    // ends.
    put("b/even.1", "0123456789abcdef");
    const auto reader = blocks("b/even", 8);
    char buffer[4];
    EXPECT_EQ(reader->pread(buffer, 4, 16), 0u);
    EXPECT_TRUE(waited().empty()) << "a plain read at the end returns at once";
    // Offset 16 belongs to a third block that is not in the cloud. The secure read keeps asking
    // for it until the back-offs are used up, and the message gives the block's length of 8, not
    // the 4 bytes requested.
    EXPECT_THAT(messageOf<orvik::exception::DataCorrupt>([&] { reader->securePread(buffer, 4, 16); }),
                HasSubstr("try to range download but that file[" + local("b/even").str() +
                          "] range[offset[16]-len[8]] not exist "));
    EXPECT_EQ(waited(), TenBackOffs);
}

TEST_F(ScopedRemoteFileTest, TheAskedSequenceIdMustBeTheCloudsLatest)
{
    put("b/seq.7", "seven");
    EXPECT_EQ(blocks("b/seq", 8, 7)->getSize(), 5u);
    EXPECT_EQ(blocks("b/seq", 8, IoHelper::AnySequenceId)->getSize(), 5u);
    // An id older than the cloud's latest is refused at once, with no waits. An id newer than the
    // latest, as with 8 below, counts as not yet there and is retried through all the back-offs.
    EXPECT_THROW(blocks("b/seq", 8, 6), orvik::exception::InvalidRequest);
    EXPECT_TRUE(waited().empty());
    EXPECT_THAT(messageOf<orvik::exception::FileNotExist>([&] { blocks("b/seq", 8, 8); }),
                HasSubstr("no such file path[b/seq]"));
    EXPECT_EQ(waited(), TenBackOffs);

    // The newer version lands while the reader waits: a retry with a refreshed entry opens it.
    put("b/seq.8", "eight");
    EXPECT_EQ(blocks("b/seq", 8, 8)->getSize(), 5u);
    EXPECT_THAT(messageOf<orvik::exception::Exception>([&] { blocks("b/seq", 0); }),
                HasSubstr("Invalid Usage: partitionSize = 0"));
}

} // namespace
