#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "file_checksum.h"
#include "orvik/dir_util.h"
#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "os/extended_attributes.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"
#include "scoped_resource/scoped_checksum_fd.h"
#include "support/scratch_file_system.h"

namespace {

using orvik::FileChecksumReader;
using orvik::ScopedChecksumFd;
using orvik::ScopedChecksumFdWithHeader;

constexpr int CreateFlags = O_CREAT | O_WRONLY | O_CLOEXEC;

std::set<std::string> attributeNames(const std::string& file)
{
    const std::vector<std::string> names = orvik::os::ExtendedAttributesManager(file).listNames();
    return {names.begin(), names.end()};
}

// Writes a file with a 512-byte header, checks its layout and records, then flips one byte.
void writeHeaderedFileThenCorruptIt(const std::string& file)
{
    const std::string header(100, 'H');
    std::string data(1000, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>('a' + i % 26);
    }
    {
        const ScopedChecksumFdWithHeader writer(file, CreateFlags, 512);
        writer.write(data.data(), 600);
        writer.appendHeader(header.data(), header.size());
        writer.write(data.data() + 600, 400);
    }
    const std::string content = orvik::readFile(file);
    ASSERT_EQ(content.size(), 1512u);
    EXPECT_EQ(content.substr(0, 100), header);
    EXPECT_EQ(content.substr(100, 412), std::string(412, '\0'));
    EXPECT_EQ(content.substr(512), data);
    EXPECT_EQ(attributeNames(file), (std::set<std::string>{"orvik_checksum_0_512", "orvik_checksum_512_1000"}));
    EXPECT_TRUE(FileChecksumReader(file).verify());

    std::string corrupted = content;
    corrupted[700] = static_cast<char>(corrupted[700] ^ 0x20);
    orvik::writeFile(file, corrupted);
    EXPECT_FALSE(FileChecksumReader(file).verify());
}

class ChecksumWriterTest : public ::testing::Test {
protected:
    palisor::testing::TempDir _dir;
    const std::string _file = _dir / "data";
};

TEST_F(ChecksumWriterTest, AppendedDataIsRecordedAsOneSegment)
{
    {
        const ScopedChecksumFd writer(_file, CreateFlags);
        writer.write("abc", 3);
        std::string tail = "de";
        const iovec pieces[] = {{tail.data(), 1}, {tail.data() + 1, 1}};
        writer.writev(pieces, 2);
    }
    EXPECT_EQ(orvik::readFile(_file), "abcde");
    EXPECT_EQ(attributeNames(_file), std::set<std::string>{"orvik_checksum_0_5"});
    EXPECT_EQ(FileChecksumReader(_file).getCompleteMd5(), orvik::getMD5("abcde"));
    EXPECT_TRUE(FileChecksumReader(_file).verify());
}

TEST_F(ChecksumWriterTest, OnlyTheDataEndIsAPosition)
{
    {
        const ScopedChecksumFd writer(_file, CreateFlags);
        writer.pwrite("abc", 3, 0);
        writer.pwrite("de", 2, 3);
        try {
            writer.pwrite("X", 1, 0);
            ADD_FAILURE() << "a write before the data end was accepted";
        } catch (const orvik::exception::Exception& e) {
            EXPECT_STREQ(e.what(), "trying to lseek to a non-end offset in ScopedChecksumFd");
        }
        EXPECT_THROW(writer.lseek(1, SEEK_CUR), orvik::exception::Exception);
        EXPECT_EQ(writer.lseek(0, SEEK_END), 5u);
        writer.write("f", 1);
    }
    EXPECT_EQ(orvik::readFile(_file), "abcdef");
    EXPECT_TRUE(FileChecksumReader(_file).verify());
}

TEST_F(ChecksumWriterTest, NewFileIsPrivateToItsOwner)
{
    {
        const ScopedChecksumFd writer(_file, CreateFlags);
    }
    struct stat st {};
    ASSERT_EQ(::stat(_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ChecksumWriterTest, NonEmptyFileIsRefusedAndLeftAlone)
{
    orvik::writeFile(_file, "old");
    EXPECT_THROW(ScopedChecksumFd(_file, O_WRONLY), orvik::exception::InvalidRequest);
    EXPECT_THROW(ScopedChecksumFdWithHeader(_file, O_WRONLY, 16), orvik::exception::InvalidRequest);
    EXPECT_EQ(orvik::readFile(_file), "old");
    EXPECT_TRUE(attributeNames(_file).empty());
}

TEST_F(ChecksumWriterTest, HeaderAndDataAreRecordedSeparately)
{
    writeHeaderedFileThenCorruptIt(_file);
}

TEST_F(ChecksumWriterTest, HeaderPieceBeyondItsSizeIsRefusedAndNotWritten)
{
    {
        const ScopedChecksumFdWithHeader writer(_file, CreateFlags, 512);
        const std::string tooLong(600, 'H');
        EXPECT_THROW(writer.appendHeader(tooLong.data(), tooLong.size()), orvik::exception::Exception);
        writer.appendHeader(tooLong.data(), 512);
        EXPECT_THROW(writer.appendHeader("H", 1), orvik::exception::Exception);
    }
    EXPECT_EQ(orvik::readFile(_file), std::string(512, 'H'));
    EXPECT_EQ(attributeNames(_file), (std::set<std::string>{"orvik_checksum_0_512", "orvik_checksum_512_0"}));
    EXPECT_TRUE(FileChecksumReader(_file).verify());
}

TEST_F(ChecksumWriterTest, LargeHeaderIsPaddedInPieces)
{
    constexpr uint64_t HeaderSize = 20000;
    {
        const ScopedChecksumFdWithHeader writer(_file, CreateFlags, HeaderSize);
    }
    EXPECT_EQ(orvik::readFile(_file), std::string(HeaderSize, '\0'));
    EXPECT_TRUE(FileChecksumReader(_file).verify());
}

TEST_F(ChecksumWriterTest, FailureToRecordNeverEscapesTheDestructor)
{
    {
        const ScopedChecksumFdWithHeader writer(_file, CreateFlags, 16);
        writer.write("data", 4);
        // Recording needs the file; the writers' destructors must report the failure, not throw it.
        orvik::Path(_file).unlink();
    }
    EXPECT_FALSE(orvik::Path(_file).exists());
}

class ChecksumWriterFileSystemTest : public ::testing::TestWithParam<orvik::test::ScratchFileSystem> {};

// File systems without user attributes keep the records in the side file.
TEST_P(ChecksumWriterFileSystemTest, HeaderedFileVerifiesUntilAByteChanges)
{
    const palisor::testing::TempDir work;
    palisor::testing::runInPrivateMounts({work.path()}, [&] {
        const std::string mountDir = orvik::test::mountScratch(GetParam(), work.path());
        if (mountDir.empty()) {
            return;
        }
        writeHeaderedFileThenCorruptIt(mountDir + "/data");
        EXPECT_TRUE(orvik::Path(mountDir + "/.orvik_data.json").exists());
    });
}

INSTANTIATE_TEST_SUITE_P(WithoutUserAttributes, ChecksumWriterFileSystemTest,
                         ::testing::Values(orvik::test::ScratchFileSystem::Vfat, orvik::test::ScratchFileSystem::Ramfs),
                         [](const auto& info) { return std::string(orvik::test::scratchName(info.param)); });

} // namespace
