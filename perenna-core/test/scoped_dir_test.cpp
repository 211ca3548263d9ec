/*
 * Checks how ScopedDir lists a real directory that is built afresh for each test. The fixture
 * fills a temporary directory with two subdirectories and three files, and the tests drain it
 * through the different read calls, which all advance one shared position. Names begin with d for
 * directories and f for files, so the first letter tells the expected kind. Failed opens are told
 * apart by exception type.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/temp_dir.h"

namespace {

using orvik::Path;
using orvik::ScopedDir;

class ScopedDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(dir / "d1");
        std::filesystem::create_directories(dir / "d2");
        for (const char* name : {"f1", "f2", "f3"}) {
            std::ofstream(dir / name) << name;
        }
    }

    palisor::testing::TempDir dir;
};

TEST_F(ScopedDirTest, ReadersSplitEntriesAndNeverShowDotEntries)
{
    std::set<std::string> all;
    ScopedDir stream{Path(dir.path())};
    // A null name marks the end. The names go into a set because directory order is unspecified.
    while (const char* name = stream.read()) {
        all.insert(name);
    }
    EXPECT_EQ(all, (std::set<std::string>{"d1", "d2", "f1", "f2", "f3"}));

    ScopedDir dirs{Path(dir.path())};
    const std::vector<std::string> names = dirs.readDirEntries();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"d1", "d2"}));
    EXPECT_EQ(dirs.readEntry(), std::make_pair(std::string(), false)) << "all readers share the position";

    ScopedDir files{Path(dir.path())};
    std::vector<std::string> seen;
    files.readFileEntries([&seen](const std::string& name) {
        seen.push_back(name);
        // The name is pushed before the test, so the first call returns true (1 < 2) and the
        // second false (2 < 2), leaving one of the three files undelivered.
        return seen.size() < 2;
    });
    EXPECT_EQ(seen.size(), 2u) << "stops after the first false";
    EXPECT_GE(files.getFd(), 0);
    EXPECT_EQ(files.getPath().str(), dir.path());
}

TEST_F(ScopedDirTest, EntryKindsAndEmptyDirectories)
{
    ScopedDir stream{Path(dir.path())};
    // An empty name can only mean the end, since no real entry has one.
    for (auto entry = stream.readEntry(); !entry.first.empty(); entry = stream.readEntry()) {
        EXPECT_EQ(entry.second, entry.first[0] == 'd') << entry.first;
    }
    std::filesystem::create_directory(dir / "empty");
    ScopedDir empty{Path(dir / "empty")};
    EXPECT_EQ(empty.readEntry(), std::make_pair(std::string(), false));
    EXPECT_EQ(empty.read(), nullptr);

    // The stream is already drained, so the new owner must report the end as well.
    ScopedDir moved(std::move(empty));
    EXPECT_EQ(moved.read(), nullptr);
    EXPECT_EQ(empty.getPath().str(), dir / "empty") << "the source keeps its path";
}

TEST_F(ScopedDirTest, OpeningAFileOrNothingFails)
{
    EXPECT_THROW(ScopedDir{Path(dir / "f1")}, orvik::exception::NotDir);
    try {
        ScopedDir missing{Path(dir / "missing")};
        FAIL() << "opened a missing directory";
    } catch (const orvik::exception::FileNotExist& e) {
        EXPECT_NE(std::string(e.what()).find("failed to opendir[" + (dir / "missing") + "]"), std::string::npos);
    }
}

} // namespace
