// File operations run by root in directories another local user can write (1777, as /tmp is): what that user
// plants there never redirects a creation or a copy, and copies keep the source's mode and owner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/file-op.h"

namespace fs = std::filesystem;
using palisor::testing::kUnprivilegedId;
using palisor::testing::readFile;
using palisor::testing::TempDir;
using palisor::testing::writeFile;

namespace {

// Uses `lstat`, so a link planted at the path is reported as a link and not as the file it points
// to. On failure the expectation is recorded and a zeroed structure comes back.
struct stat statOf(const std::string& path)
{
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// `shared` is a tmpfs of mode 1777 and `volume` a second file system, both private to the test.
void inSharedDirectories(const TempDir& dir, const std::function<void(const std::string&, const std::string&)>& body)
{
    const std::string shared = dir / "shared";
    const std::string volume = dir / "volume";
    // The unprivileged user has to pass through this directory to reach `shared`.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    palisor::testing::runInPrivateMounts({shared, volume}, [&] {
        // Has to follow the mount, which hides the directory beneath it together with its mode.
        // The sticky bit keeps users from removing or renaming each other's entries, as in /tmp. A
        // failed assertion returns from this lambda only, so `body` is then skipped.
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        body(shared, volume);
    });
}

TEST(FileOpHostile, MakeBelowARootRefusesComponentsThatLeaveIt)
{
    const TempDir dir;
    const std::string root = dir / "root";
    fs::create_directory(root);
    // Each path begins with the text of the root, so a comparison of prefixes alone would let it
    // through. Dot, dot-dot and empty components are all refused, even where, as in /./a, the
    // result would stay below the root.
    for (const std::string& rest : {"/../outside/x", "/a/../../outside", "/./a", "/a//b", "/a/.", "/.."}) {
        SCOPED_TRACE(rest);
        EXPECT_EQ(FSMKDirFromRoot(root + rest, root), -1);
    }
    EXPECT_FALSE(fs::exists(dir / "outside"));
    // The whole path is checked before the first directory is made: /a/../../outside must not
    // leave a behind, though its first component is harmless.
    EXPECT_FALSE(fs::exists(root + "/a"));
    EXPECT_EQ(FSMKDirFromRoot(root + "/a/b", root), 0);
    EXPECT_TRUE(fs::is_directory(root + "/a/b"));
}

TEST(FileOpHostile, CopyIntoASharedDirectoryNeverFollowsAnotherUsersLink)
{
    const TempDir dir;
    inSharedDirectories(dir, [&](const std::string& shared, const std::string&) {
        writeFile(dir / "root-only", "root's own content");
        ASSERT_EQ(::chmod((dir / "root-only").c_str(), 0600), 0);
        writeFile(dir / "source", "copied bytes");
        // The link is created by the other user, so it belongs to that user, while the copy below
        // runs as root and could write through it into root-only.
        palisor::testing::runAsUnprivileged(
            [&] { ASSERT_EQ(::symlink((dir / "root-only").c_str(), (shared + "/report").c_str()), 0); });
        ASSERT_EQ(FSCopy(dir / "source", shared + "/report", false), 0);
        EXPECT_EQ(readFile(dir / "root-only"), "root's own content");
        // The link itself has been replaced by a regular file; its target keeps its content.
        EXPECT_TRUE(S_ISREG(statOf(shared + "/report").st_mode));
        EXPECT_EQ(readFile(shared + "/report"), "copied bytes");
        // A working file left in the directory under another name would show up here.
        EXPECT_EQ(palisor::testing::namesIn(shared), std::vector<std::string>{"report"});
    });
}

TEST(FileOpHostile, CopyRefusesAFifoOrALinkAsItsSource)
{
    const TempDir dir;
    inSharedDirectories(dir, [&](const std::string& shared, const std::string&) {
        writeFile(dir / "root-only", "secret");
        palisor::testing::runAsUnprivileged([&] {
            ASSERT_EQ(::mkfifo((shared + "/queue").c_str(), 0666), 0);
            ASSERT_EQ(::symlink((dir / "root-only").c_str(), (shared + "/link").c_str()), 0);
        });
        // A copy that waited on the FIFO would be ended by the alarm, failing the test.
        ::alarm(20);
        EXPECT_EQ(FSCopy(shared + "/queue", dir / "from-queue", false), -1);
        // Following this link would hand a copy of root-only's content to a path chosen by the
        // caller, so the link is refused instead of resolved.
        EXPECT_EQ(FSCopy(shared + "/link", dir / "from-link", false), -1);
        ::alarm(0);
        // The source is refused before the target is created, so not even an empty file remains.
        EXPECT_FALSE(fs::exists(dir / "from-queue"));
        EXPECT_FALSE(fs::exists(dir / "from-link"));
    });
}

TEST(FileOpHostile, CopyAndMoveKeepTheSourcesModeAndOwner)
{
    const TempDir dir;
    inSharedDirectories(dir, [&](const std::string& shared, const std::string& volume) {
        // None of these modes is 0644, the usual result of creating a file under umask 022, so a
        // copy that merely took the default would be noticed.
        const struct {
            const char* name;
            mode_t mode;
        } kCases[] = {{"private", 0600}, {"shared-read", 0640}, {"script", 0750}};
        for (const auto& c : kCases) {
            SCOPED_TRACE(c.name);
            const std::string source = shared + "/" + c.name;
            writeFile(source, c.name);
            ASSERT_EQ(::chmod(source.c_str(), c.mode), 0);
            // The copying process is root, so a copy that did not take over the owner would belong
            // to uid 0 and fail the checks below.
            ASSERT_EQ(::chown(source.c_str(), kUnprivilegedId, kUnprivilegedId), 0);

            ASSERT_EQ(FSCopy(source, shared + "/" + c.name + ".copy", false), 0);
            const struct stat copied = statOf(shared + "/" + c.name + ".copy");
            // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
            EXPECT_EQ(copied.st_mode & 07777, c.mode);
            EXPECT_EQ(copied.st_uid, kUnprivilegedId);
            EXPECT_EQ(copied.st_gid, kUnprivilegedId);

            // `volume` is another file system, where a rename is impossible. The move therefore
            // has to create a new file, and mode and owner must be carried over explicitly.
            ASSERT_EQ(FSMove(source, volume + "/" + c.name), 0);
            const struct stat moved = statOf(volume + "/" + c.name);
            EXPECT_EQ(moved.st_mode & 07777, c.mode);
            EXPECT_EQ(moved.st_uid, kUnprivilegedId);
            EXPECT_EQ(readFile(volume + "/" + c.name), c.name);
            EXPECT_FALSE(fs::exists(source));
        }
    });
}

} // namespace
