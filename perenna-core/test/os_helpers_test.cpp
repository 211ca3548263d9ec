/*
 * Checks the pipe, preallocation and user lookup helpers against the running system. Pipe and
 * preallocation failures come back as -1 with errno set, whereas an unknown user name raises an
 * exception.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "orvik/exception/exception"
#include "orvik/os/pipe.h"
#include "orvik/os/unix_io.h"
#include "os/user.h"
#include "palisor/testing/temp_dir.h"

namespace {

namespace pipe = orvik::os::pipe;

TEST(OsPipeTest, RoundTripThenEndOfFileThenBadDescriptor)
{
    int fds[2] = {-1, -1};
    ASSERT_EQ(pipe::create(fds), 0);
    EXPECT_EQ(pipe::write(fds[1], "hello", 5), 5);
    char buffer[16];
    EXPECT_EQ(pipe::read(fds[0], buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    // The write end has to close first: while a writer is open, reading the drained pipe would
    // block instead of returning 0.
    EXPECT_EQ(pipe::close(fds[1]), 0);
    EXPECT_EQ(pipe::read(fds[0], buffer, sizeof buffer), 0);
    EXPECT_EQ(pipe::close(fds[0]), 0);

    // Nothing opens a descriptor after the close above, so the old number is still unused and
    // gives EBADF.
    errno = 0;
    EXPECT_EQ(pipe::read(fds[0], buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(pipe::close(fds[0]), -1);
}

TEST(OsFallocateTest, ExtendsAnEmptyFile)
{
    palisor::testing::TempDir dir;
    const std::string path = dir / "space";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const int rc = orvik::os::fallocate(fd, 0, 0, 8192);
    // Saved at once, because fstat and close may overwrite errno.
    const int err = errno;
    struct stat st {};
    ::fstat(fd, &st);
    ::close(fd);
    // The skip returns from the test, so it comes after the descriptor is closed.
    if (rc == -1 && err == EOPNOTSUPP) {
        GTEST_SKIP() << "the file system of /tmp does not preallocate";
    }
    EXPECT_EQ(rc, 0) << err;
    EXPECT_EQ(st.st_size, 8192);

    errno = 0;
    EXPECT_EQ(orvik::os::fallocate(-1, 0, 0, 8192), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(OsUserTest, ResolvesNamesAndRefusesUnknownOnes)
{
    EXPECT_EQ(orvik::os::resolveUserToUid("root"), 0u);
    try {
        orvik::os::resolveUserToUid("no_such_user_palisor");
        FAIL() << "unknown user resolved";
    } catch (const orvik::exception::NotFound& e) {
        EXPECT_NE(std::string(e.what()).find("no user found for [no_such_user_palisor]"), std::string::npos)
            << e.what();
    }
}

} // namespace
