/*
 * Pins down how paths behave as text, as sequences of elements and as names on disk. The lexical
 * tests are mostly tables of inputs and expected results and touch no file; SCOPED_TRACE names the
 * failing row. They separate operations that keep the stored spelling from those that work on the
 * normal form. The disk tests run in a temporary directory and check that failing system calls
 * surface as typed exceptions, and the last test looks at the running process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/path.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"

using orvik::Path;
using palisor::testing::readFile;
using palisor::testing::writeFile;
namespace ex = orvik::exception;

namespace {

// Comparing texts is stricter than comparing paths, since a//b and a/b are equal as paths but
// differ as strings.
std::vector<std::string> texts(const std::vector<Path>& paths)
{
    std::vector<std::string> result;
    for (const Path& path : paths) {
        result.push_back(path.str());
    }
    return result;
}

} // namespace

TEST(PathText, ConstructionKeepsTheTextByteForByte)
{
    EXPECT_EQ(Path("a/./b").str(), "a/./b");
    EXPECT_STREQ(Path(std::string("x//y/")).c_str(), "x//y/");
    EXPECT_EQ(Path("a/./b").size(), 5u);
    Path path("abc");
    path.clear();
    EXPECT_TRUE(path.empty());
    EXPECT_STREQ(path.c_str(), "");
}

TEST(PathText, PosixFormCollapsesSeparatorRuns)
{
    // Each run of slashes shrinks to one, including those at the start and end, so a trailing
    // slash survives.
    EXPECT_EQ(Path("//a//b/").posix_str(), "/a/b/");
    EXPECT_EQ(Path("///").posix_str(), "/");
    EXPECT_EQ(Path("a//b").posix_str(), "a/b");
    EXPECT_EQ(Path("").posix_str(), "");
}

TEST(PathCompare, ComparesElementsNotText)
{
    struct Case {
        const char* left;
        const char* right;
        bool equal;
        bool less;
    };
    // A trailing slash adds an empty last element, so a/b sorts before a/b/. A dot is an element
    // too and is not dropped. Relative paths sort before absolute ones, which is why z is less
    // than /a. The byte 0xff sorts after b, so bytes compare as unsigned.
    const Case cases[] = {
        {"a//b", "a/b", true, false},  {"a/./b", "a/b", false, true},   {"a/b", "a/b/", false, true},
        {"z", "/a", false, true},      {"/a", "z", false, false},       {"a/b", "a/c", false, true},
        {"a/b", "a/b/c", false, true}, {"a/\xff", "a/b", false, false}, {"", "a", false, true},
        {"//x", "/x", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.left) + " vs " + c.right);
        EXPECT_EQ(Path(c.left) == Path(c.right), c.equal);
        EXPECT_EQ(Path(c.left) != Path(c.right), !c.equal);
        EXPECT_EQ(Path(c.left) < Path(c.right), c.less);
        // Equal paths must not be less in either direction, or an ordered map would keep them as
        // two keys.
        if (c.equal) {
            EXPECT_FALSE(Path(c.right) < Path(c.left));
        }
    }
}

TEST(PathCompare, EquivalentSpellingsAreOneMapKey)
{
    std::map<Path, int> byPath;
    byPath[Path("a//b")] = 1;
    // This finds the key stored as a//b and only overwrites its value, so the map keeps the first
    // spelling. The form with a trailing slash is a different key.
    byPath[Path("a/b")] = 2;
    byPath[Path("a/b/")] = 3;
    ASSERT_EQ(byPath.size(), 2u);
    EXPECT_EQ(byPath.begin()->second, 2);
    EXPECT_EQ(byPath.rbegin()->first.str(), "a/b/");
}

TEST(PathLexical, Normalize)
{
    // A double dot cancels the name before it. When names remain, the result keeps a trailing
    // slash, as in foo/./bar/.. giving foo/; when nothing remains, it is a single dot. Surplus
    // double dots stay in a relative path, so a/b/../../.. gives .., but vanish directly below the
    // root. An empty path stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"foo/./bar/..", "foo/"},
        {"foo/.///bar/../", "foo/"},
        {"a/..", "."},
        {"/../a", "/a"},
        {"../a/../..", "../.."},
        {"", ""},
        {"///", "/"},
        {"//a//b", "/a/b"},
        {"a/b/../../..", ".."},
        {"./", "."},
        {"a/../b/", "b/"},
        {"/..", "/"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(Path::normalize(input).str(), expected);
    }
}

TEST(PathLexical, ElementsOfOnePath)
{
    struct Case {
        const char* path;
        const char* dirname;
        const char* basename;
        const char* extension;
        const char* withoutExtension;
        const char* rootPath;
    };
    // A trailing slash means an empty basename, so the dirname of a/b/ is a/b. The extension
    // starts at the last dot of the basename: b.tar.gz gives .gz, and b. gives just the dot. A
    // name whose only dot comes first, such as .profile, has no extension, nor has the double dot.
    // Removing an extension leaves the other text alone, including doubled slashes.
    const Case cases[] = {
        {"a", "", "a", "", "a", ""},
        {"/", "/", "", "", "/", "/"},
        {"/a", "/", "a", "", "/a", "/"},
        {"a/b/", "a/b", "", "", "a/b/", ""},
        {"a//b", "a", "b", "", "a//b", ""},
        {"", "", "", "", "", ""},
        {"a/.profile", "a", ".profile", "", "a/.profile", ""},
        {"a/b.", "a", "b.", ".", "a/b", ""},
        {"/x/b.tar.gz", "/x", "b.tar.gz", ".gz", "/x/b.tar", "/"},
        {"a/..", "a", "..", "", "a/..", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Path path(c.path);
        EXPECT_EQ(path.dirname().str(), c.dirname);
        EXPECT_EQ(path.basename().str(), c.basename);
        EXPECT_EQ(path.extension(), c.extension);
        EXPECT_EQ(Path(path).removeExtension().str(), c.withoutExtension);
        EXPECT_EQ(path.rootPath().str(), c.rootPath);
        EXPECT_EQ(path.isAbsPath(), std::string(c.rootPath) == "/");
    }
}

TEST(PathLexical, Relative)
{
    // The shared leading elements are skipped, then each name left in the base costs one double
    // dot: from /a/b/c to /a/d, b and c give ../.. and d follows. Single dots and trailing slashes
    // in the base cost nothing. An empty result means there is no answer, either because only one
    // side is absolute or because the base climbs higher than its names allow, as a/../.. does.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"/a/d", "/a/b/c", "../../d"},
        {"/a/b/c", "/a/d", "../b/c"},
        {"a/b/c", "a", "b/c"},
        {"a/b/c", "a/b/c/x/y", "../.."},
        {"a/b", "a/b", "."},
        {"a//b", "a/b", "."},
        {"/a", "a", ""},
        {"a", "/a", ""},
        {"a/x", "a/../..", ""},
        {"a/b/", "a/b", "."},
        {"a/b", "a/b/", "."},
        {"a/x", "a/./b", "../x"},
    };
    for (const auto& [path, base, expected] : cases) {
        SCOPED_TRACE(std::string(path) + " from " + base);
        EXPECT_EQ(Path(path).relative(Path(base)).str(), expected);
    }
}

TEST(PathLexical, JoinAndConcat)
{
    // An absolute right side replaces the left one entirely. Otherwise one slash is inserted
    // unless the left side is empty or already ends in one, and joining an empty path therefore
    // turns a into a/. Slashes already present are not collapsed.
    const std::tuple<const char*, const char*, const char*> joins[] = {
        {"a", "/b", "/b"},    {"", "b", "b"},   {"a", "", "a/"},         {"a/", "b", "a/b"}, {"/", "b", "/b"},
        {"a//", "b", "a//b"}, {"a/", "", "a/"}, {"a", "b//c", "a/b//c"}, {"", "", ""},       {"/x/y", "//z", "//z"},
    };
    for (const auto& [left, right, expected] : joins) {
        SCOPED_TRACE(std::string(left) + " + " + right);
        // The overloads for a path, a string and a C string have to agree on every row.
        EXPECT_EQ(Path(left).join(Path(right)).str(), expected);
        EXPECT_EQ(Path(left).join(std::string(right)).str(), expected);
        EXPECT_EQ(Path(left).join(right).str(), expected);
    }
    // Unlike join, concat appends the raw text without a separator, which suits suffixes and can
    // produce doubled slashes.
    EXPECT_EQ(Path("a").concat(Path("b")).str(), "ab");
    EXPECT_EQ(Path("dir/f").concat(".temp").join("x").str(), "dir/f.temp/x");
    EXPECT_EQ(Path("a/").concat(std::string("/b")).str(), "a//b");
}

TEST(PathLexical, Contain)
{
    // Both sides are judged by their normal form and by whole elements. So /a/b/../../c counts as
    // /c and lies outside /a, and /a/bc is not inside /a/b. A path contains itself, and an empty
    // path matches only another empty one.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"/a/b/c", "/a/b", true},
        {"/a/b", "/a/b", true},
        {"/a/bc", "/a/b", false},
        {"/a/b/../c", "/a", true},
        {"/a/b/../../c", "/a", false},
        {"/a", "/a/b", false},
        {"", "", true},
        {"", "/a", false},
        {"/a", "", false},
        {"a/b", "/a", false},
        {"/a//b/./c", "/a/b/", true},
        {"/a/b/", "/a/b", true},
        {"/etc/passwd", "/", true},
        {"/", "/", true},
        {"a/../../x", "a", false},
    };
    for (const auto& [path, base, expected] : cases) {
        SCOPED_TRACE(std::string(path) + " in " + base);
        EXPECT_EQ(Path(path).contain(Path(base)), expected);
    }
}

TEST(PathLexical, SplitGivesTheElementsOfTheNormalForm)
{
    // The root is an element of its own, and the trailing slash leaves an empty last element. Dots
    // and doubled slashes are gone before the split.
    EXPECT_EQ(texts(Path("/a//b/./c/").split()), (std::vector<std::string>{"/", "a", "b", "c", ""}));
    EXPECT_EQ(texts(Path("x/../y").split()), (std::vector<std::string>{"y"}));
    EXPECT_EQ(texts(Path("///").split()), (std::vector<std::string>{"/"}));
    EXPECT_TRUE(Path("").split().empty());
}

TEST(PathLexical, DoubleDotIsAWholeElementOfTheStoredText)
{
    // The stored text is examined without normalizing, so a/../b counts although its normal form
    // is just b. Names that merely begin with two dots do not count.
    const std::pair<const char*, bool> cases[] = {
        {"a/../b", true}, {"a/..b", false}, {"...", false}, {"..", true}, {"/x/y/..", true}, {"a/./b", false},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Path(path).isContainDoubleDot(), expected);
    }
}

class PathDisk : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for every test, so each one starts with its own
    // directory.
    palisor::testing::TempDir _dir;
};

TEST_F(PathDisk, ExistsFollowsLinksAndRaisesOnRealErrors)
{
    const std::string file = _dir / "file";
    writeFile(file, "x");
    // The link itself is present but its target is not. Since the check follows links, the result
    // is false.
    ASSERT_EQ(::symlink((_dir / "missing").c_str(), (_dir / "dangling").c_str()), 0);

    EXPECT_TRUE(Path(file).exists());
    EXPECT_TRUE(Path(_dir.path()).exists());
    EXPECT_FALSE(Path(_dir / "missing").exists());
    EXPECT_FALSE(Path(_dir / "dangling").exists());
    try {
        // Looking below a regular file fails with ENOTDIR. That is raised rather than reported as
        // false, which is kept for names that are simply missing.
        Path(file + "/below").exists();
        FAIL() << "a name below a regular file must raise";
    } catch (const ex::NotDir& error) {
        EXPECT_NE(std::string(error.what()).find("access file failed. path=[" + file + "/below]"), std::string::npos);
        EXPECT_EQ(error.getErrorCode(), ENOTDIR);
    }
}

TEST_F(PathDisk, ExistsRaisesWithoutSearchPermission)
{
    const std::string closed = _dir / "closed";
    ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
    // The parent is opened to others so that the unprivileged user gets as far as the closed
    // directory and is refused there, not one level higher.
    ASSERT_EQ(::chmod(_dir.path().c_str(), 0755), 0);
    palisor::testing::runAsUnprivileged([&] { EXPECT_THROW(Path(closed + "/x").exists(), ex::NoPerm); });
}

TEST_F(PathDisk, FileSizeIsThatOfTheNameItself)
{
    const std::string target = _dir / "target";
    writeFile(target, std::string(1000, 'z'));
    ASSERT_EQ(::symlink(target.c_str(), (_dir / "link").c_str()), 0);

    EXPECT_EQ(Path(target).getFileSize(), 1000u);
    // A symbolic link's own size is the length of the target path it stores, not the 1000 bytes of
    // the file it points to.
    EXPECT_EQ(Path(_dir / "link").getFileSize(), target.size());
    EXPECT_THROW(Path(_dir / "missing").getFileSize(), ex::FileNotExist);
}

TEST_F(PathDisk, UnlinkRemovesAndRaisesForAMissingName)
{
    const std::string file = _dir / "file";
    writeFile(file, "x");
    Path(file).unlink();
    EXPECT_FALSE(Path(file).exists());
    try {
        Path(file).unlink();
        FAIL() << "unlinking a missing name must raise";
    } catch (const ex::FileNotExist& error) {
        EXPECT_NE(std::string(error.what()).find("unlink failed. path=[" + file + "]"), std::string::npos);
    }
}

TEST_F(PathDisk, TouchCreatesOnlyWhatIsMissing)
{
    const std::string fresh = _dir / "fresh";
    Path(fresh).touch(false);
    struct stat created {};
    ASSERT_EQ(::stat(fresh.c_str(), &created), 0);
    EXPECT_TRUE(S_ISREG(created.st_mode));
    EXPECT_EQ(created.st_size, 0);
    EXPECT_EQ(created.st_mode & 0111, 0u) << "a touched file is not executable";

    const std::string existing = _dir / "existing";
    writeFile(existing, "keep");
    // Times far in the past, and different from each other, make any update or mix-up of the two
    // visible.
    const struct timespec oldTimes[2] = {{1000000, 0}, {2000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, existing.c_str(), oldTimes, 0), 0);
    // With true an existing file is accepted and left as it is: neither its content nor its times
    // change, unlike with the touch command.
    Path(existing).touch(true);
    struct stat after {};
    ASSERT_EQ(::stat(existing.c_str(), &after), 0);
    EXPECT_EQ(readFile(existing), "keep");
    EXPECT_EQ(after.st_atim.tv_sec, 1000000);
    EXPECT_EQ(after.st_mtim.tv_sec, 2000000);

    try {
        Path(existing).touch(false);
        FAIL() << "touch(false) of an existing file must raise";
    } catch (const ex::InvalidArgument& error) {
        EXPECT_TRUE(std::string(error.what()).ends_with(" touch file is existed."));
        EXPECT_EQ(error.what()[0], '[');
    }
    // An existing directory is accepted as well, but missing parent directories are not created.
    EXPECT_NO_THROW(Path(_dir.path()).touch(true));
    EXPECT_THROW(Path(_dir / "no/such/dir").touch(true), ex::FileNotExist);
}

TEST(PathProcess, ExecutableAndWorkingDirectory)
{
    // This ties the test to the name of its binary, so renaming the build target means changing
    // the expected text here.
    EXPECT_EQ(Path::exePath().basename().str(), "perenna-core-test");
    EXPECT_TRUE(Path::exePath().isAbsPath());
    char buffer[4096];
    ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
    EXPECT_EQ(Path::cwd().str(), buffer);
}
