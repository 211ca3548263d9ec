/*
 * Runs the FS helpers on real files in temporary directories, from path information and directory
 * creation through copy, move and removal to listings and extended attributes. The result codes
 * are checked exactly, since callers can tell causes apart by them. Cases that need a second or a
 * full file system build one from an ext4 image or a small tmpfs within private mounts, and denied
 * access is tested as an unprivileged user. The umask and the owner given to `FSSetOwner` outlast
 * a single call, so tests that change them put them back.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/command.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loop_device.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/base/pobject.h"
#include "perenna-client/file-op.h"

namespace fs = std::filesystem;
using palisor::testing::readFile;
using palisor::testing::TempDir;
using palisor::testing::writeFile;

namespace {

// Reports the permission bits of the path itself, without following a link.
mode_t modeOf(const std::string& path)
{
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

class FileOpLog : public palisor::testing::CapturedLogTest<Logger> {
protected:
    void SetUp() override
    {
        CapturedLogTest::SetUp();
        // Comes after the base set-up and lets debug messages of file_op_debug through to the log
        // that the tests read.
        Logger::SetCompLevel(Logger::DEFAULT_FLAG, "file_op_debug", Logger::L_DEBUG);
    }
};

TEST(FileOp, InformationOfAnEmptyPathIsRefused)
{
    FSFileInfo info;
    EXPECT_EQ(FSGetInfo("", info), -1);
}

TEST(FileOp, MissingPathIsAnAbsentFileStampedWithTheTimeOfTheCall)
{
    const TempDir dir;
    FSFileInfo info;
    const auto before = static_cast<int32_t>(std::time(nullptr));
    // A missing path is a success with `exists` false, so a caller has to look at that flag and
    // not only at the result.
    ASSERT_EQ(FSGetInfo(dir / "missing", info), 0);
    // The clock is read on both sides of the call because the second may change in between.
    const auto after = static_cast<int32_t>(std::time(nullptr));
    EXPECT_FALSE(info.exists);
    EXPECT_EQ(info.type, FS_FILE_TYPE_REGULAR);
    EXPECT_EQ(info.size, 0);
    EXPECT_EQ(info.path, dir / "missing");
    EXPECT_GE(info.mtime, before);
    EXPECT_LE(info.mtime, after);
    EXPECT_EQ(info.atime, info.mtime);
}

TEST(FileOp, RegularFileHasItsSizeAndCanonicalPath)
{
    const TempDir dir;
    FSFileInfo info;
    writeFile(dir / "file", "12345");
    ASSERT_EQ(FSGetInfo(dir / "file", info), 0);
    EXPECT_TRUE(info.exists);
    EXPECT_EQ(info.type, FS_FILE_TYPE_REGULAR);
    EXPECT_EQ(info.size, 5);
    EXPECT_TRUE(S_ISREG(info.mode));
    // Compared in canonical form, as the temporary directory may itself be reached through a link.
    EXPECT_EQ(info.path, fs::canonical(dir / "file").string());
}

TEST(FileOp, LinkHasItsOwnSizeAndItsTargetsPath)
{
    const TempDir dir;
    FSFileInfo info;
    writeFile(dir / "file", "12345");
    // The target is stored as the relative text file, whose four characters are the size expected
    // below; the five bytes of the target are not counted.
    fs::create_symlink("file", dir / "link");
    ASSERT_EQ(FSGetInfo(dir / "link", info), 0);
    EXPECT_EQ(info.type, FS_FILE_TYPE_SYMLINK);
    EXPECT_EQ(info.size, 4) << "the link's own size";
    EXPECT_TRUE(S_ISLNK(info.mode));
    EXPECT_EQ(info.path, fs::canonical(dir / "file").string());
}

TEST(FileOp, DanglingLinkKeepsItsOwnPath)
{
    const TempDir dir;
    FSFileInfo info;
    fs::create_symlink("nowhere", dir / "dangling");
    ASSERT_EQ(FSGetInfo(dir / "dangling", info), 0);
    EXPECT_EQ(info.type, FS_FILE_TYPE_SYMLINK);
    // The target cannot be resolved, so the path stays as it was passed in and the call still
    // succeeds.
    EXPECT_EQ(info.path, dir / "dangling");
}

TEST(FileOp, DirectoriesFifosAndDevicesHaveTheirKinds)
{
    const TempDir dir;
    // Reused for all kinds, so each call has to overwrite the type that the one before it left.
    FSFileInfo info;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::vector<std::pair<std::string, FSFileType>> kinds = {
        {dir.path(), FS_FILE_TYPE_DIRECTORY}, {dir / "fifo", FS_FILE_TYPE_FIFO}, {"/dev/null", FS_FILE_TYPE_DEVICE}};
    for (const auto& [path, type] : kinds) {
        ASSERT_EQ(FSGetInfo(path, info), 0) << path;
        EXPECT_EQ(info.type, type) << path;
    }
}

TEST(FileOp, InformationEqualityIgnoresTimesAndOwnersButNotNames)
{
    FSFileInfo a;
    a.path = "/x";
    a.exists = true;
    a.size = 9;
    FSFileInfo b = a;
    b.atime = 77;
    b.uid = 5;
    b.owner = "other";
    EXPECT_TRUE(a == b);
    // Changed last, after the ignored fields have been shown not to matter, so only the name can
    // cause the inequality.
    b.name = "differs";
    EXPECT_TRUE(a != b);
}

TEST(FileOp, MakePathStopsAtNonDirectoriesUnlessReplacing)
{
    const TempDir dir;
    // The strict umask separates two ways of setting the mode. The default gives 0755 in spite of
    // it, while a mode of -1 leaves the result to the umask: 0777 without 077 is 0700.
    const mode_t oldMask = ::umask(077);
    size_t stop = 0;
    ASSERT_EQ(FSMKPath(dir / "a/b/c"), 0);
    EXPECT_EQ(modeOf(dir / "a"), 0755u);
    EXPECT_EQ(modeOf(dir / "a/b/c"), 0755u);

    fs::create_directories(dir / "x");
    writeFile(dir / "x/file", "data");
    const std::string through = dir / "x/file/b";
    // Cleared first, so that a value left by an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(FSMKPath(through, &stop, false, -1), -1);
    EXPECT_EQ(errno, ENOTDIR);
    // On failure `stop` is the length of the path up to the component that blocked it, here the
    // end of x/file; on success it is the length of the path that was made.
    EXPECT_EQ(stop, (dir / "x/file").size());
    errno = 0;
    EXPECT_EQ(FSMKPath(dir / "x/file", &stop, false, -1), -1);
    // A file as the last component gives EEXIST, while a file in the middle of the path gives
    // ENOTDIR.
    EXPECT_EQ(errno, EEXIST);
    // With replacement on, the regular file x/file is removed along with its data and a directory
    // takes its place, created with the given mode.
    EXPECT_EQ(FSMKPath(through, &stop, true, 0700), 0);
    EXPECT_EQ(stop, through.size());
    EXPECT_TRUE(fs::is_directory(through));
    EXPECT_EQ(modeOf(dir / "x/file"), 0700u);

    const std::string trailing = dir / "t/u/";
    EXPECT_EQ(FSMKPath(trailing, &stop, false, -1), 0);
    // A trailing slash is not counted in the length.
    EXPECT_EQ(stop, trailing.size() - 1);
    EXPECT_EQ(modeOf(dir / "t/u"), 0700u) << "0777 under the umask";
    EXPECT_EQ(FSMKPath(""), -1);
    // `umask` returns the mask it replaces, so one call both restores the old one and shows what
    // was in force.
    EXPECT_EQ(::umask(oldMask), 077u) << "the umask is never changed";
}

TEST(FileOp, MakeDirectoryAndTheOwnerOfWhatIsCreated)
{
    const TempDir dir;
    writeFile(dir / "file", "");
    fs::create_directory(dir / "real");
    fs::create_directory_symlink("real", dir / "linked");
    EXPECT_EQ(FSMKDir("", false), -1);
    // An existing directory counts as success, but a file in its place does not, and neither does
    // a link to a directory when the second argument is true.
    EXPECT_EQ(FSMKDir(dir / "real", false), 0);
    EXPECT_EQ(FSMKDir(dir / "file", false), -1);
    EXPECT_EQ(FSMKDir(dir / "linked", true), -1);
    // With that argument false a missing parent is an error of its own, -2; with true the parents
    // are created as well.
    EXPECT_EQ(FSMKDir(dir / "p/q", false), -2);
    EXPECT_EQ(FSMKDir(dir / "p/q", true), 0);
    EXPECT_TRUE(fs::is_directory(dir / "p/q"));

    // Placed after the checks above so that these still run without root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing owners needs root";
    }
    // The owner is remembered and applied to whatever the later calls create. An id of -1 leaves
    // that side alone, so the group stays the one of the process.
    FSSetOwner(palisor::testing::kUnprivilegedId, static_cast<gid_t>(-1));
    EXPECT_EQ(FSMKDir(dir / "owned", false), 0);
    EXPECT_EQ(FSMKPath(dir / "deep/er"), 0);
    // Reset before the checks, because a failing assertion in the loop returns at once and would
    // otherwise leave the owner set for later tests.
    FSSetOwner(static_cast<uid_t>(-1), static_cast<gid_t>(-1));
    // The intermediate directory deep must get the owner too, not just the last component.
    for (const std::string& path : {dir / "owned", dir / "deep", dir / "deep/er"}) {
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, palisor::testing::kUnprivilegedId) << path;
        EXPECT_EQ(status.st_gid, ::getegid()) << path;
    }
    // With both ids at -1 there is nothing to change, and the call succeeds.
    EXPECT_EQ(FSApplyOwner(dir / "file"), 0);
}

TEST_F(FileOpLog, MakeBelowARoot)
{
    const std::string root = dir / "data";
    fs::create_directory(root);
    EXPECT_EQ(FSMKDirFromRoot(root + "/x/y", root), 0);
    EXPECT_TRUE(fs::is_directory(root + "/x/y"));
    // The log names each created directory by its path below the root.
    EXPECT_NE(log().find("FSMKDirFromRoot: create /x\n"), std::string::npos) << log();
    EXPECT_NE(log().find("FSMKDirFromRoot: create /x/y\n"), std::string::npos);

    // The root has to be given without a trailing slash: what follows data/ in the target is x and
    // not a slash, so the target does not count as lying below it.
    EXPECT_EQ(FSMKDirFromRoot(root + "/x/y", root + "/"), -1);
    EXPECT_NE(log().find("root '" + root + "/' is not a parent folder of target '" + root + "/x/y'"),
              std::string::npos);
    // A target equal to the root leaves nothing to create and succeeds.
    EXPECT_EQ(FSMKDirFromRoot(root, root), 0);
    EXPECT_EQ(FSMKDirFromRoot(root + "/x", root + "/xy"), -1);
    EXPECT_NE(log().find("whose length is larger then target's"), std::string::npos);
    EXPECT_EQ(FSMKDirFromRoot(dir / "gone/a", dir / "gone"), -1) << "the root is never created";
}

TEST(FileOp, ParentFolders)
{
    // The results follow a rule on the text alone: the parent must be a prefix of the child, and
    // the rest must be empty or begin with a slash. For /data and /database the rest is base, so
    // the answer is false. For /data/ and /data/x the rest is x, also false, while /data//x leaves
    // /x and passes. An empty parent accepts any path that starts with a slash.
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"/data", "/data/x", true},    {"/data", "/data", true},
        {"/data", "/database", false}, {"/data/", "/data/x", false},
        {"/data/", "/data//x", true},  {"/data/x", "/data", false},
        {"", "/data", true},           {"", "", true},
    };
    for (const auto& [parent, child, expected] : cases) {
        EXPECT_EQ(FSIsParentFolder(parent, child), expected) << parent << " | " << child;
    }
}

TEST(FileOp, CopyMoveAndRemoveWithinAndAcrossFileSystems)
{
    const TempDir dir;
    const std::string local = dir / "tmpfs";
    const std::string volume = dir / "ext4";
    palisor::testing::makeSparseFile(dir / "ext4.img", 64 * 1024 * 1024);
    palisor::testing::runChecked({"mkfs.ext4", "-q", "-F", dir / "ext4.img"});
    palisor::testing::runInPrivateMounts({local, volume, dir / "small"}, [&] {
        const palisor::testing::LoopDevice loop(dir / "ext4.img");
        // Declared after the loop device, so it is destroyed first: the file system is unmounted
        // before its device is released.
        const palisor::testing::ScopedMount mounted(loop.path(), volume, "ext4", 0);

        writeFile(local + "/empty", "");
        EXPECT_EQ(FSCopy(local + "/empty", local + "/empty.copy", false), 0);
        EXPECT_EQ(readFile(local + "/empty.copy"), "");
        writeFile(local + "/long", std::string(10000, 'x'));
        writeFile(local + "/short", "abc");
        // The target is longer than the source, so its 10000 bytes must be cut to three and not
        // merely overwritten at the front.
        EXPECT_EQ(FSCopy(local + "/short", local + "/long", false), 0);
        EXPECT_EQ(readFile(local + "/long"), "abc");
        // A missing source is -1, unlike the -2 for a write that fails further down.
        EXPECT_EQ(FSCopy(local + "/missing", local + "/x", false), -1);

        // Within one file system a move is a rename; across, a copy and a removal.
        EXPECT_EQ(FSMove(local + "/short", local + "/renamed"), 0);
        EXPECT_EQ(FSMove(local + "/renamed", volume + "/moved"), 0);
        EXPECT_EQ(readFile(volume + "/moved"), "abc");
        EXPECT_FALSE(fs::exists(local + "/renamed"));

        fs::create_directories(local + "/tree/sub");
        writeFile(local + "/tree/a", "A");
        // Larger than 64 KiB, so a copy through a buffer of that size needs more than one pass.
        writeFile(local + "/tree/sub/b", std::string(70000, 'b'));
        EXPECT_EQ(FSMove(local + "/tree", volume + "/tree"), 0);
        EXPECT_EQ(readFile(volume + "/tree/sub/b"), std::string(70000, 'b'));
        EXPECT_EQ(readFile(volume + "/tree/a"), "A");
        EXPECT_FALSE(fs::exists(local + "/tree"));

        // Links are not carried across: alone they stay with result 0, inside a tree they fail the move.
        fs::create_symlink("empty", local + "/link");
        EXPECT_EQ(FSMove(local + "/link", volume + "/link"), 0);
        EXPECT_TRUE(fs::is_symlink(local + "/link"));
        // `symlink_status` does not follow the link. Plain `exists` would also be false for a link
        // whose target is missing on this volume, and so would miss one that had been carried
        // over.
        EXPECT_FALSE(fs::exists(fs::symlink_status(volume + "/link")));
        fs::create_directories(local + "/withlink");
        fs::create_symlink("../empty", local + "/withlink/l");
        // The source tree remains when the move fails, so nothing is lost, but a caller has to
        // expect that not everything has moved.
        EXPECT_EQ(FSMove(local + "/withlink", volume + "/withlink"), -3);
        EXPECT_TRUE(fs::is_symlink(local + "/withlink/l"));

        EXPECT_EQ(FSMove("", volume + "/x"), -1);
        // A missing source has its own code, -2, and an empty path gives -1.
        EXPECT_EQ(FSMove(local + "/missing", volume + "/x"), -2);
        // A name of 300 bytes exceeds the limit of 255 and gives -100, while the missing target
        // directory in the next check gives -3.
        EXPECT_EQ(FSMove(local + "/empty", local + "/" + std::string(300, 'n')), -100);
        EXPECT_EQ(FSMove(local + "/empty", local + "/no/such/dir/x"), -3);

        // Removal takes a link, never its target.
        fs::create_directory_symlink(volume + "/tree", local + "/treelink");
        EXPECT_EQ(FSRemove(local + "/treelink"), 0);
        EXPECT_TRUE(fs::exists(volume + "/tree/a"));
        EXPECT_EQ(FSRemove(volume + "/tree"), 0);
        EXPECT_FALSE(fs::exists(volume + "/tree"));
        // Removing what is already gone succeeds, so a removal can be repeated; only the empty
        // path is an error.
        EXPECT_EQ(FSRemove(volume + "/tree"), 0);
        EXPECT_EQ(FSRemove(""), -1);

        // A full file system: -2, the partial copy stays.
        ASSERT_EQ(::mount("tmpfs", (dir / "small").c_str(), "tmpfs", MS_REMOUNT, "size=64k"), 0) << errno;
        // One mebibyte cannot fit into the 64 KiB left to the target, so the copy starts and then
        // fails while writing.
        writeFile(local + "/big", std::string(1024 * 1024, 'z'));
        EXPECT_EQ(FSCopy(local + "/big", dir / "small/big", false), -2);
        EXPECT_TRUE(fs::exists(dir / "small/big"));
        EXPECT_EQ(FSMove(local + "/big", dir / "small/big2"), -3);
        // The source is removed only after a complete copy, so it survives the full target.
        EXPECT_TRUE(fs::exists(local + "/big"));
    });
}

TEST_F(FileOpLog, TemporaryFilesNamesTimesAndMountPoints)
{
    std::string path = "untouched";
    ASSERT_EQ(FSCreateTempFile(dir.path(), path), 0);
    // The name adds a slash and the six characters that `mkstemp` fills in, seven in all.
    EXPECT_EQ(path.size(), dir.path().size() + 7);
    EXPECT_EQ(path.compare(0, dir.path().size() + 1, dir.path() + "/"), 0);
    // `mkstemp` creates files with mode 0600, so 0644 has to be set explicitly afterwards.
    EXPECT_EQ(modeOf(path), 0644u);
    EXPECT_EQ(fs::file_size(path), 0u);
    std::string kept = "untouched";
    EXPECT_EQ(FSCreateTempFile(dir / "missing", kept), -1);
    // On failure the output string keeps its old value.
    EXPECT_EQ(kept, "untouched");
    // The slash operator binds more tightly than plus, so the rest of the message is appended to
    // the directory as if it were part of the path. This gives the expected text without a
    // separate join.
    EXPECT_NE(log().find("mkstemp(" + dir / "missing/XXXXXX): No such file or directory"), std::string::npos);

    std::string name;
    ASSERT_EQ(FSRandomName("log", name), 0);
    // The prefix, a hyphen and eight random characters: 3 + 1 + 8 = 12.
    ASSERT_EQ(name.size(), 12u);
    EXPECT_EQ(name.compare(0, 4, "log-"), 0);
    // The search begins at index 4, behind the prefix and its hyphen; a hyphen may also occur
    // among the random characters.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_", 4),
              std::string::npos);

    // Access time comes first and modification time second; the two differ so that a swap would
    // show.
    EXPECT_EQ(FSSetTimes(path, 1000000000, 1200000000), 0);
    FSFileInfo info;
    ASSERT_EQ(FSGetInfo(path, info), 0);
    EXPECT_EQ(info.atime, 1000000000);
    EXPECT_EQ(info.mtime, 1200000000);
    EXPECT_EQ(FSSetTimes(dir / "missing", 1, 1), -1);

    std::string full = dir / "./sub/../" + fs::path(path).filename().string();
    // The path built above goes through sub and back, so this directory has to exist before the
    // path is resolved.
    fs::create_directory(dir / "sub");
    ASSERT_EQ(FSGetFullPath(full), 0);
    EXPECT_EQ(full, fs::canonical(path).string());
    EXPECT_NE(log().find(" org path ["), std::string::npos);
    std::string missing = dir / "missing/x";
    EXPECT_EQ(FSGetFullPath(missing), -1);
    // A path that cannot be resolved is left as it was, so the result must be checked before the
    // string is used as canonical.
    EXPECT_EQ(missing, dir / "missing/x");

    EXPECT_FALSE(isMountPoint(dir.path()));
    // The root directory is not reported as a mount point, although a file system is mounted
    // there. A missing path also gives false, with a log entry as the only difference.
    EXPECT_FALSE(isMountPoint("/"));
    EXPECT_FALSE(isMountPoint(dir / "missing"));
    EXPECT_NE(log().find("isMountPoint: Failed to get file system info '" + dir / "missing" + "'."), std::string::npos);

    EXPECT_TRUE(FSExists(path));
    EXPECT_FALSE(FSExists(""));
    EXPECT_FALSE(FSExists(dir / "missing"));
    // True for a path that does not exist: only a refusal counts as lack of access, so this is no
    // test for existence.
    EXPECT_TRUE(FSHasAccess(dir / "missing", R_OK));
    FILE* stream = FSOpenFile(path, "r");
    ASSERT_NE(stream, nullptr);
    // The caller owns the stream and has to close it.
    std::fclose(stream);
    EXPECT_EQ(FSOpenFile(dir / "missing", "r"), nullptr);
}

TEST(FileOp, AccessDeniedForAnUnprivilegedUser)
{
    const TempDir dir;
    // The directory belongs to the user running the test and is closed to others, while the one
    // around it is opened to all below. The denied results therefore come from closed itself and
    // not from the path leading to it.
    fs::create_directory(dir / "closed");
    ::chmod((dir / "closed").c_str(), 0700);
    writeFile(dir / "closed/secret", "s");
    writeFile(dir / "rootfile", "r");
    ::chmod(dir.path().c_str(), 0755);
    palisor::testing::runAsUnprivileged([&] {
        EXPECT_TRUE(FSIsAccessDenied(dir / "closed", R_OK));
        // Even the existence check is refused here, since looking up a name needs search
        // permission on the directory; compare the missing path above, which counts as accessible.
        EXPECT_FALSE(FSHasAccess(dir / "closed/secret", F_OK));
        EXPECT_FALSE(FSIsAccessDenied(dir / "rootfile", R_OK));
        EXPECT_TRUE(FSIsAccessDenied(dir / "rootfile", W_OK));
        FSFileInfo info;
        // Information that cannot be read is an error, -2, and must not be mistaken for an absent
        // file, which would give 0.
        EXPECT_EQ(FSGetInfo(dir / "closed/secret", info), -2);
        // Here the lookup itself is denied. In the next check the name can be looked up and is
        // absent, and only its creation fails, hence -2.
        EXPECT_EQ(FSMKDir(dir / "closed/sub", false), -1);
        EXPECT_EQ(FSMKDir(dir / "new", false), -2);
        EXPECT_EQ(FSCopy(dir / "rootfile", dir / "copy", false), -1);
        // Removing an entry needs write permission on its directory, which this user lacks.
        EXPECT_EQ(FSRemove(dir / "rootfile"), -3);
        EXPECT_EQ(FSMove(dir / "rootfile", dir / "moved"), -3);
        std::string temp;
        EXPECT_EQ(FSCreateTempFile(dir.path(), temp), -1);
        FSDirHandle handle;
        // Opening a directory reports the negated errno and not one of the small codes used by the
        // other calls.
        EXPECT_EQ(FSOpenDir(dir / "closed", 0, handle), -EACCES);
    });
    EXPECT_TRUE(fs::exists(dir / "rootfile"));
}

// Reads a directory to its end and returns the entries sorted by name, since the order in which
// the system delivers them is not fixed. It also checks the rules of the handle on the way.
std::vector<std::tuple<std::string, FSFileType, int32_t, int64_t>> listAll(const std::string& path, int32_t flags)
{
    FSDirHandle handle;
    EXPECT_EQ(FSOpenDir(path, flags, handle), 0);
    std::vector<std::tuple<std::string, FSFileType, int32_t, int64_t>> entries;
    FSDirEntry entry;
    // 1 means an entry was filled in and 0 means the end, so a bare test for non-zero would also
    // accept the negative value of an error.
    while (FSReadDir(handle, entry) == 1) {
        entries.emplace_back(entry.name, entry.type, entry.mtime, entry.size);
    }
    // Reading again after the end gives 0 once more and no error.
    EXPECT_EQ(FSReadDir(handle, entry), 0);
    FSCloseDir(handle);
    // Closing clears the stream and the path, so a closed handle holds nothing of the directory it
    // was used for.
    EXPECT_EQ(handle.stream, nullptr);
    EXPECT_EQ(handle.path, "");
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST(FileOp, ListsDirectoriesWithAndWithoutInformation)
{
    const TempDir dir;
    fs::create_directory(dir / "empty");
    using Entries = std::vector<std::tuple<std::string, FSFileType, int32_t, int64_t>>;
    // The entries for the directory itself and its parent are delivered too, so callers have to
    // skip them. Without the flag for information, time and size stay 0.
    EXPECT_EQ(listAll(dir / "empty", 0), (Entries{{".", 2, 0, 0}, {"..", 2, 0, 0}}));

    writeFile(dir / "file", "abc");
    FSSetTimes(dir / "file", 1500000000, 1600000000);
    // The target does not exist, so only the link can supply the size: its text has 21 characters.
    fs::create_symlink("file-with-a-long-name", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const Entries plain = listAll(dir.path(), 0);
    // The four entries created here and the two dot entries. Sorted by name, the FIFO comes
    // fourth, after both dot entries and empty, which gives index 3 below.
    EXPECT_EQ(plain.size(), 6u);
    EXPECT_EQ(std::get<1>(plain[0]), FS_FILE_TYPE_DIRECTORY);
    // The type is known even without further information; only time and size need the flag.
    EXPECT_EQ(plain[3], (std::tuple<std::string, FSFileType, int32_t, int64_t>{"fifo", FS_FILE_TYPE_FIFO, 0, 0}));
    const Entries detailed = listAll(dir.path(), FS_DIR_WITH_INFO);
    for (const auto& [name, type, mtime, size] : detailed) {
        if (name == "file") {
            EXPECT_EQ(type, FS_FILE_TYPE_REGULAR);
            EXPECT_EQ(mtime, 1600000000);
            EXPECT_EQ(size, 3);
        } else if (name == "link") {
            EXPECT_EQ(type, FS_FILE_TYPE_SYMLINK);
            EXPECT_EQ(size, 21) << "the link's own size";
        }
    }

    FSDirHandle handle;
    EXPECT_EQ(FSOpenDir(dir / "file", 0, handle), -ENOTDIR);
    EXPECT_EQ(FSOpenDir(dir / "missing", 0, handle), -ENOENT);
    FSDirEntry entry;
    EXPECT_LT(FSReadDir(handle, entry), 0) << "a handle that was never opened";
}

// Takes the length from the string, so NUL bytes inside it are kept.
PObject::Binary binary(const std::string& bytes)
{
    PObject::Binary out;
    out.assign(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return out;
}

// Builds the string from pointer and size, because an attribute value may contain NUL bytes and
// need not end with one.
std::string bytesOf(const PObject& value)
{
    const PObject::Binary& block = value.asBinary();
    return std::string(reinterpret_cast<const char*>(block.data()), block.size());
}

TEST(FileOp, ExtendedAttributesCopyByteForByteAndRefuseLinksAndFifos)
{
    const TempDir dir;
    palisor::testing::makeSparseFile(dir / "ext4.img", 32 * 1024 * 1024);
    // The block size is fixed because small ext4 images may otherwise get 1024-byte blocks, and
    // the 3000-byte attribute below needs a larger block to be stored.
    palisor::testing::runChecked({"mkfs.ext4", "-q", "-F", "-b", "4096", dir / "ext4.img"});
    palisor::testing::runInPrivateMounts({dir / "mnt"}, [&] {
        const palisor::testing::LoopDevice loop(dir / "ext4.img");
        const palisor::testing::ScopedMount mounted(loop.path(), dir / "mnt", "ext4", 0);
        const std::string source = dir / "mnt/source";
        const std::string target = dir / "mnt/target";
        writeFile(source, "x");
        writeFile(target, "y");

        PObject record;
        record["keep"] = "me";
        EXPECT_EQ(FSGetXattrs(source, record), 0);
        // A file without attributes is a success that adds no member, so callers have to check
        // that xattrs is there before they use it.
        EXPECT_FALSE(record.isMember("xattrs"));

        // The explicit length is needed, since the constructor for a plain C string would stop at
        // the NUL after the first character.
        const std::string withNul("a\0b\xff", 4);
        const std::string large(3000, 'q');
        ASSERT_EQ(::setxattr(source.c_str(), "user.small", withNul.data(), withNul.size(), 0), 0);
        ASSERT_EQ(::setxattr(source.c_str(), "user.large", large.data(), large.size(), 0), 0);
        ASSERT_EQ(::setxattr(source.c_str(), "user.empty", "", 0, 0), 0);
        ASSERT_EQ(FSGetXattrs(source, record), 0);
        const PObject& xattrs = record.get("xattrs");
        // Names come back sorted, and user.empty is missing: an attribute with an empty value is
        // left out, so a copy made from this record does not reproduce it.
        EXPECT_EQ(xattrs.getMemberNames(), (std::vector<std::string>{"user.large", "user.small"}));
        EXPECT_EQ(bytesOf(xattrs.get("user.small")), withNul);
        // The block is exactly as large as the value, with no spare room.
        EXPECT_EQ(xattrs.get("user.small").asBinary().capacity(), 4u);
        EXPECT_EQ(record.get("keep").asString(), "me");

        // Takes the inner object that maps names to values, not the record around it.
        ASSERT_EQ(FSSetXattrs(target, xattrs), 0);
        PObject copied;
        ASSERT_EQ(FSGetXattrs(target, copied), 0);
        EXPECT_EQ(bytesOf(copied.get("xattrs").get("user.small")), withNul);
        EXPECT_EQ(bytesOf(copied.get("xattrs").get("user.large")), large);

        // A value that is not binary does not fail the call, but its text is not stored. The
        // attribute is created with an empty value: `getxattr` returns the length 0 here, whereas
        // a missing attribute would give -1.
        PObject mixed;
        mixed["user.text"] = "not binary";
        EXPECT_EQ(FSSetXattrs(target, mixed), 0);
        char value[8];
        EXPECT_EQ(::getxattr(target.c_str(), "user.text", value, sizeof(value)), 0);
        // A null value means there are no attributes to set and succeeds.
        EXPECT_EQ(FSSetXattrs(target, PObject()), 0);
        PObject bad;
        // Linux attribute names need a namespace such as user. in front, so this one cannot be set
        // and the call reports it.
        bad["no-namespace"] = binary("v");
        EXPECT_EQ(FSSetXattrs(target, bad), -1);

        // A record that holds a string at first must still end up as an object with the xattrs
        // member.
        PObject onString("text");
        fs::create_directory(dir / "mnt/folder");
        ASSERT_EQ(::setxattr((dir / "mnt/folder").c_str(), "user.d", "1", 1, 0), 0);
        EXPECT_EQ(FSGetXattrs(dir / "mnt/folder", onString), 0);
        EXPECT_EQ(bytesOf(onString.get("xattrs").get("user.d")), "1");

        // Neither a link nor a FIFO is opened: the link would be followed and the FIFO would block.
        fs::create_symlink("source", dir / "mnt/link");
        ASSERT_EQ(::mkfifo((dir / "mnt/fifo").c_str(), 0600), 0);
        for (const std::string& refused : {dir / "mnt/link", dir / "mnt/fifo", dir / "mnt/missing"}) {
            // A new record for each path, which must still be null after the refusal, so a failed
            // read leaves no half-filled result.
            PObject untouched;
            EXPECT_EQ(FSGetXattrs(refused, untouched), -1) << refused;
            EXPECT_TRUE(untouched.isNull()) << refused;
            EXPECT_EQ(FSSetXattrs(refused, xattrs), -1) << refused;
        }
    });
}

} // namespace
