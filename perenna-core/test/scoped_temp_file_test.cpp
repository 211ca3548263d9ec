/*
 * Tests a temporary file object that creates a uniquely named file from a template and removes it
 * on destruction unless ownership was given up. The tests follow the ways a file can leave the
 * object: rename onto a target, preserve, unlink or plain destruction. After each one they look at
 * the path, the descriptor and the directory. Failed operations are covered as well, since they
 * must leave the object owning its file so that nothing is left behind.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/path.h"
#include "orvik/scoped_resource/scoped_temp_file.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"

using orvik::Path;
using orvik::ScopedTempFile;
using palisor::testing::readFile;
namespace ex = orvik::exception;

namespace {

// Returns the names without "." and "..", in the unspecified order of readdir, so callers compare
// only the number of names or a single one. A directory that cannot be opened also gives an empty
// list.
std::vector<std::string> entries(const std::string& directory)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

// Makes a single write call, so a short write fails the check instead of being continued.
void writeAll(int fd, const std::string& content)
{
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
}

// F_GETFD changes nothing and fails on a closed number. The answer holds only until the number is
// reused, so callers ask right after the close.
bool isOpenDescriptor(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

} // namespace

class ScopedTempFileTest : public ::testing::Test {
protected:
    palisor::testing::TempDir _dir;
};

TEST_F(ScopedTempFileTest, NamesFollowTheTemplate)
{
    struct Case {
        std::string given;
        std::string expectedPrefix;
    };
    // A template without the XXXXXX ending gets a dot and six characters, so a.json becomes
    // a.json. plus six. One that already ends in XXXXXX has just those replaced. A trailing slash
    // leaves an empty file name, so the result starts with a dot, and an empty template falls back
    // to /tmp.
    const Case cases[] = {
        {"", "/tmp/scoped_temp_file."},
        {_dir / "a.json", _dir / "a.json."},
        {_dir / "customXXXXXX", _dir / "custom"},
        {_dir.path() + "/", _dir.path() + "/."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        const ScopedTempFile temp{Path(c.given)};
        const std::string created = temp.getPath().str();
        ASSERT_EQ(created.size(), c.expectedPrefix.size() + 6);
        EXPECT_TRUE(created.starts_with(c.expectedPrefix));
        EXPECT_NE(created.substr(c.expectedPrefix.size()), "XXXXXX");
        struct stat status {};
        ASSERT_EQ(::stat(created.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        // The mask keeps the permission and special bits, so the file must be readable and
        // writable by its owner and nothing more.
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_EQ(status.st_size, 0);
        EXPECT_TRUE(isOpenDescriptor(temp.getFileDescripter()));
        // Close-on-exec keeps the descriptor from leaking into programs started while the file is
        // open.
        EXPECT_EQ(::fcntl(temp.getFileDescripter(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
    // Each object dies at the end of its pass, so the directory must be empty again. The file made
    // in /tmp is outside this check.
    EXPECT_TRUE(entries(_dir.path()).empty());
}

TEST_F(ScopedTempFileTest, ManyObjectsOnOneTemplateGetDistinctFiles)
{
    std::vector<std::unique_ptr<ScopedTempFile>> temps;
    std::set<std::string> names;
    for (int i = 0; i < 50; ++i) {
        // The second argument closes the descriptor at once, so the fifty live objects hold names
        // but no open files.
        temps.push_back(std::make_unique<ScopedTempFile>(Path(_dir / "same"), true));
        names.insert(temps.back()->getPath().str());
    }
    EXPECT_EQ(names.size(), 50u);
    EXPECT_EQ(entries(_dir.path()).size(), 50u);
    temps.clear();
    EXPECT_TRUE(entries(_dir.path()).empty());
}

TEST_F(ScopedTempFileTest, CloseFirstKeepsOnlyTheName)
{
    std::string created;
    {
        ScopedTempFile temp(Path(_dir / "f"), true);
        EXPECT_EQ(temp.getFileDescripter(), -1);
        // Copied out because the path is needed after the object is gone.
        created = temp.getPath().str();
        EXPECT_TRUE(Path(created).exists());
    }
    EXPECT_FALSE(Path(created).exists());
}

TEST_F(ScopedTempFileTest, ReplacesATargetInOneStep)
{
    const std::string target = _dir / "conf.json";
    std::ofstream(target) << "old";
    {
        ScopedTempFile temp{Path(target)};
        writeAll(temp.getFileDescripter(), "new");
        // Written data stays in the temporary file, so readers of the target still see the old
        // content until the rename.
        EXPECT_EQ(readFile(target), "old");
        // Saved before the rename, after which the getter returns -1 and the old number could no
        // longer be tested.
        const int fd = temp.getFileDescripter();
        temp.rename(Path(target));
        EXPECT_TRUE(temp.getPath().empty());
        EXPECT_EQ(temp.getFileDescripter(), -1);
        EXPECT_FALSE(isOpenDescriptor(fd));
        try {
            // The first rename gave up the file, so the object has no path left and must refuse
            // instead of touching the target again.
            temp.rename(Path(target));
            FAIL() << "a second rename must raise";
        } catch (const ex::InvalidArgument& error) {
            EXPECT_TRUE(std::string(error.what()).ends_with(" invalid temp file"));
        }
        EXPECT_THROW(temp.preserve(), ex::InvalidArgument);
    }
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(entries(_dir.path()), std::vector<std::string>{"conf.json"});
}

TEST_F(ScopedTempFileTest, AbandonedWriteLeavesTargetAndNoTempFile)
{
    const std::string target = _dir / "state";
    std::ofstream(target) << "old";
    try {
        ScopedTempFile temp{Path(target)};
        writeAll(temp.getFileDescripter(), "half");
        // Unwinding destroys temp before the handler is entered, which removes the half-written
        // file and leaves the target alone.
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(entries(_dir.path()), std::vector<std::string>{"state"});
}

TEST_F(ScopedTempFileTest, RenameToItsOwnPathRaisesAndKeepsTheFile)
{
    ScopedTempFile temp(Path(_dir / "f"), true);
    const std::string created = temp.getPath().str();
    // The doubled slash makes the string differ while the path elements stay the same, so a plain
    // text comparison would miss that both are one file.
    const std::string sameElements = _dir.path() + "//" + Path(created).basename().str();
    try {
        temp.rename(Path(sameElements));
        FAIL() << "renaming onto itself must raise";
    } catch (const ex::InvalidArgument& error) {
        EXPECT_TRUE(std::string(error.what()).ends_with(" rename to the same path[" + created + "]"));
    }
    EXPECT_EQ(temp.getPath().str(), created);
    EXPECT_TRUE(Path(created).exists());
}

TEST_F(ScopedTempFileTest, FailedRenameKeepsOwnershipSoTheFileIsRemoved)
{
    std::string created;
    {
        ScopedTempFile temp{Path(_dir / "f")};
        created = temp.getPath().str();
        // The directory "missing" is never created, so the rename fails with ENOENT and raises
        // FileNotExist.
        const std::string target = _dir / "missing/f";
        try {
            temp.rename(Path(target));
            FAIL() << "renaming into a missing directory must raise";
        } catch (const ex::FileNotExist& error) {
            EXPECT_NE(std::string(error.what()).find("failed to rename[" + created + " -> " + target + "]"),
                      std::string::npos);
        }
        // The path is kept after the failure, and that is what lets the destructor remove the file
        // at the end of the block.
        EXPECT_EQ(temp.getPath().str(), created);
        EXPECT_TRUE(Path(created).exists());
    }
    EXPECT_TRUE(entries(_dir.path()).empty());
}

TEST_F(ScopedTempFileTest, PreserveKeepsTheFile)
{
    std::string kept;
    {
        ScopedTempFile temp{Path(_dir / "f")};
        const int fd = temp.getFileDescripter();
        // Hands the path to the caller, closes the descriptor and empties the object, so the
        // destructor has nothing to remove.
        kept = temp.preserve().str();
        EXPECT_TRUE(temp.getPath().empty());
        EXPECT_EQ(temp.getFileDescripter(), -1);
        EXPECT_FALSE(isOpenDescriptor(fd));
        EXPECT_THROW(temp.preserve(), ex::InvalidArgument);
    }
    EXPECT_TRUE(Path(kept).exists());
}

TEST_F(ScopedTempFileTest, UnlinkRemovesTheNameButKeepsTheDescriptor)
{
    ScopedTempFile temp{Path(_dir / "f")};
    const std::string created = temp.getPath().str();
    temp.unlink();
    EXPECT_FALSE(Path(created).exists());
    EXPECT_TRUE(temp.getPath().empty());
    // On POSIX an unlinked file lives on while a descriptor is open, so it works as a nameless
    // scratch file.
    writeAll(temp.getFileDescripter(), "still writable");
    temp.close();
    EXPECT_EQ(temp.getFileDescripter(), -1);
    // Closing and unlinking again on the emptied object must do nothing, and an exception here
    // would fail the test.
    temp.close();
    temp.unlink();
}

TEST_F(ScopedTempFileTest, MissingDirectoryRaisesAndCreatesNothing)
{
    const std::string pattern = _dir / "missing/f";
    try {
        ScopedTempFile temp{Path(pattern)};
        FAIL() << "a template in a missing directory must raise";
    } catch (const ex::FileNotExist& error) {
        // The message shows the completed pattern with its suffix, not the template as it was
        // given.
        EXPECT_NE(std::string(error.what()).find("Can not mkstemp [" + pattern + ".XXXXXX]"), std::string::npos);
    }
    EXPECT_TRUE(entries(_dir.path()).empty());
}
