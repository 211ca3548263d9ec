#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "palisor/testing/command.h"
#include "palisor/testing/disk_host.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/fake_snapshot_driver.h"
#include "palisor/testing/forked_child.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"

namespace {

using palisor::testing::runInForkedChild;

void nothing() {}

TEST(ForkedChildTest, ChildResultsBecomeTheCallersResults)
{
    EXPECT_NONFATAL_FAILURE(runInForkedChild(nothing, [] { ADD_FAILURE() << "marker of a child failure"; }),
                            "marker of a child failure");
    EXPECT_FATAL_FAILURE(runInForkedChild(nothing, [] { FAIL() << "marker of a fatal child failure"; }),
                         "marker of a fatal child failure");
    EXPECT_NONFATAL_FAILURE(runInForkedChild(nothing, [] { throw std::runtime_error("boom from the child"); }),
                            "uncaught exception in the test child: boom from the child");
    EXPECT_NONFATAL_FAILURE(
        runInForkedChild(nothing, [] { std::thread([] { ADD_FAILURE() << "marker from a child thread"; }).join(); }),
        "marker from a child thread");
    EXPECT_NONFATAL_FAILURE(runInForkedChild(nothing, [] { std::abort(); }), "killed by signal 6");
    EXPECT_NONFATAL_FAILURE(runInForkedChild(nothing, [] { ::_exit(7); }), "exited with status 7");
}

TEST(ForkedChildTest, FailedPreparationKeepsTheBodyFromRunning)
{
    EXPECT_NONFATAL_FAILURE(
        runInForkedChild([] { ADD_FAILURE() << "setup broke"; }, [] { ADD_FAILURE() << "body ran"; }), "setup broke");
}

TEST(ForkedChildTest, PassingChildLeavesTheTestGreen)
{
    runInForkedChild(nothing, [] { EXPECT_EQ(1 + 1, 2); });
}

TEST(PrivateMountsTest, WritesStayInsideTheChildsNamespace)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    palisor::testing::runInPrivateMounts({"/pv", "/tmp"}, [] {
        struct stat st {};
        ASSERT_EQ(::stat("/tmp", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 01777u) << "the tmpfs keeps the mode of the directory it covers";
        std::ofstream("/pv/marker_of_private_mounts_test") << "x";
        EXPECT_EQ(::access("/pv/marker_of_private_mounts_test", F_OK), 0);
    });
    EXPECT_NE(::access("/pv/marker_of_private_mounts_test", F_OK), 0);
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool onTmpfs(const std::string& path)
{
    struct statfs fs {};
    return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// Missing mount points below "/", below a system directory and below a directory of the test: none is left on the
// machine, and the entries beside them stay the machine's own.
TEST(PrivateMountsTest, MissingMountPointsAreMadeInsideTheNamespaceOnly)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    const std::string name = "palisor-mount-point-check-" + std::to_string(::getpid());
    palisor::testing::TempDir dir;
    std::ofstream(dir / "beside") << "machine";
    const std::vector<std::string> paths = {"/" + name + "/a", "/opt/" + name + "/b/c", dir / "sub/d"};
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    palisor::testing::runInPrivateMounts(paths, [&] {
        for (const std::string& path : paths) {
            EXPECT_TRUE(onTmpfs(path)) << path;
        }
        EXPECT_TRUE(exists("/usr/bin/env"));
        EXPECT_TRUE(exists(self)) << self;
        std::ifstream beside(dir / "beside");
        std::string content;
        beside >> content;
        EXPECT_EQ(content, "machine");
        std::ofstream(dir / "beside") << "changed";
    });
    for (const std::string& made : {"/" + name, "/opt/" + name, dir / "sub"}) {
        EXPECT_FALSE(exists(made)) << made;
    }
    std::ifstream beside(dir / "beside");
    std::string content;
    beside >> content;
    EXPECT_EQ(content, "changed") << "the entries of a covered directory are the machine's";
}

TEST(UnprivilegedTest, BodyRunsAsNobodyAndMeetsPermissionChecks)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    palisor::testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string secret = dir / "secret";
    std::ofstream(secret) << "x";
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);

    palisor::testing::runAsUnprivileged([&secret] {
        EXPECT_EQ(::geteuid(), palisor::testing::kUnprivilegedId);
        EXPECT_EQ(::getegid(), palisor::testing::kUnprivilegedId);
        EXPECT_EQ(::open(secret.c_str(), O_RDONLY), -1);
        EXPECT_EQ(errno, EACCES);
    });
}

// Run by the test below in a process of its own: a test that has already failed still gets its private mounts.
TEST(PrivateMountsTest, DISABLED_MountsAfterAnEarlierFailure)
{
    ADD_FAILURE() << "an earlier failure";
    palisor::testing::runInPrivateMounts({"/pv"}, [] {
        if (!onTmpfs("/pv")) {
            ADD_FAILURE() << "body ran on the machine's paths";
        }
    });
}

TEST(PrivateMountsTest, AnEarlierFailureKeepsTheMountsPrivate)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    const palisor::testing::CommandOutput run =
        palisor::testing::runOwnTestsAlone("PrivateMountsTest.DISABLED_MountsAfterAnEarlierFailure");
    EXPECT_NE(run.out.find("an earlier failure"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("body ran on the machine's paths"), std::string::npos) << run.out;
}

// The loop device over `image`, as /sys names it ("loop3"); empty when none is attached.
std::string loopDeviceOver(const std::string& image)
{
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block")) {
        std::ifstream backing(entry.path() / "loop" / "backing_file");
        std::string file;
        if (std::getline(backing, file) && file == image) {
            return entry.path().filename();
        }
    }
    return {};
}

std::string readLine(int fd)
{
    std::string line;
    char byte = 0;
    while (::read(fd, &byte, 1) == 1 && byte != '\n') {
        line += byte;
    }
    return line;
}

void writeLine(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// True once every process holding the pipe's other end has ended.
bool nobodyHolds(int readEnd)
{
    pollfd entry{readEnd, POLLIN, 0};
    char byte = 0;
    return ::poll(&entry, 1, 0) == 1 && ::read(readEnd, &byte, 1) == 0;
}

// A test program ended from outside, by a signal no clean-up code sees, leaves nothing its presented host started:
// neither a daemon (double-forked into a session of its own, as the service is) nor the host's loop device, nor the
// loop device of a live snapshot that the fake snapshot driver took in the host, as a snapshot tool does.
TEST(DiskHostTest, WhatThePresentedHostStartedEndsWithTheTestProgram)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(::strsignal(signal));
        const palisor::testing::TempDir images;
        // Each process of the test program holds `held`; `lifeline` is only this process's, so that whatever a
        // failing run leaves behind ends with this test.
        int held[2];
        int lifeline[2];
        int report[2];
        ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(lifeline, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const pid_t program = ::fork();
        if (program == 0) {
            ::close(held[0]);
            ::close(lifeline[1]);
            ::close(report[0]);
            palisor::testing::DiskHost disk(images.path());
            disk.addDisk("sda", 8 * 1024 * 1024);
            writeLine(report[1], disk.imageOf("sda"));
            const std::string driverDirectory = images / "driver";
            palisor::testing::FakeSnapshotDriver driver(driverDirectory);
            driver.set("mode", "live");
            disk.run([&] {
                if (::fork() == 0) {
                    ::setsid();
                    if (::fork() == 0) {
                        readLine(lifeline[0]);
                    }
                    ::_exit(0);
                }
                ::wait(nullptr);
                void* plugin = ::dlopen(driver.libraryPath().c_str(), RTLD_NOW);
                ASSERT_NE(plugin, nullptr) << ::dlerror();
                const auto startSnapshot =
                    reinterpret_cast<int (*)(const std::string&, std::string&)>(::dlsym(plugin, "startSnapshot"));
                std::string id;
                ASSERT_EQ(startSnapshot("/dev/sda", id), 0);
                writeLine(report[1], driverDirectory + "/images/" + id + ".img");
                readLine(lifeline[0]);
            });
            ::_exit(0);
        }
        ::close(held[1]);
        ::close(lifeline[0]);
        ::close(report[1]);
        // The disk's image, then the snapshot's.
        const std::vector<std::string> attached = {readLine(report[0]), readLine(report[0])};
        std::vector<std::string> loops;
        for (const std::string& image : attached) {
            loops.push_back(loopDeviceOver(image));
            EXPECT_FALSE(loops.back().empty()) << image;
        }

        ASSERT_EQ(::kill(program, signal), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(program, &status, 0), program);
        EXPECT_TRUE(palisor::testing::eventually([&] { return nobodyHolds(held[0]); }))
            << "a process of the test program outlived it";
        for (size_t i = 0; i < attached.size(); ++i) {
            EXPECT_TRUE(palisor::testing::eventually([&] { return loopDeviceOver(attached[i]).empty(); }))
                << "/dev/" << loops[i] << " is still attached to " << attached[i];
        }

        ::close(lifeline[1]);
        for (size_t i = 0; i < attached.size(); ++i) {
            if (!loops[i].empty() && !loopDeviceOver(attached[i]).empty()) {
                const int fd = ::open(("/dev/" + loops[i]).c_str(), O_RDONLY | O_CLOEXEC);
                ::ioctl(fd, LOOP_CLR_FD, 0);
                ::close(fd);
            }
        }
        ::close(held[0]);
        ::close(report[0]);
    }
}

} // namespace
