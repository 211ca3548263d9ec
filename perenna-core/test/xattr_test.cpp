/*
 * Checks that values set on a file through ExtendedAttributesManager can be read back, listed and
 * removed, whether they land in a "user." extended attribute or in a JSON side file beside the
 * target. Each fixture test starts with a temporary directory holding one file. A ScopedRefusal
 * makes attribute storage fail for as long as it lives, which steers values to the side file,
 * while raw system calls and direct writes to the side file inspect or plant state without going
 * through the manager. The parameterised suite at the end repeats the round trip on scratch file
 * systems mounted for the test.
 */
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "orvik/dir_util.h"
#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "orvik/os/fs_util.h"
#include "os/extended_attributes.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"
#include "support/scratch_file_system.h"
#include "support/xattr_refusal.h"

namespace {

using core_test::Refusal;
using core_test::ScopedRefusal;
using orvik::Path;
using orvik::os::ExtendedAttributesManager;

// Reads the attribute by system call, so a test can tell which of the two places holds a value.
// Any getxattr failure gives "<absent>", including ERANGE for a value longer than the 4096-byte
// buffer.
std::string rawAttribute(const std::string& path, const std::string& name)
{
    std::string value(4096, '\0');
    const ssize_t length = ::getxattr(path.c_str(), ("user." + name).c_str(), value.data(), value.size());
    return length < 0 ? std::string("<absent>") : value.substr(0, static_cast<size_t>(length));
}

// Finds out by setting an attribute, since support depends on where the temporary directory lives.
// The probe is removed again because the tests compare listNames with exact lists, where a
// left-over "probe" would show up.
bool supportsUserAttributes(const std::string& path)
{
    if (::setxattr(path.c_str(), "user.probe", "1", 1, 0) != 0) {
        return false;
    }
    ::removexattr(path.c_str(), "user.probe");
    return true;
}

class ExtendedAttributesTest : public ::testing::Test {
protected:
    // The target must exist before a manager is built on it, as the constructor throws
    // FileNotExist for a missing file.
    void SetUp() override { orvik::writeFile(_file, "content"); }

    std::string sideFile() const { return _dir / ".orvik_f.json"; }

    palisor::testing::TempDir _dir;
    // Initialised from _dir, so it must stay declared after it.
    const std::string _file = _dir / "f";
};

TEST_F(ExtendedAttributesTest, StoresUserAttributesWhereTheFileSystemHasThem)
{
    if (!supportsUserAttributes(_file)) {
        GTEST_SKIP() << "the test directory's file system has no user attributes";
    }
    const ExtendedAttributesManager attributes(_file);
    attributes.setString("k", "v");
    // The raw read shows that the manager adds the "user." prefix itself.
    EXPECT_EQ(rawAttribute(_file, "k"), "v");
    EXPECT_FALSE(Path(sideFile()).exists());
    // The second half of the pair tells whether the name was found, which keeps an absent name
    // apart from an empty value.
    EXPECT_EQ(attributes.getString("k"), std::make_pair(std::string("v"), true));
    EXPECT_EQ(attributes.listNames(), std::vector<std::string>{"k"});

    EXPECT_TRUE(attributes.removeName("k"));
    EXPECT_EQ(attributes.getString("k"), std::make_pair(std::string(), false));
    // Removing an absent name reports false and does not throw.
    EXPECT_FALSE(attributes.removeName("k"));
}

TEST_F(ExtendedAttributesTest, NameAndValueLimitsAreInclusive)
{
    struct Case {
        size_t nameLength;
        size_t valueLength;
        bool accepted;
    };
    // Names may have 1 to 127 characters here and values 0 to 1000 bytes: the first two rows sit
    // on the limits, the last two go one past a single limit each.
    const std::vector<Case> cases = {{127, 1000, true}, {1, 0, true}, {128, 1, false}, {1, 1001, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nameLength) + "/" + std::to_string(c.valueLength));
        // Each case gets its own file, so the check for an empty list after a rejected set cannot
        // see names from an earlier case.
        const std::string file = _dir / ("limits" + std::to_string(c.nameLength) + "_" + std::to_string(c.valueLength));
        orvik::writeFile(file, "");
        const ExtendedAttributesManager attributes(file);
        const std::string name(c.nameLength, 'n');
        const std::string value(c.valueLength, 'v');
        if (!c.accepted) {
            EXPECT_THROW(attributes.setString(name, value), orvik::exception::InvalidArgument);
            EXPECT_TRUE(attributes.listNames().empty());
            continue;
        }
        attributes.setString(name, value);
        EXPECT_EQ(attributes.getString(name), std::make_pair(value, true));
    }
    const ExtendedAttributesManager attributes(_file);
    // An overlong name throws when set, but a lookup simply reports it as not found.
    EXPECT_EQ(attributes.getString(std::string(128, 'n')), std::make_pair(std::string(), false));
}

TEST_F(ExtendedAttributesTest, WithoutAttributesValuesGoToTheSideFileAsBase64)
{
    // A default Refusal turns away every name this test uses, so all values take the side file
    // path.
    const ScopedRefusal noAttributes(Refusal{});
    const ExtendedAttributesManager attributes(_file);
    // A zero byte and a byte that is not valid UTF-8 could not be kept as plain JSON text. The
    // bits 00000000 11111111 split into 000000, 001111 and 1111 padded to 111100, which gives
    // "AP8=".
    const std::vector<std::byte> bytes = {std::byte{0x00}, std::byte{0xFF}};
    attributes.setBytes("a", bytes);

    // Pins the exact text, including the tab and the spaces round the colon, so a change of JSON
    // writer settings fails here.
    EXPECT_EQ(orvik::readFile(sideFile()), "{\n\t\"a\" : \"AP8=\"\n}");
    EXPECT_EQ(attributes.getBytes("a"), std::make_pair(bytes, true));
    EXPECT_EQ(attributes.listNames(), std::vector<std::string>{"a"});
    attributes.setString("empty", "");
    EXPECT_EQ(attributes.getString("empty"), std::make_pair(std::string(), true));

    EXPECT_TRUE(attributes.removeName("a"));
    EXPECT_TRUE(attributes.removeName("empty"));
    // Removing the last member leaves an empty object; the side file itself stays.
    EXPECT_EQ(orvik::readFile(sideFile()), "{}");
    EXPECT_EQ(attributes.getBytes("a"), std::make_pair(std::vector<std::byte>(), false));
    EXPECT_FALSE(attributes.removeName("a"));
}

TEST_F(ExtendedAttributesTest, SideFileSitsBesideTheFileUnderItsBaseName)
{
    const ScopedRefusal noAttributes(Refusal{});
    ::mkdir((_dir / "d").c_str(), 0755);
    // The base name is whatever follows the last slash. "123.bucket" keeps its extension, and "d/"
    // has an empty base name, so its side file lies inside the directory as ".orvik_.json".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {_dir / "123.bucket", _dir / ".orvik_123.bucket.json"},
        {_dir / "d/", _dir / "d/.orvik_.json"},
    };
    for (const auto& [target, expectedSideFile] : cases) {
        SCOPED_TRACE(target);
        // The directory already exists at this point, so only the plain file is created.
        if (!Path(target).exists()) {
            orvik::writeFile(target, "");
        }
        ExtendedAttributesManager(target).setString("k", "v");
        EXPECT_TRUE(Path(expectedSideFile).exists());
    }
}

TEST_F(ExtendedAttributesTest, RefusedAttributeGoesToTheSideFileAndIsListedAfterTheOthers)
{
    if (!supportsUserAttributes(_file)) {
        GTEST_SKIP() << "the test directory's file system has no user attributes";
    }
    // These three errors mean the attribute cannot be stored there, and the manager answers each
    // by falling back to the side file.
    for (const int refusedErrno : {ERANGE, ENOSPC, EOPNOTSUPP}) {
        SCOPED_TRACE(refusedErrno);
        const std::string file = _dir / ("refused" + std::to_string(refusedErrno));
        orvik::writeFile(file, "");
        // The refusal matches the full attribute name with its prefix, so "a" and "c" are still
        // stored as attributes.
        const ScopedRefusal refuseB(Refusal{{"user.b"}, refusedErrno});
        const ExtendedAttributesManager attributes(file);
        attributes.setString("a", "1");
        attributes.setString("b", "2");
        attributes.setString("c", "3");

        EXPECT_EQ(rawAttribute(file, "b"), "<absent>");
        EXPECT_EQ(attributes.getString("b"), std::make_pair(std::string("2"), true));
        const std::vector<std::string> names = attributes.listNames();
        // Stops the test here on a wrong count, because the next lines index up to names[2].
        ASSERT_EQ(names.size(), 3u);
        // The system lists attributes in no promised order, so the first two names are compared as
        // a set. Only the side file's place at the end is fixed.
        EXPECT_EQ((std::set<std::string>{names[0], names[1]}), (std::set<std::string>{"a", "c"}));
        EXPECT_EQ(names[2], "b");
    }
    // EPERM is no reason to fall back: the set must fail with NoPerm.
    const ScopedRefusal refuseB(Refusal{{"user.b"}, EPERM});
    EXPECT_THROW(ExtendedAttributesManager(_file).setString("b", "x"), orvik::exception::NoPerm);
}

TEST_F(ExtendedAttributesTest, ANameLivesInOnePlaceOnly)
{
    if (!supportsUserAttributes(_file)) {
        GTEST_SKIP() << "the test directory's file system has no user attributes";
    }
    const ExtendedAttributesManager attributes(_file);
    attributes.setString("k", "old");
    {
        // The new value goes to the side file; the old attribute must not shadow it.
        const ScopedRefusal refuseK(Refusal{{"user.k"}, ENOSPC});
        attributes.setString("k", "new");
    }
    // Falling back must also delete the old attribute. Lookups try attributes first, so a
    // left-over "old" would hide "new".
    EXPECT_EQ(rawAttribute(_file, "k"), "<absent>");
    EXPECT_EQ(attributes.getString("k"), std::make_pair(std::string("new"), true));

    // Stored as an attribute again: the side file's copy must not come back after a removal.
    attributes.setString("k", "newer");
    // A single entry shows that the side file's member was dropped when the attribute was stored
    // again; otherwise "k" would be held twice.
    EXPECT_EQ(attributes.listNames(), std::vector<std::string>{"k"});
    EXPECT_TRUE(attributes.removeName("k"));
    EXPECT_EQ(attributes.getString("k"), std::make_pair(std::string(), false));
}

TEST_F(ExtendedAttributesTest, BrokenSideFileFailsOnlyLookupsThatReachIt)
{
    if (!supportsUserAttributes(_file)) {
        GTEST_SKIP() << "the test directory's file system has no user attributes";
    }
    const ExtendedAttributesManager attributes(_file);
    attributes.setString("x", "kept");
    orvik::writeFile(sideFile(), "{ not json");
    // Found as an attribute, so the broken side file does not matter.
    EXPECT_EQ(attributes.getString("x"), std::make_pair(std::string("kept"), true));
    // "y" is no attribute, so the lookup goes on to the side file and fails there. Listing needs
    // both places and therefore fails as well.
    EXPECT_THROW(attributes.getString("y"), orvik::exception::DataCorrupt);
    EXPECT_THROW(attributes.listNames(), orvik::exception::DataCorrupt);
}

// Whatever a damaged side file holds, every path that reads it reports the data-corrupt class,
// never the JSON library's own error.
TEST_F(ExtendedAttributesTest, DamagedSideFileIsReportedAsCorruptData)
{
    const ScopedRefusal noAttributes(Refusal{});
    const ExtendedAttributesManager attributes(_file);
    // In order: text that is not JSON, an object cut off before its closing brace, an array and a
    // string in place of the object, and a proper object whose member is not a string.
    for (const std::string damaged : {"{ not json", "{\"y\": \"eQ==\"", "[1, 2]", "\"text\"", "{\"y\": [1]}"}) {
        SCOPED_TRACE(damaged);
        orvik::writeFile(sideFile(), damaged);
        EXPECT_THROW(attributes.getString("y"), orvik::exception::DataCorrupt);
        // In the last case only the member's value is wrong, so just the lookup of that member is
        // expected to throw. The calls below are checked only where the document as a whole is
        // unusable.
        if (damaged != "{\"y\": [1]}") {
            EXPECT_THROW(attributes.listNames(), orvik::exception::DataCorrupt);
            EXPECT_THROW(attributes.setString("z", "v"), orvik::exception::DataCorrupt);
            EXPECT_THROW(attributes.removeName("y"), orvik::exception::DataCorrupt);
        }
        // EXPECT_THROW cannot look at the message, so the lookup is repeated to check that the
        // error names the side file.
        try {
            attributes.getString("y");
        } catch (const orvik::exception::DataCorrupt& e) {
            EXPECT_NE(std::string(e.what()).find(sideFile()), std::string::npos) << e.what();
        }
        EXPECT_EQ(orvik::readFile(sideFile()), damaged); // never rewritten
    }
}

TEST_F(ExtendedAttributesTest, OversizedValuesAreReportedNotTruncated)
{
    const std::string tooLong(1001, 'z');
    // Written by hand, because setString would reject a value one byte over the limit of 1000.
    orvik::writeFile(sideFile(), "{\"big\": \"" + orvik::toBase64(tooLong, orvik::Base64Mode::STANDARD) + "\"}");
    {
        const ScopedRefusal noAttributes(Refusal{});
        try {
            ExtendedAttributesManager(_file).getString("big");
            FAIL() << "a 1001-byte member was accepted";
        } catch (const orvik::exception::Exception& e) {
            // Compares the exact class name: an oversized value is reported as the base exception,
            // not as DataCorrupt.
            EXPECT_EQ(e.getExceptionName(), "orvik::exception::Exception");
            EXPECT_NE(std::string(e.what()).find("corrupted extended attributes, path=" + _file), std::string::npos)
                << e.what();
        }
    }
    // Set by another program beyond the manager's limit.
    if (::setxattr(_file.c_str(), "user.long", tooLong.data(), tooLong.size(), 0) == 0) {
        // Runs only if the file system accepted the raw attribute, so the side file half above is
        // tested everywhere.
        EXPECT_THROW(ExtendedAttributesManager(_file).getString("long"), orvik::exception::Exception);
    }
}

TEST_F(ExtendedAttributesTest, MissingFileIsRefused)
{
    EXPECT_THROW(ExtendedAttributesManager(_dir / "missing"), orvik::exception::FileNotExist);
}

TEST_F(ExtendedAttributesTest, ConcurrentSideFileWritersLoseNothing)
{
    // Sends both writers to one side file. Each set has to keep the members already there, so
    // writers that did not take turns would overwrite each other's names.
    const ScopedRefusal noAttributes(Refusal{});
    constexpr int Writers = 2;
    constexpr int NamesPerWriter = 150;
    std::vector<pid_t> children;
    for (int writer = 0; writer < Writers; ++writer) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must end in _exit. Returning or throwing would let it carry on with the loop
        // and the rest of the test program, so failures are passed to the parent as exit status 1.
        if (pid == 0) {
            int status = 0;
            try {
                const ExtendedAttributesManager attributes(_file);
                for (int i = 0; i < NamesPerWriter; ++i) {
                    attributes.setString("w" + std::to_string(writer) + "_" + std::to_string(i), "v");
                }
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The names differ by writer and index, from w0_0 to w1_149, so any lost update leaves fewer
    // than 2 * 150 = 300.
    EXPECT_EQ(ExtendedAttributesManager(_file).listNames().size(), static_cast<size_t>(Writers * NamesPerWriter));
    // The two entries are the target "f" and its side file.
    EXPECT_EQ(orvik::os::listDirectory(_dir.path()).size(), 2u) << "a temporary side file was left behind";
}

class XattrRealFileSystemTest : public ::testing::TestWithParam<orvik::test::ScratchFileSystem> {};

// Real file systems that refuse attributes: none at all, none in the "user." namespace, or too
// little room for them.
TEST_P(XattrRealFileSystemTest, EveryValueIsKeptWhereverItLands)
{
    const palisor::testing::TempDir work;
    palisor::testing::runInPrivateMounts({work.path()}, [&] {
        const std::string mountDir = orvik::test::mountScratch(GetParam(), work.path());
        // Without a mounted file system the body ends early and no check runs.
        if (mountDir.empty()) {
            return;
        }
        const std::string file = mountDir + "/data";
        orvik::writeFile(file, "x");
        const ExtendedAttributesManager attributes(file);
        std::set<std::string> expected;
        for (int i = 0; i < 4; ++i) {
            const std::string name = "value" + std::to_string(i);
            // Each value has the largest accepted size and its own letter, 'a' to 'd', so four of
            // them ask for 4000 bytes and a mix-up between names would show.
            attributes.setString(name, std::string(1000, static_cast<char>('a' + i)));
            expected.insert(name);
        }
        const std::vector<std::string> names = attributes.listNames();
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
        // The set comparison above hides duplicates; the count shows that no name is listed from
        // both places.
        EXPECT_EQ(names.size(), expected.size());
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(attributes.getString("value" + std::to_string(i)),
                      std::make_pair(std::string(1000, static_cast<char>('a' + i)), true));
        }
        // Proves that the file system really refused at least one value, without which the test
        // would say nothing about falling back.
        EXPECT_TRUE(Path(mountDir + "/.orvik_data.json").exists()) << "nothing fell back to the side file";
        EXPECT_TRUE(attributes.removeName("value3"));
        EXPECT_EQ(attributes.getString("value3").second, false);
    });
}

INSTANTIATE_TEST_SUITE_P(ExtendedAttributes, XattrRealFileSystemTest,
                         ::testing::Values(orvik::test::ScratchFileSystem::Ramfs, orvik::test::ScratchFileSystem::Vfat,
                                           orvik::test::ScratchFileSystem::Ext4TinyXattrs),
                         [](const auto& info) { return std::string(orvik::test::scratchName(info.param)); });

} // namespace
