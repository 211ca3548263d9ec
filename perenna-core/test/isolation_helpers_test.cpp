#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "palisor/testing/command.h"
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
        palisor::testing::runCommand({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                      "--gtest_filter=PrivateMountsTest.DISABLED_MountsAfterAnEarlierFailure"});
    EXPECT_NE(run.out.find("an earlier failure"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("body ran on the machine's paths"), std::string::npos) << run.out;
}

} // namespace
