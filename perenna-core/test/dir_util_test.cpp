/*
 * Checks functions that create, change, copy and remove directories, read and write whole files,
 * and hand a JSON parameter over through a file. Modes and existence are read straight from the
 * file system, and thrown errors are turned into a class name and a text to compare. Pushing a
 * parameter yields a path and a crc, and both are needed to pull it back. Those tests run with a
 * /tmp of their own, since the parameter folder has a fixed path there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "orvik/crc32.h"
#include "orvik/exception/exception"
#include "orvik/fmt.h"
#include "orvik/utility"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using orvik::Path;
using palisor::testing::TempDir;

// lstat reports a link itself and not its target. A path that cannot be examined gives 0, and the
// mask 07777 keeps the set-user-id bit that one test sets.
mode_t modeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// access() follows links and fails for one whose target is gone; the second check still finds such
// a link.
bool exists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0 || fs::is_symlink(path);
}

// The name of the class and the text of whatever `call` throws.
std::pair<std::string, std::string> failureOf(const std::function<void()>& call)
{
    // orvik exceptions give their own class name, other standard ones "std", and a call that
    // returns gives "none"; anything else passes through to the test.
    try {
        call();
    } catch (const orvik::exception::Exception& e) {
        return {e.getExceptionName(), e.what()};
    } catch (const std::exception& e) {
        return {"std", e.what()};
    }
    return {"none", ""};
}

// The umask belongs to the whole process, so the guard must be a named variable that lives as long
// as the calls it is meant for.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : _previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(_previous); }

private:
    mode_t _previous;
};

mode_t currentUmask()
{
    // The umask can be read only by setting it, so it is 0 for a moment until the next line puts
    // it back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

TEST(MkdirRecursiveTest, CreatesMissingLevelsWith0775WhateverTheUmask)
{
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "a").c_str(), 0700), 0);
    // With this mask a plain mkdir with mode 0775 would give 0700, so the expected modes show that
    // the mask is overcome, and the later check of the umask shows that it is left in place.
    const ScopedUmask strict(077);
    const Path made = orvik::mkdirRecursive(Path(dir.path()), Path("a/b/c"));
    EXPECT_EQ(made.str(), dir / "a/b/c");
    EXPECT_EQ(modeOf(dir / "a/b"), 0775u);
    EXPECT_EQ(modeOf(dir / "a/b/c"), 0775u);
    EXPECT_EQ(modeOf(dir / "a"), 0700u) << "existing directories are left as they are";
    EXPECT_EQ(currentUmask(), 077u);

    // An empty second argument gives back the base as it is, even when it does not exist.
    EXPECT_EQ(orvik::mkdirRecursive(Path("/no/such/base"), Path()).str(), "/no/such/base");
    EXPECT_FALSE(exists("/no/such/base"));

    // An absolute second argument replaces the joined path; only what is below the base is made.
    const Path pool = orvik::mkdirRecursive(Path(dir / "a"), Path(dir / "a/pool"));
    EXPECT_EQ(pool.str(), dir / "a/pool");
    EXPECT_TRUE(fs::is_directory(dir / "a/pool"));
}

TEST(MkdirRecursiveTest, FailuresNameTheComponent)
{
    TempDir dir;
    std::ofstream(dir / "file") << "x";
    fs::create_directory(dir / "target");
    fs::create_directory_symlink(dir / "target", dir / "link");
    const ScopedUmask mask(022);

    struct Case {
        std::string base;
        std::string rel;
        std::string className;
        std::string message;
    };
    // The base is not created: below a missing base the first mkdir fails with errno 2. For
    // file/sub the stat of the last component fails, while file alone can be examined and is found
    // not to be a directory. A link is refused even though its target is a directory.
    const std::vector<Case> cases = {
        {"relative/base", "a", "orvik::exception::InvalidArgument", "Invalid path base[relative/base]"},
        {dir / "missing", "a/b", "orvik::exception::FileNotExist",
         "failed to create directory[" + (dir / "missing/a") + "], errno=[2/"},
        {dir.path(), "file/sub", "orvik::exception::NotDir", "failed to stat[" + (dir / "file/sub") + "]"},
        {dir.path(), "file", "orvik::exception::Exception", "path[" + (dir / "file") + "] exists but not directory"},
        {dir.path(), "link/sub", "orvik::exception::Exception",
         "path[" + (dir / "link") + "] exists but not directory"},
    };
    for (const Case& c : cases) {
        const auto [className, message] = failureOf([&] { orvik::mkdirRecursive(Path(c.base), Path(c.rel)); });
        EXPECT_EQ(className, c.className) << c.base << " + " << c.rel;
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    EXPECT_EQ(currentUmask(), 022u);
    EXPECT_FALSE(exists(dir / "target/sub"));
}

TEST(MkdirRecursiveTest, ConcurrentCreationOfOneChainSucceedsEverywhere)
{
    TempDir dir;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // An exception that leaves a thread's function ends the process, so it is counted
            // instead. Threads that lose the race for a level find it already there and must go
            // on.
            try {
                orvik::mkdirRecursive(Path(dir.path()), Path("x/y/z/w"));
            } catch (...) {
                ++failures;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(fs::is_directory(dir / "x/y/z/w"));
}

TEST(PrepareDirTest, MakesTheParentsButNotTheFile)
{
    TempDir dir;
    EXPECT_EQ(orvik::prepareDir(Path(dir.path()), Path("a/f.txt")).str(), dir / "a/f.txt");
    EXPECT_TRUE(fs::is_directory(dir / "a"));
    EXPECT_FALSE(exists(dir / "a/f.txt"));
    EXPECT_EQ(orvik::prepareDir(Path(dir.path()), Path("top.txt")).str(), dir / "top.txt");

    EXPECT_NE(
        failureOf([] { orvik::prepareDir(Path("rel"), Path("f")); }).second.find("Invalid path base[rel], file[f]"),
        std::string::npos);
    EXPECT_EQ(failureOf([&] { orvik::prepareDir(Path(dir.path()), Path()); }).first,
              "orvik::exception::InvalidArgument");
}

TEST(PathComparisonTest, IsSamePathIsLexical)
{
    EXPECT_TRUE(orvik::isSamePath(Path("/a/b"), Path("/a/b")));
    EXPECT_TRUE(orvik::isSamePath(Path("/a//b"), Path("/a/b")));
    EXPECT_FALSE(orvik::isSamePath(Path("/a/b"), Path("/a/c")));
    EXPECT_FALSE(orvik::isSamePath(Path("a/b"), Path("/a/b")));
}

TEST(TreeFunctionsTest, ChmodHonoursTheIgnoreFunctionAndSurvivesLinkLoops)
{
    TempDir dir;
    const std::string root = dir / "t";
    fs::create_directories(root + "/keep/deep");
    fs::create_directories(root + "/change/deep");
    std::ofstream(root + "/keep/deep/f") << "x";
    std::ofstream(root + "/change/deep/f") << "x";
    // This link leads back to the root, so a walk that kept following it would go round without
    // end.
    fs::create_directory_symlink(root, root + "/change/loop");
    ::chmod((root + "/keep").c_str(), 0700);

    // Ignoring a directory also spares what is below it, as the check on keep/deep/f shows. The
    // empty function in the next call ignores nothing.
    orvik::chmod_recursively(Path(root), 0750, [&](const Path& p) { return p.str() == root + "/keep"; });
    EXPECT_EQ(modeOf(root), 0750u);
    EXPECT_EQ(modeOf(root + "/change"), 0750u);
    EXPECT_EQ(modeOf(root + "/change/deep/f"), 0750u);
    EXPECT_EQ(modeOf(root + "/keep"), 0700u);
    EXPECT_NE(modeOf(root + "/keep/deep/f"), 0750u);

    orvik::chmod_recursively(Path(root), 04711, {});
    for (const char* p : {"", "/keep", "/keep/deep", "/keep/deep/f", "/change/deep/f"}) {
        EXPECT_EQ(modeOf(root + p), 04711u) << p;
    }
    std::ofstream(dir / "single") << "x";
    orvik::chmod_recursively(Path(dir / "single"), 0600, {});
    EXPECT_EQ(modeOf(dir / "single"), 0600u);
}

TEST(TreeFunctionsTest, RemoveAndCopyUseTheStandardSemantics)
{
    TempDir dir;
    fs::create_directories(dir / "src/sub");
    std::ofstream(dir / "src/sub/f") << "data";
    std::ofstream(dir / "outside") << "keep me";
    fs::create_symlink(dir / "outside", dir / "src/link");

    orvik::cpdir_recursively(Path(dir / "src"), Path(dir / "dst"));
    EXPECT_EQ(palisor::testing::readFile(dir / "dst/sub/f"), "data");
    EXPECT_FALSE(fs::is_symlink(dir / "dst/link")) << "links are followed";
    EXPECT_EQ(palisor::testing::readFile(dir / "dst/link"), "keep me");
    // dst now holds the files, and the standard copy without an overwrite option refuses to
    // replace them.
    EXPECT_THROW(orvik::cpdir_recursively(Path(dir / "src"), Path(dir / "dst")), fs::filesystem_error);

    orvik::rmdir_recursively(Path(dir / "src"));
    EXPECT_FALSE(exists(dir / "src"));
    EXPECT_EQ(palisor::testing::readFile(dir / "outside"), "keep me");
    EXPECT_NO_THROW(orvik::rmdir_recursively(Path(dir / "src")));
}

TEST(WholeFileTest, ReadWriteAndSize)
{
    TempDir dir;
    // The length is given because the text holds a zero byte, at which a plain literal would end:
    // 6 + 1 + 7 + 1 = 15.
    const std::string content("binary\0content\n", 15);
    {
        // With no mask the modes seen below are the ones writeFile() asked for: 0644 by default,
        // 0600 when given.
        const ScopedUmask open(0);
        orvik::writeFile(Path(dir / "f"), content);
        orvik::writeFile(Path(dir / "secret"), "s", 0600);
    }
    EXPECT_EQ(modeOf(dir / "f"), 0644u);
    EXPECT_EQ(modeOf(dir / "secret"), 0600u);
    EXPECT_EQ(orvik::readFile(Path(dir / "f")), content);
    // Five bytes over fifteen: without truncation the old tail would still follow.
    orvik::writeFile(Path(dir / "f"), "short");
    EXPECT_EQ(orvik::readFile(Path(dir / "f")), "short");
    EXPECT_EQ(orvik::readFile(Path(dir / "secret")), "s");

    EXPECT_EQ(orvik::getFileSize(Path(dir / "f")), 5u);
    // The size of a link is the length of its target text, here one character, while f has five
    // bytes.
    fs::create_symlink("f", dir / "link");
    EXPECT_EQ(orvik::getFileSize(Path(dir / "link")), 1u) << "the link's own size";
    const auto [className, message] = failureOf([&] { orvik::getFileSize(Path(dir / "missing")); });
    EXPECT_EQ(className, "orvik::exception::FileNotExist");
    EXPECT_NE(message.find("lstat path [" + (dir / "missing") + "] failed"), std::string::npos);
    EXPECT_THROW(orvik::readFile(Path(dir / "missing")), orvik::exception::FileNotExist);
}

const std::string ParamRoot = "/tmp/perenna_param";

Json::Value sampleParam()
{
    Json::Value param;
    param["job"] = "backup";
    param["ids"].append(1);
    param["ids"].append(2);
    return param;
}

TEST(ParamFileTest, RoundTripThroughAPrivateFile)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        const auto [path, crc] = orvik::pushParam(sampleParam());
        struct stat st {};
        ASSERT_EQ(::lstat(ParamRoot.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(modeOf(path.str()), 0600u);
        EXPECT_EQ(path.dirname().str(), ParamRoot);
        EXPECT_TRUE(std::regex_match(path.basename().str(), std::regex(std::to_string(::getpid()) + "_[0-9a-f]{8}")))
            << path.str();
        EXPECT_EQ(palisor::testing::readFile(path.str()), orvik::fmt::to_string(sampleParam()));

        Json::Value reference;
        reference["path"] = path.str();
        reference["crc"] = crc;
        // pullParam() takes either a JSON text with path and crc or the two values directly. The
        // last argument decides whether the file is removed: false leaves it for the second call,
        // true deletes it.
        EXPECT_EQ(orvik::pullParam(orvik::fmt::to_string(reference), false), sampleParam());
        EXPECT_TRUE(exists(path.str()));
        EXPECT_EQ(orvik::pullParam(path, crc, true), sampleParam());
        EXPECT_FALSE(exists(path.str()));
    });
}

TEST(ParamFileTest, RejectedContentIsRemovedWhenAskedTo)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        const auto [path, crc] = orvik::pushParam(sampleParam());
        // The file is intact and only the crc is off by one; it is deleted all the same, because
        // removal was asked for.
        const auto [className, message] = failureOf([&] { orvik::pullParam(path, crc + 1, true); });
        EXPECT_EQ(className, "orvik::exception::InvalidArgument");
        EXPECT_NE(message.find("param crc not match"), std::string::npos);
        EXPECT_FALSE(exists(path.str()));

        const std::string huge = ParamRoot + "/1_0000000a";
        std::ofstream(huge) << "";
        // truncate() extends the empty file to 67108865 bytes without writing data. The error is
        // about the size and not the crc, so the 0 passed below plays no part.
        ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(orvik::MaxParamSize) + 1), 0);
        EXPECT_NE(
            failureOf([&] { orvik::pullParam(Path(huge), 0, true); }).second.find("param size too large[67108865]"),
            std::string::npos);
        EXPECT_FALSE(exists(huge));

        EXPECT_THROW(orvik::pullParam(std::string(R"({"crc":1})"), true), orvik::exception::Exception);
        EXPECT_THROW(orvik::pullParam(std::string(R"({"path":"x","crc":"1"})"), true), orvik::exception::Exception);
    });
}

TEST(ParamFileTest, SizeLimitIsCheckedBeforeAnythingIsWritten)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        const Json::Value exact(std::string(orvik::MaxParamSize - 2, 'p')); // two quotes make it exact
        const auto [path, crc] = orvik::pushParam(exact);
        EXPECT_EQ(orvik::getFileSize(path), orvik::MaxParamSize);
        EXPECT_EQ(orvik::pullParam(path, crc, true).asString().size(), orvik::MaxParamSize - 2);

        // One character more than before: (MaxParamSize - 1) + 2 quotes = 67108865, one over the
        // limit of 67108864.
        const Json::Value tooLarge(std::string(orvik::MaxParamSize - 1, 'p'));
        EXPECT_NE(failureOf([&] { orvik::pushParam(tooLarge); }).second.find("param size too large[67108865]"),
                  std::string::npos);
        // The first file was removed by its pull, and the refused push left none behind.
        EXPECT_TRUE(fs::is_empty(ParamRoot));
    });
}

TEST(ParamFileTest, OnlyRootOwnedRegularFilesInsideTheDirectoryAreReadOrRemoved)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        orvik::pushParam(sampleParam()); // creates the directory
        const std::string text = orvik::fmt::to_string(sampleParam());
        std::ofstream("/tmp/outside") << text;
        fs::create_directory("/tmp/perenna_param/sub");
        std::ofstream("/tmp/perenna_param/sub/nested") << text;
        fs::create_symlink("/tmp/outside", ParamRoot + "/1_link");
        const std::string foreign = ParamRoot + "/1_foreign";
        std::ofstream(foreign) << text;
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);

        // The second path starts with the folder's name but leads out of it through "..". Removal
        // is asked for, and a parameter file with a wrong crc would be deleted, so the files still
        // being there shows that they were refused before that step.
        for (const std::string& path : {std::string("/tmp/outside"), ParamRoot + "/../outside",
                                        ParamRoot + "/sub/nested", ParamRoot + "/1_link", foreign}) {
            EXPECT_THROW(orvik::pullParam(Path(path), 0, true), orvik::exception::Exception) << path;
        }
        EXPECT_EQ(palisor::testing::readFile("/tmp/outside"), text);
        EXPECT_TRUE(exists("/tmp/perenna_param/sub/nested"));
        EXPECT_TRUE(exists(ParamRoot + "/1_link"));
        EXPECT_TRUE(exists(foreign));
    });
}

// A folder others could write to is never used: a reader refuses the files in it, and the next writer moves it aside
// whole and makes the folder again.
TEST(ParamFileTest, UnsafeParameterDirectoriesAreRefusedByReadersAndMovedAsideByWriters)
{
    // Name, content and crc are those of a valid parameter, so the state of the folder is the only
    // ground for refusal.
    const std::string planted = ParamRoot + "/1_00000001";
    const std::string text = orvik::fmt::to_string(sampleParam());
    const uint32_t crc = orvik::crc32(0, text.data(), text.size());
    const struct {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"world-writable",
         [&] {
             ASSERT_EQ(::mkdir(ParamRoot.c_str(), 0700), 0);
             // The umask would be taken off a mode given to mkdir(); chmod() sets 0777 exactly.
             ASSERT_EQ(::chmod(ParamRoot.c_str(), 0777), 0);
             std::ofstream(planted) << text;
         }},
        {"another owner",
         [&] {
             ASSERT_EQ(::mkdir(ParamRoot.c_str(), 0700), 0);
             std::ofstream(planted) << text;
             ASSERT_EQ(::chown(ParamRoot.c_str(), 65534, 65534), 0);
         }},
        {"link", [&] { fs::create_directory_symlink("/tmp/elsewhere", ParamRoot); }},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        palisor::testing::runInPrivateMounts({"/tmp"}, [&] {
            fs::create_directory("/tmp/elsewhere");
            entry.plant();
            // The link row plants no file, so it tests the writer alone.
            if (exists(planted)) {
                EXPECT_THROW(orvik::pullParam(Path(planted), crc, true), orvik::exception::NoPerm);
                EXPECT_TRUE(exists(planted));
            }
            const auto [path, pushedCrc] = orvik::pushParam(sampleParam());
            EXPECT_EQ(orvik::pullParam(path, pushedCrc, true), sampleParam());
            struct stat st {};
            ASSERT_EQ(::lstat(ParamRoot.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_TRUE(fs::is_empty("/tmp/elsewhere"));
            size_t aside = 0;
            for (const std::string& name : palisor::testing::namesIn("/tmp")) {
                // rfind() with position 0 matches only at the start, so this counts names with the
                // prefix. Exactly one means that the folder was moved once and kept, not deleted.
                aside += name.rfind("perenna_param.taken-", 0) == 0 ? 1 : 0;
            }
            EXPECT_EQ(aside, 1u);
        });
    }
}

} // namespace
