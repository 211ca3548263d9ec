/*
 * Builds directory trees with FSMKPath at mode 0700 on one thread while a second thread creates
 * files, then checks the files' permission bits, since the umask belongs to the whole process and
 * not to a thread.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "palisor/testing/temp_dir.h"
#include "perenna-client/file-op.h"

namespace {

// Files that another thread creates while directories are made with an explicit mode keep the process umask.
TEST(FileOpThreads, ExplicitModesLeaveTheUmaskOfOtherThreadsAlone)
{
    const palisor::testing::TempDir dir;
    const mode_t oldMask = ::umask(022);
    std::atomic<bool> done{false};
    std::vector<mode_t> modes;
    std::thread creator([&] {
        // The loop goes on to at least 50 files even when the trees finish first, so there are
        // modes to check.
        for (int i = 0; !done || i < 50; ++i) {
            const std::string path = dir / ("file" + std::to_string(i));
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            ASSERT_GE(fd, 0) << path;
            struct stat status {};
            ::fstat(fd, &status);
            modes.push_back(status.st_mode & 0777);
            ::close(fd);
        }
    });
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(FSMKPath(dir / ("tree" + std::to_string(i) + "/a/b"), nullptr, false, 0700), 0);
    }
    done = true;
    creator.join();
    for (const mode_t mode : modes) {
        // 0666 & ~022 = 0644.
        EXPECT_EQ(mode, 0644u);
    }
    EXPECT_EQ(::umask(oldMask), 022u);
}

} // namespace
