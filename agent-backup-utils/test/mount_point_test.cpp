#include "platform/linux/fs/mount-point.h"

#include "support/captured_log.h"

#include <palisor/testing/eventually.h>
#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/traced_name_calls.h>
#include <palisor/testing/unprivileged_loop.h>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using palisor::testing::kUnprivilegedId;

constexpr int Openings = 300;

// Another local user makes the readers' folder in /tmp again whenever it is gone, for as long as the readers open
// their mount point below it: every opening gets a folder of root's, and every folder of theirs is kept, moved aside.
// Each opening meets a folder of theirs, and runs in a traced child that waits before each step that makes, renames or
// removes a name until the name is held again: a claim in two steps (their folder moved aside, then a mkdir) meets
// their new folder every time.
TEST(MountPointTest, AFolderAnotherUserKeepsMakingInTmpNeverKeepsTheReadersOut)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        abu_test::CapturedLog log;
        palisor::testing::UnprivilegedLoop loop([] { return ::mkdir("/tmp/dev", 0777) == 0; });
        const auto nameIsHeld = [] {
            return palisor::testing::eventually([] { return ::access("/tmp/dev", F_OK) == 0; });
        };
        int failed = 0;
        for (int i = 0; i < Openings; ++i) {
            ASSERT_TRUE(nameIsHeld());
            const int status =
                palisor::testing::traceNameCalls([] { return agentbackuputils::openMountPoint("/tmp/dev/x") ? 0 : 1; },
                                                 [&](const palisor::testing::NameCall&) { EXPECT_TRUE(nameIsHeld()); });
            if (status != 0) {
                ++failed;
                continue;
            }
            struct stat st {};
            ASSERT_EQ(::lstat("/tmp/dev", &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0755u);
            // Gone again, the name is theirs to take until the next opening.
            ASSERT_EQ(::rmdir("/tmp/dev/x"), 0) << std::strerror(errno);
            ASSERT_EQ(::rmdir("/tmp/dev"), 0) << std::strerror(errno);
        }
        const uint64_t took = loop.stop();
        EXPECT_EQ(failed, 0) << "openings of " << Openings << " that failed";
        EXPECT_GE(took, 1u);

        uint64_t kept = 0;
        for (const std::string& name : palisor::testing::namesIn("/tmp")) {
            struct stat st {};
            const std::string path = "/tmp/" + name;
            ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
            const bool theirs = name == "dev" || name.rfind("dev.taken-", 0) == 0;
            if (theirs && S_ISDIR(st.st_mode) && st.st_uid == kUnprivilegedId) {
                ++kept;
            }
        }
        EXPECT_EQ(kept, took) << "every folder they made is still there, moved aside or at the name";
        EXPECT_TRUE(log.contains("Moved '/tmp/dev' of uid 65534, mode 40"));
        EXPECT_TRUE(log.contains(" aside to '/tmp/dev.taken-"));
    });
}

// When the folder cannot be made again (/tmp is full), what another user put at its name stays as it is and the
// opening fails.
TEST(MountPointTest, ANameInTmpThatCannotBeClaimedFailsTheOpeningAndStaysTheirs)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        abu_test::CapturedLog log;
        palisor::testing::runAsUnprivileged([] { palisor::testing::writeFile("/tmp/dev", "theirs"); });
        struct statvfs vfs {};
        ASSERT_EQ(::statvfs("/tmp", &vfs), 0);
        const std::string full = "nr_inodes=" + std::to_string(vfs.f_files - vfs.f_ffree);
        ASSERT_EQ(::mount(nullptr, "/tmp", nullptr, MS_REMOUNT, full.c_str()), 0) << std::strerror(errno);
        EXPECT_FALSE(agentbackuputils::openMountPoint("/tmp/dev/x"));
        EXPECT_TRUE(log.contains("Failed to mkdirp '/tmp/dev'")) << log.text();
        struct stat st {};
        ASSERT_EQ(::lstat("/tmp/dev", &st), 0);
        EXPECT_EQ(st.st_uid, kUnprivilegedId);
        EXPECT_EQ(palisor::testing::readFile("/tmp/dev"), "theirs");
    });
}

// A file system mounted at the folder's name (another user's FUSE mount may show its root as root's own 0755 folder) is
// never mounted on or written into: the opening fails, and the log says a mount holds the name.
TEST(MountPointTest, AFileSystemMountedAtTheFolderInTmpIsNeverUsed)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        abu_test::CapturedLog log;
        ASSERT_EQ(::mkdir("/tmp/dev", 0755), 0);
        ASSERT_EQ(::mount("tmpfs", "/tmp/dev", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
        // A clone of the tree below /tmp is attached again in the private one.
        const std::vector<std::string> names = palisor::testing::namesIn("/tmp");
        EXPECT_FALSE(agentbackuputils::openMountPoint("/tmp/dev/x"));
        EXPECT_TRUE(log.contains("Failed to mkdirp '/tmp/dev': a file system is mounted there")) << log.text();
        EXPECT_TRUE(palisor::testing::namesIn("/tmp/dev").empty());
        EXPECT_EQ(palisor::testing::namesIn("/tmp"), names) << "nothing made or moved beside it";
    });
}

} // namespace
