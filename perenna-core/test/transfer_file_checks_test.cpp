#include <unistd.h>

#include <gtest/gtest.h>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "util/transfer_util.h"

namespace {

using palisor::testing::expectError;

TEST(TransferFileChecksTest, BufferFitsUpToTheLimit)
{
    EXPECT_NO_THROW(orvik::checkBufferSize("12345", 5));
    expectError<orvik::exception::InvalidArgument>([] { orvik::checkBufferSize("12345", 4); },
                                                   " Not supporting multi-part upload. bufferSize[5] > 4");
}

TEST(TransferFileChecksTest, LocalFileMustExistBeNoDirectoryAndFit)
{
    palisor::testing::TempDir dir;
    const std::string file = dir / "file";
    palisor::testing::writeFile(file, "0123456789");
    ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "link").c_str()), 0);

    EXPECT_NO_THROW(orvik::checkLocalFile(orvik::Path(file), std::nullopt));
    EXPECT_NO_THROW(orvik::checkLocalFile(orvik::Path(file), 10));
    expectError<orvik::exception::InvalidArgument>([&] { orvik::checkLocalFile(orvik::Path(file), 9); },
                                                   " Not supporting multi-part upload. localPath[" + file +
                                                       "], size[10] > 9");
    expectError<orvik::exception::FileNotExist>([&] { orvik::checkLocalFile(orvik::Path(dir.path()), std::nullopt); },
                                                "[" + dir.path() + "] is folder");
    EXPECT_THROW(orvik::checkLocalFile(orvik::Path(dir / "missing"), std::nullopt), orvik::exception::FileNotExist);
    // The link itself is examined, not the directory it points to.
    EXPECT_NO_THROW(orvik::checkLocalFile(orvik::Path(dir / "link"), std::nullopt));
}

TEST(TransferFileChecksTest, ChecksumIsNeededWhenForcedAndForBucketFiles)
{
    EXPECT_TRUE(orvik::isSendFileChecksumNeeded(orvik::Path("/nowhere/x.idx"), true));
    EXPECT_TRUE(orvik::isSendFileChecksumNeeded(orvik::Path("/nowhere/000001.buk"), false));
    EXPECT_FALSE(orvik::isSendFileChecksumNeeded(orvik::Path("/nowhere/000001.idx"), false));
    EXPECT_FALSE(orvik::isSendFileChecksumNeeded(orvik::Path("/nowhere/buk"), false));
}

} // namespace
