/*
 * Checks moving items into a trash bin and clearing the bin, on real directories below a temporary
 * root. What must hold when a call returns, such as the item being gone from its old place, is
 * asserted at once; the outcome of the background removal is awaited by polling the bin. Entry
 * names consist of a name, a process id and a time, and the tests plant older entries in that form
 * to see which ones are kept.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/path.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "zelmdedup-engine/repository/trash_bin.h"

using palisor::testing::eventually;
using palisor::testing::expectError;
using palisor::testing::namesIn;
using namespace DedupEngine;
namespace fs = std::filesystem;

namespace {

// Removal runs in detached processes: wait, in short steps, until the bin holds exactly `expected`.
void expectBinBecomes(const std::string& bin, std::vector<std::string> expected)
{
    // The lists are compared position by position, so callers may pass the names in any order.
    std::sort(expected.begin(), expected.end());
    eventually([&] { return namesIn(bin) == expected; }, std::chrono::seconds(20));
    // Checking again after the wait turns a timeout into a failure that prints both lists.
    EXPECT_EQ(namesIn(bin), expected);
}

// A directory tree with a few files, as a repository area looks.
void makeArea(const std::string& path)
{
    fs::create_directories(path + "/Pool/sub");
    std::ofstream(path + "/Pool/a.buk") << "data";
    std::ofstream(path + "/Pool/sub/b.buk") << "data";
}

} // namespace

class TrashBinTest : public ::testing::Test {
protected:
    // Members are constructed in the order of declaration: _data needs _root, and _bin needs
    // _data, so the order must stay.
    palisor::testing::TempDir _root;
    const std::string _data = _root / "@data";
    const std::string _bin = _data + "/trashbin";

    // The bin itself is not created here, because some tests depend on it being absent.
    void SetUp() override { fs::create_directory(_data); }
};

TEST_F(TrashBinTest, MissingItemIsIgnoredWithoutCreatingTheBin)
{
    moveToTrashBin(_data + "/@data_unlink", true, 0, _bin, "");
    EXPECT_FALSE(fs::exists(_bin));
}

TEST_F(TrashBinTest, MissingItemIsAnErrorUnlessIgnored)
{
    EXPECT_THROW(moveToTrashBin(_data + "/@data_unlink", false, 0, _bin, ""), orvik::exception::FileNotExist);
}

TEST_F(TrashBinTest, ItemsOutsideTheBinsParentAreRefused)
{
    makeArea(_root / "outside");
    makeArea(_data + "/@data_write");
    fs::create_directory(_bin);
    // The parent is refused with and without a trailing slash, and so is the bin. The last path
    // starts with the parent's text but leaves it through "..", so a plain prefix comparison would
    // let it pass.
    const std::string refused[] = {_root / "outside", _root.path(), _data, _data + "/", _bin, _data + "/../outside"};
    for (const std::string& path : refused) {
        SCOPED_TRACE(path);
        expectError<orvik::exception::InvalidArgument>([&] { moveToTrashBin(path, true, 0, _bin, ""); },
                                                       "path is out of trash bin folder[" + path + "][" + _bin + "]");
    }
    // Here the item is acceptable and the entry name is not: "../escaped" would land beside the
    // bin instead of in it.
    EXPECT_THROW(moveToTrashBin(_data + "/@data_write", true, 0, _bin, "../escaped"),
                 orvik::exception::InvalidArgument);
    EXPECT_TRUE(fs::exists(_root / "outside/Pool/a.buk"));
    EXPECT_TRUE(fs::exists(_data + "/@data_write/Pool/a.buk"));
    EXPECT_TRUE(namesIn(_bin).empty());
}

TEST_F(TrashBinTest, TrashedItemGetsAUniqueNameAndIsRemovedInTheBackground)
{
    const std::string area = _data + "/@data_write/Pool";
    makeArea(area);
    fs::create_directory(_bin);
    // Earlier trashed copies of the same name go as well; other names and names without a time stay.
    for (const char* name : {"Pool_17_100.5", "Pool_17_100.6", "Pool_junk", "Hot_17_100.5"}) {
        makeArea(_bin + "/" + name);
    }

    const auto before = std::chrono::system_clock::now();
    moveToTrashBin(area, true, 0, _bin, "");
    EXPECT_FALSE(fs::exists(area));

    // The detached removal may already have taken the new entry; while it is there, its name carries this
    // process's id and the time it was trashed.
    const std::string ownPrefix = "Pool_" + std::to_string(::getpid()) + "_";
    const std::regex entry(ownPrefix + "([0-9]+)\\.([0-9]+)");
    for (const std::string& name : namesIn(_bin)) {
        if (name.rfind(ownPrefix, 0) != 0) {
            continue;
        }
        std::smatch match;
        ASSERT_TRUE(std::regex_match(name, match, entry)) << name;
        // The name carries whole seconds, so one second of slack absorbs the rounding of the start
        // time.
        EXPECT_GE(std::stoll(match[1]), std::chrono::system_clock::to_time_t(before) - 1) << name;
    }

    expectBinBecomes(_bin, {"Hot_17_100.5", "Pool_junk"});
}

TEST_F(TrashBinTest, PreserveCountKeepsTheNewestEntries)
{
    const std::string area = _data + "/@data_rebuild";
    makeArea(area);
    fs::create_directory(_bin);
    for (const char* name : {"state_9_300.1", "state_9_100.2", "state_9_200.3"}) {
        makeArea(_bin + "/" + name);
    }

    // A count of 2 keeps the new entry and the one with time 300; 200 and 100 go. The entries were
    // created in the order 300, 100, 200, so choosing by creation order would wrongly keep 200.
    moveToTrashBin(area, true, 2, _bin, "state");

    // The new entry is one of the two preserved, so it can be looked up directly after the call
    // without racing the removal.
    const std::vector<std::string> names = namesIn(_bin);
    const auto newest = std::find_if(names.begin(), names.end(), [](const std::string& name) {
        return name.starts_with("state_" + std::to_string(::getpid()) + "_");
    });
    ASSERT_NE(newest, names.end()) << ::testing::PrintToString(names);
    expectBinBecomes(_bin, {*newest, "state_9_300.1"});
}

TEST_F(TrashBinTest, ClearTrashBinReplacesTheBinByAnEmptyOne)
{
    makeArea(_bin + "/Pool_1_1.1");
    makeArea(_bin + "/Pool_junk");

    clearTrashBin(_bin);

    EXPECT_TRUE(fs::is_directory(_bin));
    // The .temp sibling is where a clear renames the old bin, and it must be gone on return.
    EXPECT_FALSE(fs::exists(_bin + ".temp"));
    expectBinBecomes(_bin, {});
}

TEST_F(TrashBinTest, ClearTrashBinOfAMissingBinDoesNothing)
{
    clearTrashBin(_bin);
    EXPECT_FALSE(fs::exists(_bin));
    EXPECT_EQ(namesIn(_data), std::vector<std::string>{});
}

TEST_F(TrashBinTest, ClearTrashBinFinishesAnInterruptedClear)
{
    // A previous clear stopped after renaming the old bin; the bin has filled up again since.
    makeArea(_bin + ".temp/Pool_1_1.1");
    // With both directories filled, renaming the bin onto .temp would fail because the target is
    // not empty, so the leftover has to be dealt with first.
    makeArea(_bin + "/Pool_2_2.2");

    clearTrashBin(_bin);

    EXPECT_FALSE(fs::exists(_bin + ".temp"));
    expectBinBecomes(_bin, {});
}
