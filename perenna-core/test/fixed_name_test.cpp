#include "orvik/os/fixed_name.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "orvik/os/claim_directory.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/traced_name_calls.h"
#include "palisor/testing/unprivileged_loop.h"

namespace {

namespace os = orvik::os;

const std::string Name = "/tmp/fixed-name";

struct stat statusOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The entries in /tmp of user `uid` at Name or moved aside from it.
size_t entriesOf(uid_t uid)
{
    size_t count = 0;
    for (const std::string& name : palisor::testing::namesIn("/tmp")) {
        const std::string path = "/tmp/" + name;
        if ((path == Name || path.rfind(Name + ".taken-", 0) == 0) && statusOf(path).st_uid == uid) {
            ++count;
        }
    }
    return count;
}

// Another user makes a folder (or a link) at the name whenever it is free: every claim still ends with our folder
// there, and every one of theirs is kept, moved aside.
TEST(FixedNameTest, ANameTakenAgainAndAgainByAnotherUserIsClaimedAnyway)
{
    const struct {
        const char* name;
        std::function<bool()> take;
    } cases[] = {
        {"folders", [] { return ::mkdir(Name.c_str(), 0777) == 0; }},
        {"links", [] { return ::symlink("/etc", Name.c_str()) == 0; }},
    };
    constexpr int Claims = 50;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        palisor::testing::runInPrivateMounts({"/tmp"}, [&] {
            palisor::testing::UnprivilegedLoop loop(entry.take);
            for (int i = 0; i < Claims; ++i) {
                const auto claim = os::claimDirectory(Name, 0700, 0);
                ASSERT_TRUE(claim) << std::strerror(errno);
                const struct stat st = statusOf(Name);
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_EQ(st.st_uid, 0u);
                EXPECT_EQ(st.st_mode & 07777, 0700u);
                // Gone again: the name is free for them until the next claim.
                ASSERT_EQ(::rmdir(Name.c_str()), 0);
            }
            const uint64_t took = loop.stop();
            EXPECT_GE(took, 1u);
            EXPECT_EQ(entriesOf(palisor::testing::kUnprivilegedId), took) << "every one they made is still there";
        });
    }
}

// A safe folder stays as it is; a file of ours left over goes, anything else at the name is moved aside.
TEST(FixedNameTest, WhatHoldsTheNameIsKeptRemovedOrMovedAside)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        ASSERT_EQ(::mkdir(Name.c_str(), 0755), 0);
        palisor::testing::writeFile(Name + "/inside", "kept");
        const ino_t folder = statusOf(Name).st_ino;
        const auto kept = os::claimDirectory(Name, 0700, 0);
        ASSERT_TRUE(kept);
        EXPECT_FALSE(kept->placed);
        EXPECT_EQ(statusOf(Name).st_ino, folder);
        EXPECT_EQ(palisor::testing::readFile(Name + "/inside"), "kept");

        // Handed to another user on purpose: theirs counts as ours.
        ASSERT_EQ(::chown(Name.c_str(), palisor::testing::kUnprivilegedId, 0), 0);
        ASSERT_TRUE(os::claimDirectory(Name, 0700, palisor::testing::kUnprivilegedId));
        EXPECT_EQ(statusOf(Name).st_ino, folder);
        const auto taken = os::claimDirectory(Name, 0700, 0);
        ASSERT_TRUE(taken);
        EXPECT_TRUE(taken->placed);
        EXPECT_EQ(taken->displaced.st_ino, folder);
        EXPECT_EQ(taken->aside.rfind(Name + ".taken-", 0), 0u) << taken->aside;
        EXPECT_EQ(palisor::testing::readFile(taken->aside + "/inside"), "kept");
        ASSERT_EQ(::rmdir(Name.c_str()), 0);

        palisor::testing::writeFile(Name, "left over");
        const auto leftover = os::claimFile(Name, 0600);
        ASSERT_TRUE(leftover);
        EXPECT_TRUE(leftover->placed);
        EXPECT_TRUE(S_ISREG(leftover->displaced.st_mode));
        EXPECT_EQ(leftover->aside, "") << "removed";
        EXPECT_EQ(palisor::testing::readFile(Name), "");
        EXPECT_EQ(statusOf(Name).st_mode & 07777, 0600u);

        // A second name of the file could be anybody's: it is not ours to remove.
        ASSERT_EQ(::link(Name.c_str(), "/tmp/second-name"), 0);
        const auto linked = os::claimFile(Name, 0600);
        ASSERT_TRUE(linked);
        EXPECT_EQ(linked->aside.rfind(Name + ".taken-", 0), 0u) << linked->aside;
        EXPECT_EQ(entriesOf(0), 2u) << "the new file and the one moved aside";
    });
}

// A file system mounted at the name answers for its own root: another user's FUSE mount may show root's 0755 or 0700
// folder, as a tmpfs of root's does here. It is never kept, written into or moved, and the claim says a mount holds
// the name; a folder of the name's own file system is still kept.
TEST(FixedNameTest, AFileSystemMountedAtTheNameIsNeverKept)
{
    for (const char* mode : {"mode=0755", "mode=0700"}) {
        SCOPED_TRACE(mode);
        palisor::testing::runInPrivateMounts({"/tmp"}, [&] {
            ASSERT_EQ(::mkdir(Name.c_str(), 0755), 0);
            ASSERT_EQ(::mount("tmpfs", Name.c_str(), "tmpfs", 0, mode), 0) << std::strerror(errno);
            palisor::testing::writeFile(Name + "/theirs", "planted");
            // A clone of the tree below /tmp is attached again in the private one.
            const std::vector<std::string> names = palisor::testing::namesIn("/tmp");

            errno = 0;
            EXPECT_FALSE(os::claimDirectory(Name, 0700, 0));
            EXPECT_EQ(errno, EBUSY);
            try {
                os::claimDirectoryOrThrow(orvik::Path(Name), 0700, 0, "failed to create directory",
                                          [](const struct stat&) { return std::string("refused"); });
                ADD_FAILURE() << "the claim kept the mount";
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find("failed to create directory[" + Name +
                                                     "]: a file system is mounted there (another user's"),
                          std::string::npos)
                    << e.what();
            }
            EXPECT_EQ(palisor::testing::namesIn(Name), std::vector<std::string>{"theirs"});
            EXPECT_EQ(palisor::testing::readFile(Name + "/theirs"), "planted");
            EXPECT_EQ(palisor::testing::namesIn("/tmp"), names) << "nothing made or moved beside it";

            ASSERT_EQ(::umount(Name.c_str()), 0) << std::strerror(errno);
            const auto kept = os::claimDirectory(Name, 0700, 0);
            ASSERT_TRUE(kept) << std::strerror(errno);
            EXPECT_FALSE(kept->placed) << "the folder under the mount is root's own, on /tmp's file system";
        });
    }
}

// A good holder of ours turns up at the name once the claim has exchanged it for the fresh entry: the holder goes
// back and the fresh entry is removed, once. The moment its name is free another user may take it, and a second
// remove by root would take theirs.
TEST(FixedNameTest, AFreshEntryThatDidNotTakeTheNameIsRemovedOnce)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        palisor::testing::writeFile(Name, "ours");
        const ino_t holder = statusOf(Name).st_ino;
        // A clone of the tree below /tmp is attached again in the private one.
        std::vector<std::string> expectedNames = palisor::testing::namesIn("/tmp");
        std::vector<std::string> removed;
        std::vector<std::string> theirs;
        const int status = palisor::testing::traceNameCalls(
            [] {
                const auto makeFile = [](const std::string& fresh) {
                    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                    return fd >= 0 ? ::close(fd) : -1;
                };
                // Judged twice before the exchange, then a third time after it.
                int looks = 0;
                const auto rule = [&looks](const struct stat&) {
                    return ++looks < 3 ? os::Holder::MoveAside : os::Holder::Keep;
                };
                const auto claim = os::claimFixedName(Name, makeFile, rule);
                return claim && !claim->placed && looks == 3 ? 0 : 1;
            },
            [&](const palisor::testing::NameCall& call) {
                if (call.kind != palisor::testing::NameCall::Remove) {
                    return;
                }
                const std::string& path = call.path;
                removed.push_back(path);
                // Another user takes each name that is free by the time root removes it.
                if (::access(path.c_str(), F_OK) != 0) {
                    palisor::testing::runAsUnprivileged([&] { palisor::testing::writeFile(path, "theirs"); });
                    theirs.push_back(path);
                }
            });
        EXPECT_EQ(status, 0) << "the holder is kept and nothing placed";
        EXPECT_EQ(statusOf(Name).st_ino, holder);
        EXPECT_EQ(palisor::testing::readFile(Name), "ours");
        for (const std::string& path : theirs) {
            EXPECT_EQ(::access(path.c_str(), F_OK), 0) << path << " of another user was removed";
        }
        EXPECT_EQ(removed.size(), 1u) << "the fresh entry, once";
        for (const std::string& path : theirs) {
            expectedNames.push_back(std::filesystem::path(path).filename());
        }
        std::sort(expectedNames.begin(), expectedNames.end());
        EXPECT_EQ(palisor::testing::namesIn("/tmp"), expectedNames) << "the holder and theirs, nothing else";
    });
}

TEST(FixedNameTest, ConnectingNeverFollowsALink)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/tmp/listener.sock");
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        ASSERT_EQ(::symlink("/tmp/listener.sock", Name.c_str()), 0);
        palisor::testing::writeFile("/tmp/plain", "");
        const struct {
            const char* path;
            int error;
        } cases[] = {
            {"/tmp/listener.sock", 0},
            {Name.c_str(), ELOOP},
            {"/tmp/plain", ECONNREFUSED},
            {"/tmp/missing", ENOENT},
        };
        for (const auto& entry : cases) {
            SCOPED_TRACE(entry.path);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int result = os::connectNoFollow(fd, entry.path);
            EXPECT_EQ(result, entry.error == 0 ? 0 : -1);
            if (entry.error != 0) {
                EXPECT_EQ(errno, entry.error);
            }
            ::close(fd);
        }
        ::close(listener);
    });
}

} // namespace
