// The /tmp that a test program run as root has of its own: what its tests make or mount there stays out of the
// machine's /tmp, the programs it starts share it, and a clone below /tmp stays where it was.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "palisor/testing/command.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/forked_child.h"
#include "palisor/testing/private_tmp.h"
#include "palisor/testing/temp_dir.h"

namespace {

using palisor::testing::readFile;
using palisor::testing::writeFile;

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool sameFile(const std::string& one, const std::string& other)
{
    struct stat a {};
    struct stat b {};
    return ::stat(one.c_str(), &a) == 0 && ::stat(other.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

ino_t mountNamespace()
{
    struct stat st {};
    EXPECT_EQ(::stat("/proc/self/ns/mnt", &st), 0);
    return st.st_ino;
}

// The process that started this program (ctest, a shell) sees the machine's mounts.
std::string startersView(const std::string& path)
{
    return "/proc/" + std::to_string(::getppid()) + path;
}

TEST(PrivateTmpTest, WhatATestMakesOrMountsInTmpStaysOutOfTheMachines)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    EXPECT_FALSE(sameFile("/proc/self/ns/mnt", startersView("/ns/mnt"))) << "no mount namespace of its own";
    const char* folder = std::getenv(palisor::testing::kPrivateTmpVariable);
    ASSERT_NE(folder, nullptr);
    EXPECT_TRUE(sameFile("/tmp", folder));

    struct stat tmp {};
    ASSERT_EQ(::stat("/tmp", &tmp), 0);
    EXPECT_EQ(tmp.st_uid, 0u);
    EXPECT_EQ(tmp.st_mode & 07777, 01777u);

    const palisor::testing::TempDir dir;
    // A folder made in it is of /tmp's own file system and no mount, as the product's fixed folders must be.
    struct statx made {};
    ASSERT_EQ(::statx(AT_FDCWD, dir.path().c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &made), 0);
    EXPECT_EQ(made.stx_attributes & STATX_ATTR_MOUNT_ROOT, 0u);
    EXPECT_EQ(::makedev(made.stx_dev_major, made.stx_dev_minor), tmp.st_dev);
    EXPECT_FALSE(exists(startersView("/root" + dir.path())));

    ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "mode=0700"), 0) << std::strerror(errno);
    const std::string startersMounts = readFile(startersView("/mountinfo"));
    EXPECT_EQ(::umount2(dir.path().c_str(), 0), 0);
    ASSERT_FALSE(startersMounts.empty());
    EXPECT_EQ(startersMounts.find(" " + dir.path() + " "), std::string::npos) << "the mount reached the machine";
}

std::string markName(pid_t testProgram)
{
    return "/tmp/palisor-private-tmp-mark-of-" + std::to_string(testProgram);
}

// Run by the test below as a program of its own, started by the test program.
TEST(PrivateTmpTest, DISABLED_LeavesAMarkInTmp)
{
    writeFile(markName(::getppid()), "mark");
}

TEST(PrivateTmpTest, ATestProgramThatATestStartsSharesIt)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    const palisor::testing::CommandOutput run =
        palisor::testing::runOwnTestsAlone("PrivateTmpTest.DISABLED_LeavesAMarkInTmp");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(readFile(markName(::getpid())), "mark");
    std::remove(markName(::getpid()).c_str());
}

TEST(PrivateTmpTest, ACloneBelowTmpStaysReachableAndOnlyTheFolderGoesAtTheEnd)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    // A clone below /tmp with its build folder inside, where the folders of private /tmps are made.
    const palisor::testing::TempDir above;
    ASSERT_EQ(::chmod(above.path().c_str(), 0751), 0);
    const std::string clone = above / "clone";
    std::filesystem::create_directories(clone + "/build");
    writeFile(clone + "/README", "source");
    writeFile(clone + "/build/program", "built");
    const std::string parent = clone + "/build/test-tmp";

    palisor::testing::runInForkedChild(
        [] {},
        [&] {
            {
                const palisor::testing::PrivateTmp tmp(parent, {clone, clone + "/build"});
                EXPECT_EQ(palisor::testing::namesIn("/tmp"),
                          std::vector<std::string>{std::filesystem::path(above.path()).filename()});
                EXPECT_EQ(palisor::testing::namesIn(above.path()), std::vector<std::string>{"clone"});
                struct stat st {};
                ASSERT_EQ(::stat(above.path().c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0751u) << "the folders on the way are made as they were";
                EXPECT_EQ(readFile(clone + "/README"), "source");
                EXPECT_EQ(readFile(clone + "/build/program"), "built");
                writeFile("/tmp/made-inside", "inside");
                EXPECT_EQ(readFile(tmp.folder() + "/made-inside"), "inside");
            }
            EXPECT_EQ(palisor::testing::namesIn(parent), std::vector<std::string>{});
            EXPECT_EQ(readFile(clone + "/README"), "source") << "the clone is not removed with the folder";
            EXPECT_EQ(readFile(clone + "/build/program"), "built");
        });
}

void dropCapSysAdmin()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
}

void dropToNobody()
{
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setgid(65534), 0);
    ASSERT_EQ(::setuid(65534), 0);
}

// A second thread of the process while alive.
class SecondThread {
public:
    SecondThread() : _thread([done = _release.get_future()] { done.wait(); }) {}
    ~SecondThread()
    {
        _release.set_value();
        _thread.join();
    }
    SecondThread(const SecondThread&) = delete;
    SecondThread& operator=(const SecondThread&) = delete;

private:
    std::promise<void> _release;
    std::thread _thread;
};

// Where a program gets no private /tmp, its tests run as before in the namespace they were started in; a program
// that runs threads already is refused, as a new namespace would hold its main thread alone.
TEST(PrivateTmpTest, NoneWhereItCannotOrNeedNotBeMade)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    struct Case {
        const char* name;
        bool startedByATestProgram;
        std::function<void()> prepare;
        bool secondThread;
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {"started by a test program with one", true, [] {}, false, nullptr},
        {"not root", false, dropToNobody, false, nullptr},
        {"without CAP_SYS_ADMIN", false, dropCapSysAdmin, false, nullptr},
        {"a thread runs", false, [] {}, true, "threads run before the private /tmp is made"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        palisor::testing::runInForkedChild(
            [&c] {
                if (!c.startedByATestProgram) {
                    ASSERT_EQ(::unsetenv(palisor::testing::kPrivateTmpVariable), 0);
                }
                c.prepare();
            },
            [&c] {
                std::optional<SecondThread> thread;
                if (c.secondThread) {
                    thread.emplace();
                }
                const ino_t before = mountNamespace();
                try {
                    EXPECT_EQ(palisor::testing::privateTmpForTests(), nullptr);
                    EXPECT_EQ(c.refusal, nullptr) << "not refused";
                } catch (const std::exception& error) {
                    ASSERT_NE(c.refusal, nullptr) << error.what();
                    EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
                }
                EXPECT_EQ(mountNamespace(), before);
            });
    }
}

} // namespace
