/*
 * Creates directories in one thread while another creates files, and checks that the files' modes
 * show the process umask unchanged throughout.
 */
#include "perenna-client/utility.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "palisor/testing/temp_dir.h"

// Directories are made with their modes set, never by swapping the process umask under other threads' feet.
TEST(UtilityThreadsTest, CreateDirectoriesLeavesOtherThreadsUmask)
{
    palisor::testing::TempDir dir;
    // With this umask, a file opened with 0666 must get 0644; any other mode means the umask
    // changed meanwhile.
    const mode_t previous = ::umask(022);
    std::atomic<bool> done{false};
    std::thread maker([&] {
        for (int i = 0; i < 300; ++i) {
            EXPECT_EQ(Utility::createDirectories(dir / ("d" + std::to_string(i) + "/x/y"), 0700), 0);
        }
        done = true;
    });
    int files = 0;
    // Runs until the maker is done, and for at least 50 files even if it finishes early.
    while (!done || files < 50) {
        const std::string path = dir / ("f" + std::to_string(files++));
        const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        ASSERT_GE(fd, 0);
        struct stat status {};
        ASSERT_EQ(::fstat(fd, &status), 0);
        ::close(fd);
        EXPECT_EQ(status.st_mode & 0777, 0644u) << path;
    }
    // The umask belongs to the whole process, so it is restored only after the maker has ended.
    maker.join();
    ::umask(previous);
    struct stat status {};
    ASSERT_EQ(::stat((dir / "d7/x/y").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}
