/*
 * Checks the KSTUtils helpers that write and delete files by running them in a temporary directory
 * and reading the disk back. Symbolic links are planted to show that writing and deleting act on
 * the given name and leave the link's target alone. Refusals are told apart by exception type: a
 * denied deletion arrives as InternalError, a non-empty directory as filesystem_error. The pattern
 * test changes the working directory of the whole process and puts it back before it looks at the
 * results.
 */
#include <kst-utils/file-utils.h>

#include <agent-backup-utils/utils/exception.h>

#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace ex = agentbackuputils::exception;
namespace fs = std::filesystem;
using palisor::testing::readFile;
using palisor::testing::TempDir;
using palisor::testing::writeFile;

TEST(FileUtils, WriteFileReplacesContentAndNeverFollowsALink)
{
    TempDir dir;
    const std::string target = dir / "pfile";
    // Empty content still creates the file, and a new file gets mode 0600.
    KSTUtils::writeFile(target, "");
    EXPECT_EQ(readFile(target), "");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
    ::chmod(target.c_str(), 0640);
    KSTUtils::writeFile(target, "*.db_name='ORCL'");
    EXPECT_EQ(readFile(target), "*.db_name='ORCL'") << "no line end is added";
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640)) << "an existing file keeps its mode";

    // A link planted where the file goes is replaced, its target untouched.
    const std::string victim = dir / "victim";
    writeFile(victim, "root's data");
    const std::string planted = dir / "planted";
    fs::create_symlink(victim, planted);
    KSTUtils::writeFile(planted, "new");
    EXPECT_EQ(readFile(victim), "root's data");
    EXPECT_FALSE(fs::is_symlink(planted));
    EXPECT_EQ(readFile(planted), "new");
    // The three entries are pfile, victim and planted; a leftover temporary would be a fourth.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3) << "no temporary left";

    try {
        // The message names the requested path, not that of a temporary file.
        KSTUtils::writeFile(dir / "missing/pfile", "x");
        ADD_FAILURE() << "a missing directory must throw";
    } catch (const ex::InternalError& e) {
        EXPECT_EQ(std::string(e.what()), "Could not open file: " + dir / "missing/pfile" + " for writing.");
    }
}

TEST(FileUtils, DeleteFileToleratesAbsenceAndReportsRefusals)
{
    TempDir dir;
    // A missing path counts as already deleted.
    EXPECT_NO_THROW(KSTUtils::deleteFile(dir / "missing"));
    writeFile(dir / "file", "x");
    fs::create_symlink(dir / "file", dir / "link");
    KSTUtils::deleteFile(dir / "link");
    EXPECT_TRUE(fs::exists(dir / "file")) << "a link goes, not what it names";
    KSTUtils::deleteFile(dir / "file");
    EXPECT_FALSE(fs::exists(dir / "file"));

    // The inner directory makes "full" non-empty.
    fs::create_directories(dir / "full/inner");
    try {
        KSTUtils::deleteFile(dir / "full");
        ADD_FAILURE() << "a non-empty directory must throw";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::directory_not_empty);
    }

    // An immutable file: the system refuses even root with EPERM.
    const std::string immutable = dir / "immutable";
    writeFile(immutable, "x");
    const int fd = ::open(immutable.c_str(), O_RDONLY);
    int flags = FS_IMMUTABLE_FL;
    // Setting the flag needs root and a file system that supports it. The checks above have
    // already run when the test skips here.
    if (::geteuid() != 0 || ::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
        ::close(fd);
        GTEST_SKIP() << "cannot make a file immutable here";
    }
    try {
        KSTUtils::deleteFile(immutable);
        ADD_FAILURE() << "an immutable file must not be deleted";
    } catch (const ex::InternalError& e) {
        EXPECT_EQ(e.getErrorCode(), 200001);
        EXPECT_NE(std::string(e.what()).find("Permission denied to delete file: " + immutable), std::string::npos);
    }
    // The flag has to go before the test ends, or the temporary directory could not be removed.
    flags = 0;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
}

TEST(FileUtils, DeleteFilesWithPatternRemovesMatchingFilesOfTheWorkingDirectoryOnly)
{
    TempDir dir;
    // One name matches, one only contains ".tmp", one does not match, and one matches but lies in
    // a subdirectory.
    for (const char* name : {"a.tmp", "a.tmp.bak", "keep.log", "sub/b.tmp"}) {
        fs::create_directories(fs::path(dir / name).parent_path());
        writeFile(dir / name, "x");
    }
    // A directory whose name matches must stay, since only files are deleted.
    fs::create_directory(dir / "d.tmp");
    // The helper takes no directory and works on the current one. Later tests need the old one
    // back, because this directory disappears with the TempDir.
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    // The whole name has to match, so "a.tmp.bak" stays.
    KSTUtils::deleteFilesWithPattern(".*\\.tmp");
    fs::current_path(before);
    EXPECT_FALSE(fs::exists(dir / "a.tmp"));
    EXPECT_TRUE(fs::exists(dir / "a.tmp.bak"));
    EXPECT_TRUE(fs::exists(dir / "keep.log"));
    EXPECT_TRUE(fs::exists(dir / "sub/b.tmp"));
    EXPECT_TRUE(fs::exists(dir / "d.tmp"));
    // A malformed pattern reaches the caller as the regex library's own exception.
    EXPECT_THROW(KSTUtils::deleteFilesWithPattern("(unclosed"), std::regex_error);
}
