/*
 * Runs ScopedFd against real files: sequential and positional reads and writes, open errors,
 * creation modes and the hand-over of ownership on a move. The fixture's ten-byte file holds the
 * digit n at offset n, so the bytes read reveal where they came from. Sequential calls share the
 * kernel's file position, so the order of the calls matters within a test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"

namespace {

using orvik::Path;
using orvik::ScopedFd;
using palisor::testing::messageOf;
using palisor::testing::TempDir;

class ScopedFdTest : public ::testing::Test {
protected:
    void SetUp() override { std::ofstream(dir / "ten", std::ios::binary) << "0123456789"; }

    TempDir dir;
};

TEST_F(ScopedFdTest, ReadsAreShortOnlyAtTheEndAndSecureReadsRefuseShortCounts)
{
    const ScopedFd fd(Path(dir / "ten"), O_RDONLY);
    char buffer[16];
    EXPECT_EQ(fd.getSize(), 10u);
    EXPECT_EQ(fd.lseek(6, SEEK_SET), 6u);
    // Only 4 of the 10 bytes asked for lie beyond offset 6. The position is then 10, so the next
    // read returns 0.
    EXPECT_EQ(fd.read(buffer, 10), 4u);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_EQ(fd.read(buffer, 10), 0u);
    EXPECT_EQ(fd.pread(buffer, 3, 2), 3u);
    EXPECT_EQ(std::string(buffer, 3), "234");
    EXPECT_EQ(fd.lseek(0, SEEK_CUR), 10u) << "pread leaves the position alone";

    // Back to offset 6, so the first secure read finds 4 bytes. It consumes them before it throws,
    // which is why the second one starts at the end and reports 0.
    fd.lseek(6, SEEK_SET);
    EXPECT_NE(messageOf<orvik::exception::DataCorrupt>([&] {
                  fd.secureRead(buffer, 10);
              }).find("cbRead[4] not equal to cbBuf[10]"),
              std::string::npos);
    EXPECT_NE(messageOf<orvik::exception::DataCorrupt>([&] {
                  fd.secureRead(buffer, 1);
              }).find("cbRead[0] not equal to cbBuf[1]"),
              std::string::npos);
    // Offset 8 leaves two of the ten bytes, so a request for 4 comes up short.
    EXPECT_NE(messageOf<orvik::exception::DataCorrupt>([&] {
                  fd.securePread(buffer, 4, 8);
              }).find("cbRead[2] not equal to cbBuf[4] offset[8]"),
              std::string::npos);
    EXPECT_EQ(fd.securePread(buffer, 4, 0), 4u);
}

TEST_F(ScopedFdTest, OpenFailures)
{
    EXPECT_NE(messageOf<orvik::exception::InvalidArgument>([] {
                  ScopedFd fd(Path(), O_RDONLY);
              }).find("Error: empty db path"),
              std::string::npos);
    const std::string missing = dir / "missing";
    EXPECT_NE(messageOf<orvik::exception::FileNotExist>([&] {
                  ScopedFd fd(Path(missing), O_RDONLY);
              }).find("failed to open[" + missing + "][0], errno=[2/"),
              std::string::npos);

    // Others need search permission on the directory, so that the unprivileged open is refused by
    // the 0600 file itself and not on the way to it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string secret = dir / "ten";
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    palisor::testing::runAsUnprivileged(
        [&secret] { EXPECT_THROW(ScopedFd(Path(secret), O_RDONLY), orvik::exception::NoPerm); });
}

TEST_F(ScopedFdTest, CreatedFilesGetTheModeAskedForOr0644)
{
    // The umask would strip bits from the requested modes. It belongs to the whole process, so it
    // is put back as soon as both files exist.
    const mode_t previous = ::umask(0);
    {
        ScopedFd plain(Path(dir / "plain"), O_WRONLY | O_CREAT);
        ScopedFd secret(Path(dir / "secret"), O_WRONLY | O_CREAT, 0600);
    }
    ::umask(previous);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "plain").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat((dir / "secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ScopedFdTest, WritesAndMoveHandOverTheDescriptorOnce)
{
    int raw = -1;
    {
        ScopedFd first(Path(dir / "out"), O_RDWR | O_CREAT | O_TRUNC, 0600);
        first.write("abc", 3);
        const iovec parts[2] = {{const_cast<char*>("de"), 2}, {const_cast<char*>("fg"), 2}};
        first.writev(parts, 2);
        // The file holds abcdefg at this point. A positional write replaces the first byte and
        // leaves the size at 7.
        first.pwrite("X", 1, 0);
        first.fsync();
        raw = first.get();

        ScopedFd second(std::move(first));
        // Both objects end with this block, so the source must have let go of the number or it
        // would be closed twice.
        EXPECT_EQ(first.get(), -1);
        EXPECT_EQ(second.get(), raw);
        EXPECT_EQ(second.getPath().str(), dir / "out");
        EXPECT_EQ(second.getSize(), 7u);
    }
    // F_GETFD fails on a closed descriptor. Nothing may open a file between the block and this
    // check, as the number could be reused and the call would succeed.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closed by the new owner";
    std::ifstream in(dir / "out");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "Xbcdefg");
}

TEST_F(ScopedFdTest, SeekAndStatFailuresNameThePath)
{
    const ScopedFd fd(Path(dir / "ten"), O_RDONLY);
    // Error 22 is EINVAL, the kernel's answer to a position below zero.
    EXPECT_NE(messageOf<orvik::exception::Exception>([&] {
                  fd.lseek(-1, SEEK_SET);
              }).find("failed to lseek[" + (dir / "ten") + "], offset[-1], whence[0], errno=[22/"),
              std::string::npos);
    EXPECT_THROW(fd.pwrite("x", 1, 0), orvik::exception::Exception) << "read-only descriptor";
}

} // namespace
