/*
 * Tests how a reader is chosen for a Linux file system and how a device is mounted and unmounted
 * through it. The first tests use plain image files to check LinuxFSFactory and the FileSystem
 * facade, including their answers when no reader fits or init fails. The LinuxFSMount tests work
 * on a loop device with XFS: SetUp initializes the reader, and each test then mounts inside a
 * private mount namespace. Whether a device is mounted is a matter of the system, not of one
 * object, so a reader and a facade on the same device agree about it.
 */
#include <agent-backup-utils/platform/linux/disk-util.h>
#include <agent-backup-utils/platform/linux/fs/file-system.h>
#include <agent-backup-utils/platform/linux/fs/linux-fs.h>
#include <agent-backup-utils/platform/linux/fs/xfs.h>
#include <agent-backup-utils/platform/process-util.h>

#include "support/captured_log.h"
#include "support/fs_tools.h"
#include "support/sleep_recorder.h"
#include "support/xfs_loop_device_test.h"

#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using agentbackuputils::FileSystem;
using agentbackuputils::LinuxFS;
using agentbackuputils::XfsFileSystem;
namespace LinuxFSFactory = agentbackuputils::LinuxFSFactory;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// A failed lookup is reported without ending the test, so the comparison in the caller still runs
// and shows the path.
std::string mountPathOf(const std::string& device)
{
    std::string mount_path;
    EXPECT_EQ(agentbackuputils::getMountPath(device, mount_path), 0);
    return mount_path;
}

// Uses lstat, so a symbolic link counts as existing even if its target is missing.
bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Keeps the permission bits together with the set-id and sticky bits. A failed stat is reported
// and yields 0, because st starts out zeroed.
mode_t modeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(LinuxFSFactoryTest, PicksTheReaderByFileSystemType)
{
    palisor::testing::TempDir dir;
    const std::string xfs = dir / "xfs.img";
    abu_test::makeXfsImage(xfs, 320 * kMiB, {});
    const std::string vfat = dir / "vfat.img";
    // mkfs.vfat takes the volume size from the file, so the file needs its 8 MiB before the tool
    // runs.
    palisor::testing::writeFile(vfat, std::string(8 * kMiB, '\0'));
    abu_test::runChecked({"mkfs.vfat", vfat});
    const std::string zeros = dir / "zeros.img";
    palisor::testing::writeFile(zeros, std::string(kMiB, '\0'));

    const std::unique_ptr<LinuxFS> reader = LinuxFSFactory::createNewLinuxFS(xfs);
    // The cast yields null for a reader of another class as well as for no reader at all, so one
    // check covers both.
    EXPECT_NE(dynamic_cast<XfsFileSystem*>(reader.get()), nullptr);
    // A type without a reader, a file without a file system and a missing file all end the same
    // way: a null pointer and one log message.
    for (const std::string& unsupported : {vfat, zeros, dir / "missing.img"}) {
        abu_test::CapturedLog log;
        EXPECT_EQ(LinuxFSFactory::createNewLinuxFS(unsupported), nullptr) << unsupported;
        EXPECT_TRUE(log.contains("Wrong bitmap fs type")) << unsupported;
    }
}

// With no reader behind it, the facade has to give a neutral answer to each call: zero, false, an
// empty list, or -1 from mount.
TEST(FileSystemTest, FacadeWithoutReaderAnswersEmpty)
{
    palisor::testing::TempDir dir;
    abu_test::CapturedLog log;
    FileSystem fs(dir / "missing.img");
    EXPECT_FALSE(fs.isInitialized());
    EXPECT_EQ(fs.getBlockSize(), 0u);
    EXPECT_EQ(fs.getTotalBlockCount(), 0u);
    EXPECT_FALSE(fs.isMounted());
    EXPECT_TRUE(fs.getFileUsedDataBlocks("/file").empty());
    EXPECT_EQ(fs.mount(dir / "mnt", true), -1);
    EXPECT_TRUE(log.contains("Wrong bitmap fs type"));
}

// A failed init marks the facade as uninitialized but does not drop the reader, so the sizes from
// the superblock can still be asked for.
TEST(FileSystemTest, FailedInitIsLoggedAndKeepsTheReader)
{
    palisor::testing::TempDir dir;
    const std::string image = dir / "xfs.img";
    abu_test::makeXfsImage(image, 320 * kMiB, {});
    // A broken free-space header in the second group: the superblock is still read.
    abu_test::runChecked({"xfs_db", "-x", "-c", "agf 1", "-c", "write -d magicnum 0", image});

    abu_test::CapturedLog log;
    FileSystem fs(image);
    EXPECT_FALSE(fs.isInitialized());
    EXPECT_TRUE(log.contains("Failed to init filesystem '" + image + "'"));
    EXPECT_EQ(fs.getBlockSize(), 4096u);
    // 320 MiB in blocks of 4 KiB are 81920 blocks.
    EXPECT_EQ(fs.getTotalBlockCount(), 320 * kMiB / 4096);
}

// A loop device with an empty XFS volume, not mounted. Tests mount it inside a mount namespace
// of their own, so that no other process can keep a copy of those mounts.
class LinuxFSMount : public abu_test::XfsLoopDeviceTest {
protected:
    void SetUp() override
    {
        XfsLoopDeviceTest::SetUp();
        // A skip or fatal failure in the base class does not stop this function by itself, and
        // loop must not be used after one.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(reader.init(loop->path(), 0));
    }

    XfsFileSystem reader;
};

TEST_F(LinuxFSMount, MountCreatesDirectoriesAndMountsReadOnly)
{
    palisor::testing::runInPrivateMounts({}, [&] {
        // The directory modes must not depend on the umask of the process.
        ::umask(077);
        // None of the three levels exists yet, so mount has to create all of them.
        const std::string target = dir / "a/b/c";
        ASSERT_EQ(reader.mount(target), 0);
        EXPECT_TRUE(reader.isMounted());
        EXPECT_EQ(mountPathOf(loop->path()), target);
        // With umask 077, a plain mkdir with mode 0755 would leave 0700. For target itself, stat
        // reports the root directory of the mounted volume, not the directory beneath it.
        for (const std::string& made : {dir / "a", dir / "a/b", target}) {
            EXPECT_EQ(modeOf(made), 0755u) << made;
        }
        struct statvfs vfs {};
        ASSERT_EQ(::statvfs(target.c_str(), &vfs), 0);
        // The mask leaves other flags out of the comparison; all four named here have to be set.
        EXPECT_EQ(vfs.f_flag & (ST_RDONLY | ST_NOSUID | ST_NODEV | ST_NOEXEC),
                  static_cast<unsigned long>(ST_RDONLY | ST_NOSUID | ST_NODEV | ST_NOEXEC));

        FileSystem facade(loop->path());
        EXPECT_TRUE(facade.isMounted());
        // Passing false unmounts the device, although the path given is not its mount point. The
        // mount was made through reader, which afterwards sees it gone.
        EXPECT_EQ(facade.mount("ignored", false), 0);
        EXPECT_FALSE(reader.isMounted());
        EXPECT_EQ(reader.umount(), 0) << "nothing left to unmount";
    });
}

// Mounting a mounted device returns 0 but neither creates the new directory nor moves the mount. A
// caller therefore cannot take 0 as proof that its own path is in use and has to look up the mount
// path.
TEST_F(LinuxFSMount, MountedDeviceIsNotMountedAgain)
{
    palisor::testing::runInPrivateMounts({}, [&] {
        const std::string first = dir / "first";
        ASSERT_EQ(reader.mount(first), 0);
        const std::string second = dir / "second";
        EXPECT_EQ(reader.mount(second), 0);
        EXPECT_FALSE(exists(second));
        EXPECT_EQ(mountPathOf(loop->path()), first);
        EXPECT_EQ(reader.umount(), 0);
    });
}

TEST_F(LinuxFSMount, RelativePathIsRefusedBeforeCreatingAnything)
{
    palisor::testing::runInPrivateMounts({}, [&] {
        // A relative path would be resolved from here, so a directory created by mistake would
        // show up as "data".
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);
        abu_test::CapturedLog log;
        EXPECT_EQ(reader.mount("data/mnt"), -1);
        EXPECT_TRUE(log.contains("path is not absolute path"));
        EXPECT_FALSE(exists("data"));
        EXPECT_FALSE(reader.isMounted());
    });
}

// Each case puts something different at base/link, and mount has to refuse to go through it to
// base/link/mnt.
TEST_F(LinuxFSMount, MountPointOthersCouldRedirectIsRefused)
{
    // prepare is a plain function pointer, so the lambdas cannot capture anything and get the
    // directory as an argument.
    struct Case {
        const char* name;
        void (*prepare)(const std::string& base);
    };
    const Case cases[] = {
        {"symlink", [](const std::string& base) { ASSERT_EQ(::symlink("/tmp", (base + "/link").c_str()), 0); }},
        {"foreign owner",
         [](const std::string& base) {
             ASSERT_EQ(::mkdir((base + "/link").c_str(), 0755), 0);
             ASSERT_EQ(::chown((base + "/link").c_str(), palisor::testing::kUnprivilegedId,
                               palisor::testing::kUnprivilegedId),
                       0);
         }},
        {"writable by others",
         [](const std::string& base) {
             ASSERT_EQ(::mkdir((base + "/link").c_str(), 0755), 0);
             // mkdir applies the umask: with 022, a mode of 0777 would become 0755 and the
             // directory would not be writable by others. chmod sets the bits regardless.
             ASSERT_EQ(::chmod((base + "/link").c_str(), 0777), 0);
         }},
        {"regular file", [](const std::string& base) { palisor::testing::writeFile(base + "/link", "x"); }},
    };
    palisor::testing::runInPrivateMounts({}, [&] {
        for (const Case& c : cases) {
            // A directory for each case, since all of them use the same name, link.
            const std::string base = dir / c.name;
            ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
            c.prepare(base);
            EXPECT_EQ(reader.mount(base + "/link/mnt"), -1) << c.name;
            EXPECT_FALSE(reader.isMounted()) << c.name;
            // The link case points to /tmp, so this is where the directory would appear if the
            // link were followed.
            EXPECT_FALSE(exists("/tmp/mnt")) << c.name;
        }
    });
}

// The readers mount a device that is not mounted at "/tmp" followed by its path: what another local user put at the
// first folder's name in /tmp is moved aside, untouched and never followed, and the device is mounted all the same.
TEST_F(LinuxFSMount, AMountPointNameAnotherUserTookInTmpIsMovedAside)
{
    struct Case {
        const char* name;
        void (*take)(const std::string& at);
    };
    const Case cases[] = {
        {"folder",
         [](const std::string& at) {
             ASSERT_EQ(::mkdir(at.c_str(), 0777), 0);
             palisor::testing::writeFile(at + "/theirs", "kept");
         }},
        {"link to a folder", [](const std::string& at) { ASSERT_EQ(::symlink("/tmp/target", at.c_str()), 0); }},
        {"file", [](const std::string& at) { palisor::testing::writeFile(at, "kept"); }},
        {"fifo", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
    };
    // The first folder of the mount point. For a device /dev/loop7 the next slash is found at
    // index 4, substr(0, 4) gives "/dev", and the name taken is /tmp/dev.
    const std::string taken = "/tmp" + loop->path().substr(0, loop->path().find('/', 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a /tmp of its own, because all of them create the same names there.
        palisor::testing::runInPrivateMounts({"/tmp"}, [&] {
            // Created under the other user id, so that the entries belong to that user; the owner
            // check further down depends on it.
            palisor::testing::runAsUnprivileged([&] {
                ASSERT_EQ(::mkdir("/tmp/target", 0777), 0);
                c.take(taken);
            });
            // Listed after the other user's entries are in place, so that the second listing shows
            // only what mount added.
            const std::vector<std::string> before = palisor::testing::namesIn("/tmp");
            const std::string target = "/tmp" + loop->path();
            ASSERT_EQ(reader.mount(target), 0);
            EXPECT_EQ(mountPathOf(loop->path()), target);
            struct stat st {};
            ASSERT_EQ(::lstat(taken.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0755u);
            EXPECT_TRUE(palisor::testing::namesIn("/tmp/target").empty()) << "the link was not followed";

            const std::vector<std::string> after = palisor::testing::namesIn("/tmp", before);
            ASSERT_EQ(after.size(), 1u) << "one name added, the folder made again in place of theirs";
            const std::string aside = "/tmp/" + after[0];
            // Searching backwards from position 0 can match only at the start, which makes this a
            // test for the prefix.
            EXPECT_EQ(aside.rfind(taken + ".taken-", 0), 0u) << aside;
            ASSERT_EQ(::lstat(aside.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, palisor::testing::kUnprivilegedId) << "theirs, untouched";
            // Only the folder and the file have contents to compare. Reading the fifo would block,
            // as nobody writes to it.
            if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
                EXPECT_EQ(palisor::testing::readFile(S_ISDIR(st.st_mode) ? aside + "/theirs" : aside), "kept");
            }
            EXPECT_EQ(reader.umount(), 0);
        });
    }
}

TEST_F(LinuxFSMount, BusyMountIsRetriedSixTimes)
{
    palisor::testing::runInPrivateMounts({}, [&] {
        // Records the pauses that umount asks for, which are compared further down.
        const abu_test::SleepRecorder recorded;
        const std::string target = dir / "busy";
        ASSERT_EQ(reader.mount(target), 0);
        // An open directory on the mount keeps it busy.
        const int busy = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(busy, 0);
        {
            abu_test::CapturedLog log;
            EXPECT_EQ(reader.umount(), -1);
            const std::string text = log.text();
            size_t failures = 0;
            // Only the first match has to mention the pause. Later ones are found by the shorter
            // text, so a failure logged without a pause is counted too.
            for (size_t at = text.find("Failed to umount " + target + ", sleep 300 ms"); at != std::string::npos;
                 at = text.find("Failed to umount " + target, at + 1)) {
                ++failures;
            }
            EXPECT_EQ(failures, 6u);
            EXPECT_TRUE(log.contains("Sleep 5 times, but still can't umount " + target));
        }
        // Six attempts have five pauses between them, 5 * 300 ms = 1500 ms in all.
        EXPECT_EQ(recorded.requested(), std::vector<int>(5, 300));
        ::close(busy);
        // A failed umount leaves the reader usable: once the directory is closed, the same object
        // can unmount.
        EXPECT_EQ(reader.umount(), 0);
        EXPECT_FALSE(reader.isMounted());
    });
}

} // namespace
