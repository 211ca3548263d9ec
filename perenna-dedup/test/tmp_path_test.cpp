/*
 * Checks the functions that compute paths below /tmp/perennial and those that also create the
 * directories and lock files there. Tests that create something run their body through
 * inPrivateTmp, so fixed absolute paths can be asserted and each body starts with an empty /tmp.
 * Results of the get functions are compared as strings, while those of the prepare functions are
 * also inspected on disk for type, mode and owner. One table of lock preparations serves both the
 * test where they succeed and the test where they all fail.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "orvik/logger.h"
#include "orvik/resource_context/dedup_resource_context.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "path_expand/tmp.h"

using palisor::testing::expectError;

namespace Tmp = DedupEngine::PathExpand::Tmp;
using orvik::DedupResourceContext;

namespace {

// Without a repository id the resource path ends at the account, /tmp/perennial/acct; with id 7 it
// gains one more level, /tmp/perennial/acct/7.
const DedupResourceContext accountOnly("acct", std::nullopt);
const DedupResourceContext withRepository("acct", 7);

// The real /tmp of this test is a private, empty tmpfs.
void inPrivateTmp(const std::function<void()>& body)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, body);
}

struct stat statOf(const std::string& path)
{
    // lstat describes the entry itself, so a symbolic link where a directory or file belongs fails
    // the type checks of the callers. The struct starts zeroed because a failed lstat is recorded
    // without stopping, and the callers still read the fields.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

void expectTreeDir(const std::string& path)
{
    const struct stat st = statOf(path);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    // The mask 07777 also covers setuid, setgid and sticky, so a directory with mode 01755 would
    // fail as well as one with missing or extra permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << path;
    EXPECT_EQ(st.st_uid, ::geteuid()) << path;
}

void expectLockFile(const std::string& path)
{
    const struct stat st = statOf(path);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
}

// A preparation stored for later: building the table creates nothing, and the caller decides
// inside which /tmp it runs.
struct PrepareCase {
    std::string name;
    std::function<orvik::Path()> prepare;
    std::string path;
};

// Every lock preparation of one resource, with the file it must give.
std::vector<PrepareCase> resourceLockCases(const DedupResourceContext& ctx, const std::string& lockBase)
{
    // The lambdas hold ctx by reference, so the context must outlive the returned vector; the
    // callers pass a constant of this namespace. lockBase is used up while the strings are built
    // and may be a temporary.
    return {
        {"connect", [&ctx] { return Tmp::prepareConnectLockPath(ctx); }, lockBase + "/connect.lock"},
        {"copy", [&ctx] { return Tmp::prepareCopyLockPath(ctx); }, lockBase + "/copy.lock"},
        {"dump queue", [&ctx] { return Tmp::prepareDumpQueueLockPath(ctx); }, lockBase + "/jobqueue_dump.lock"},
        {"job queue", [&ctx] { return Tmp::prepareJobqueueLockPath(ctx); }, lockBase + "/jobqueue.lock"},
        {"job controller", [&ctx] { return Tmp::prepareJobControllerLockPath(ctx); },
         lockBase + "/job_controller.lock"},
        {"vault link key", [&ctx] { return Tmp::prepareVaultLinkKeyLockPath(ctx, "c0ffee"); },
         lockBase + "/c0ffee_link_key.lock"},
        {"immutable db", [&ctx] { return Tmp::prepareImmutableDbLockPath(ctx); }, lockBase + "/immutable_db.lock"},
    };
}

} // namespace

TEST(TmpPathTest, GetFunctionsOnlyComputePaths)
{
    struct Case {
        std::string name;
        orvik::Path path;
        std::string expected;
    };
    // These paths are computed while the table is built, outside a private /tmp. The repository
    // id, if there is one, comes right after the account, whereas the global lock base and the
    // trash bin take no context at all.
    const std::vector<Case> cases = {
        {"resource", Tmp::getDedupResourceTmpPath(accountOnly), "/tmp/perennial/acct"},
        {"resource of a repository", Tmp::getDedupResourceTmpPath(withRepository), "/tmp/perennial/acct/7"},
        {"socket base", Tmp::getSocketBase(withRepository), "/tmp/perennial/acct/7/socket"},
        {"job queue socket", Tmp::getJobqueueSocketPath(accountOnly), "/tmp/perennial/acct/socket/job-queue.sock"},
        {"lock base", Tmp::getLockBase(accountOnly), "/tmp/perennial/acct/lock"},
        {"connect lock", Tmp::getConnectLockPath(withRepository), "/tmp/perennial/acct/7/lock/connect.lock"},
        {"global lock base", Tmp::getGlobalLockBase(), "/tmp/perennial/lock"},
        {"trash bin", Tmp::getTrashBinForTmpPath(), "/tmp/trashbin"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.path.str(), c.expected) << c.name;
    }
}

TEST(TmpPathTest, UnsafeNamesNeverBecomePathComponents)
{
    // As one component of a joined path the empty name and "." add no level, ".." climbs one, and
    // the last two bring separators of their own. The brackets in the trace keep the empty name
    // visible.
    for (const std::string name : {"", ".", "..", "a/b", "../x"}) {
        SCOPED_TRACE("[" + name + "]");
        const DedupResourceContext ctx(name, 3);
        EXPECT_THROW(Tmp::getLockBase(ctx), orvik::exception::InvalidArgument);
        EXPECT_THROW(Tmp::prepareConnectLockPath(ctx), orvik::exception::InvalidArgument);
        // The context is valid here, so the exception has to come from the key name, which becomes
        // part of the lock's file name.
        EXPECT_THROW(Tmp::prepareVaultLinkKeyLockPath(accountOnly, name), orvik::exception::InvalidArgument);
    }
}

TEST(TmpPathTest, PrepareCreatesTheTreeAndEachLockFile)
{
    inPrivateTmp([] {
        // The first case has to build all the missing levels from /tmp/perennial down; the other
        // six find the tree in place.
        for (const PrepareCase& c : resourceLockCases(withRepository, "/tmp/perennial/acct/7/lock")) {
            EXPECT_EQ(c.prepare().str(), c.path) << c.name;
            expectLockFile(c.path);
        }
        for (const std::string dir :
             {"/tmp/perennial", "/tmp/perennial/acct", "/tmp/perennial/acct/7", "/tmp/perennial/acct/7/lock"}) {
            expectTreeDir(dir);
        }
        EXPECT_EQ(Tmp::prepareSocketBase(accountOnly).str(), "/tmp/perennial/acct/socket");
        expectTreeDir("/tmp/perennial/acct/socket");
        // Preparing the socket base stops at the directory. The socket file must stay absent,
        // since binding to a name that exists fails with EADDRINUSE.
        EXPECT_FALSE(std::filesystem::exists("/tmp/perennial/acct/socket/job-queue.sock"));
        EXPECT_EQ(Tmp::prepareLosetupLockPath().str(), "/tmp/perennial/lock/losetup.lock");
        expectLockFile("/tmp/perennial/lock/losetup.lock");
    });
}

TEST(TmpPathTest, ModesDoNotDependOnTheUmask)
{
    inPrivateTmp([] {
        ::umask(077);
        // With umask 077 a plain mkdir asking for 0755 yields 0700, so the mode expected below is
        // reached only if it is set independently of the mask.
        Tmp::prepareConnectLockPath(accountOnly);
        expectTreeDir("/tmp/perennial/acct/lock");
        ::umask(022);
        // A different lock is used so that the file is created under the new mask. With 022 an
        // open asking for 0666 would give 0644 and not the required 0600.
        Tmp::prepareCopyLockPath(accountOnly);
        expectLockFile("/tmp/perennial/acct/lock/copy.lock");
    });
}

TEST(TmpPathTest, PreparingAgainKeepsWhatExists)
{
    inPrivateTmp([] {
        const orvik::Path lockBase = Tmp::prepareLockBase(accountOnly);
        const orvik::Path lock = Tmp::prepareJobqueueLockPath(accountOnly);
        // Content and inode catch different mistakes: truncating the file keeps the inode but
        // loses the text, and replacing it changes the inode. A lock held on a replaced file would
        // no longer exclude a process that opens the new one.
        std::ofstream(lock.str()) << "holder 42";
        const ino_t inode = statOf(lock.str()).st_ino;
        EXPECT_EQ(Tmp::prepareLockBase(accountOnly), lockBase);
        EXPECT_EQ(Tmp::prepareJobqueueLockPath(accountOnly), lock);
        EXPECT_EQ(statOf(lock.str()).st_ino, inode);
        std::string content;
        std::getline(std::ifstream(lock.str()), content);
        EXPECT_EQ(content, "holder 42");
    });
}

TEST(TmpPathTest, PlainFileInPlaceOfTheLockBaseFailsEveryLock)
{
    inPrivateTmp([] {
        // This creates /tmp/perennial/acct/7 without its lock directory, so the name is still free
        // for the plain file written next.
        Tmp::prepareSocketBase(withRepository);
        std::ofstream("/tmp/perennial/acct/7/lock") << "not a directory";
        for (const PrepareCase& c : resourceLockCases(withRepository, "/tmp/perennial/acct/7/lock")) {
            SCOPED_TRACE(c.name);
            // All seven locks share this lock base, so each one fails on the same component and
            // with the same message, whatever its own file name is.
            expectError<orvik::exception::Exception>(c.prepare,
                                                     "path[/tmp/perennial/acct/7/lock] exists but not directory");
        }
    });
}

// Any local user may take the tree's name in /tmp before the engine makes it: what they put there is moved aside
// whole, never followed, written into or removed, and the tree made again. Below it only root can write, so a
// directory there that others may write or that is a link is refused.
TEST(TmpPathTest, WhatHoldsTheTreesNameIsMovedAsideAndUntrustedDirectoriesBelowItAreRefused)
{
    struct Case {
        std::string name;
        std::function<void()> plant;
        // Logged with where it went for what held /tmp/perennial; else the refusal.
        std::string refusal;
        // True where the planted entry lies below /tmp/perennial and the call must throw; false
        // where /tmp/perennial itself is taken and the call must still succeed.
        bool refused;
    };
    const std::vector<Case> cases = {
        {"another user's symbolic link to their directory",
         [] {
             // Planting under another user id gives the entry a foreign owner, which the moved
             // entry must still have afterwards.
             palisor::testing::runAsUnprivileged([] {
                 ASSERT_EQ(::mkdir("/tmp/elsewhere", 0777), 0);
                 ASSERT_EQ(::symlink("/tmp/elsewhere", "/tmp/perennial"), 0);
             });
         },
         "refuse symbolic link[/tmp/perennial]", false},
        {"another user's directory",
         [] {
             palisor::testing::runAsUnprivileged([] {
                 ASSERT_EQ(::mkdir("/tmp/perennial", 0777), 0);
                 // mkdir lets the umask reduce its mode, for example 0777 to 0755 under 022. The
                 // chmod brings back the full mode that the message quotes as 777.
                 ASSERT_EQ(::chmod("/tmp/perennial", 0777), 0);
                 palisor::testing::writeFile("/tmp/perennial/theirs", "theirs");
             });
         },
         "refuse unsafe directory[/tmp/perennial], owner[65534], mode[777]", false},
        {"another user's file",
         [] { palisor::testing::runAsUnprivileged([] { palisor::testing::writeFile("/tmp/perennial", "theirs"); }); },
         "path[/tmp/perennial] exists but not directory", false},
        {"group-writable directory below it",
         [] {
             // The owner is the expected one here, so the group's write permission alone causes
             // the refusal.
             std::filesystem::create_directories("/tmp/perennial/acct");
             ::chmod("/tmp/perennial/acct", 0775);
         },
         "refuse unsafe directory[/tmp/perennial/acct], owner[0], mode[775]", true},
        {"symbolic link below it",
         [] {
             std::filesystem::create_directories("/tmp/perennial");
             std::filesystem::create_directory("/tmp/elsewhere");
             std::filesystem::create_directory_symlink("/tmp/elsewhere", "/tmp/perennial/acct");
         },
         "refuse symbolic link[/tmp/perennial/acct]", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own /tmp, because the cases plant different kinds of entry under the
        // same names.
        inPrivateTmp([&] {
            c.plant();
            // Recorded before the call; for a link this is the inode of the link and not of its
            // target.
            const struct stat planted = statOf("/tmp/perennial");
            if (c.refused) {
                expectError<orvik::exception::NoPerm>([] { Tmp::prepareConnectLockPath(accountOnly); }, c.refusal);
                // In the link case a lock directory in /tmp/elsewhere would show that the link was
                // followed before the refusal.
                EXPECT_FALSE(std::filesystem::exists("/tmp/elsewhere/lock"));
                return;
            }
            // The capture must be in place before the preparation, because the line checked at the
            // end is logged during it.
            const palisor::testing::CapturedLog<Logger> log(Logger::DEFAULT_FLAG);
            ASSERT_TRUE(log.ready());
            // /tmp/perennial is already in this list, so the tree made again under that name does
            // not count as added and the moved entry is the one new name.
            const std::vector<std::string> before = palisor::testing::namesIn("/tmp");
            EXPECT_EQ(Tmp::prepareConnectLockPath(accountOnly).str(), "/tmp/perennial/acct/lock/connect.lock");
            for (const std::string dir : {"/tmp/perennial", "/tmp/perennial/acct", "/tmp/perennial/acct/lock"}) {
                expectTreeDir(dir);
            }
            expectLockFile("/tmp/perennial/acct/lock/connect.lock");

            const std::vector<std::string> added = palisor::testing::namesIn("/tmp", before);
            ASSERT_EQ(added.size(), 1u) << "what they put there, moved aside";
            const std::string aside = "/tmp/" + added[0];
            // rfind starting at 0 can match only at the beginning, so the result is 0 when the
            // name has this prefix and npos otherwise.
            EXPECT_EQ(aside.rfind("/tmp/perennial.taken-", 0), 0u) << aside;
            const struct stat moved = statOf(aside);
            // A rename keeps the inode number, whereas a copy made beside the original would get
            // another one.
            EXPECT_EQ(moved.st_ino, planted.st_ino) << "the very entry they made";
            EXPECT_EQ(moved.st_uid, palisor::testing::kUnprivilegedId);
            // st_mode holds the file type as well as the permissions, so this also shows that a
            // link stayed a link and that 0777 was not tightened.
            EXPECT_EQ(moved.st_mode, planted.st_mode);
            if (S_ISLNK(moved.st_mode)) {
                EXPECT_EQ(std::filesystem::read_symlink(aside), "/tmp/elsewhere");
            } else if (S_ISDIR(moved.st_mode)) {
                EXPECT_EQ(palisor::testing::namesIn(aside), std::vector<std::string>{"theirs"});
                EXPECT_EQ(palisor::testing::readFile(aside + "/theirs"), "theirs");
            } else {
                EXPECT_EQ(palisor::testing::readFile(aside), "theirs");
            }
            if (std::filesystem::exists("/tmp/elsewhere")) {
                EXPECT_TRUE(std::filesystem::is_empty("/tmp/elsewhere")) << "their link was not followed";
            }
            // The destination is not known in advance, so it is taken from the directory listing
            // and joined to the reason given in the table.
            EXPECT_TRUE(log.contains(c.refusal + ": moved aside to [" + aside + "]")) << log.text();
        });
    }
}

TEST(TmpPathTest, LockFileIsNeverReachedThroughALink)
{
    inPrivateTmp([] {
        const orvik::Path lockBase = Tmp::prepareLockBase(accountOnly);
        // The link dangles on purpose: an open with O_CREAT that follows it would create
        // /tmp/victim, which the last check would then find.
        std::filesystem::create_symlink("/tmp/victim", lockBase.str() + "/connect.lock");
        EXPECT_THROW(Tmp::prepareConnectLockPath(accountOnly), orvik::exception::Exception);
        EXPECT_FALSE(std::filesystem::exists("/tmp/victim"));
    });
}

TEST(TmpPathTest, SpellingsOfOneRepositoryRootShareOneLock)
{
    inPrivateTmp([] {
        // Hashing the root turns a path with slashes and of any length into a single file name
        // component of fixed length.
        const std::string expected = "/tmp/perennial/repo_lock/" + orvik::getMD5Hex("/data/repo") + "_create_repo.lock";
        // Trailing slashes, doubled slashes and a "." component must be reduced before hashing.
        // Otherwise two processes naming the same directory differently would take different locks
        // and not exclude each other.
        for (const std::string root : {"/data/repo", "/data/repo/", "/data//repo//", "/data/./repo"}) {
            EXPECT_EQ(Tmp::prepareRepoLockPath(root).str(), expected) << root;
        }
        expectTreeDir("/tmp/perennial/repo_lock");
        expectLockFile(expected);
        EXPECT_NE(Tmp::prepareRepoLockPath("/data/other").str(), expected);
    });
}

TEST(TmpPathTest, EmptyRepositoryRootCreatesNothing)
{
    inPrivateTmp([] {
        // The input is rejected before any directory is made, which is why even the top of the
        // tree is absent afterwards.
        expectError<orvik::exception::InvalidArgument>([] { Tmp::prepareRepoLockPath(""); }, "empty input []");
        EXPECT_FALSE(std::filesystem::exists("/tmp/perennial"));
    });
}
