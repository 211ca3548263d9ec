/*
 * Drives a HotManager through rounds of adding samples, flushing and committing inside a temporary
 * directory. A flush returns the new table of hot ids together with a plan naming the files it
 * wrote under the write directory. The fixture then carries out that plan, moving files into the
 * hot directory, and the tests read them back through HotIndexIterator. A flush that should merge
 * with earlier output therefore depends on the earlier plan having been committed.
 */
#include "repository/hot_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <string>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "support/hot_records.h"
#include "support/local_io.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;

using namespace hot_test;
namespace fs = std::filesystem;
namespace dedup = orvik::exception::DedupEngine;

namespace {

class HotManagerTest : public ::testing::Test {
protected:
    HotManagerTest() { fs::create_directories(write.str()); }

    // Carries out the plan as a commit does.
    void commit(const HotTempFile& plan) const
    {
        // The moves run in the order getFileMoved lists them, so the plan alone decides whether a
        // deletion comes before a rename.
        FileMovedList moves;
        plan.getFileMoved(hot, write, moves);
        for (const FileMoved& move : moves) {
            moveFile(move, false);
        }
    }

    size_t recordsIn(uint16_t hotID, bool cand) const
    {
        return HotIndexIterator(hot, hotID, cand, OpenAction::Read, localIo()).size();
    }

    // Must stay declared before the two paths, because members are initialised in declaration
    // order and both paths are built from it.
    palisor::testing::TempDir dir;
    const orvik::Path hot{dir.path()};
    const orvik::Path write{dir / "write"};
};

} // namespace

TEST_F(HotManagerTest, BufferedCandidatesBecomeCandidateFiles)
{
    // Hot id 5 appears twice, with minimum popularity 10 and then 99. Only the first counts: of
    // popularities 9, 10 and 0, the sample with 10 passes, whereas 99 would drop them all. Hot id
    // 6 has no entry, so its minimum ends up as 1, which keeps popularity 1 and drops 0.
    HotManager manager(MaxRec, hot, {{5, 10, 0}, {5, 99, 0}});
    manager.add({sampleOf(5, 1, 9), sampleOf(5, 2, 10), sampleOf(5, 3, 0), sampleOf(6, 4, 1), sampleOf(6, 5, 0)});
    auto [table, plan] = manager.flush(write);
    const std::list<HotInfo> expected{{5, 10, HotInfo::ST_CAND_FILE}, {6, 1, HotInfo::ST_CAND_FILE}};
    EXPECT_EQ(table, expected) << "the first entry of a hot id counts; minima stay below a full selection";
    EXPECT_EQ(plan._candList, (std::list<uint16_t>{5, 6}));
    EXPECT_TRUE(plan._idxList.empty());
    commit(plan);
    EXPECT_EQ(recordsIn(5, true), 1U) << "below the threshold and popularity 0 are dropped";
    EXPECT_EQ(recordsIn(6, true), 1U);

    // Nothing changed: nothing written, the same table.
    auto [again, empty] = manager.flush(write);
    EXPECT_EQ(again, expected);
    EXPECT_TRUE(empty._candList.empty() && empty._idxList.empty() && empty._delCandList.empty());

    // More candidates merge with the committed file.
    manager.add({sampleOf(6, 7, 3)});
    auto [merged, mergePlan] = manager.flush(write);
    commit(mergePlan);
    // One record comes from the first commit and one from the new sample, so the flush read the
    // committed file back instead of overwriting it.
    EXPECT_EQ(recordsIn(6, true), 2U);
}

TEST_F(HotManagerTest, LoadedIndexReplacesItsCandidateFile)
{
    writeHotFile(getHotIndexPath(hot, 2), hotRecords(2, 0, 4, 10), true);
    writeHotFile(getHotCandPath(hot, 2), hotRecords(2, 50, 2, 20), true);
    HotManager manager(MaxRec, hot, {{2, 10, HotInfo::ST_INDEX_FILE | HotInfo::ST_CAND_FILE}});
    manager.add({sampleOf(2, 60, 10)});
    const HotIndexRead read = manager.loadHotIndexRead(2);
    // Four records from the index file, two from the candidate file and one buffered sample add up
    // to 7.
    EXPECT_EQ(read.data().records().size(), 7U) << "index file, candidate file and buffer";
    EXPECT_NE(read.find(keyOf(60).data()), nullptr);
    EXPECT_EQ(manager.getHotIndex(2)->data().records().size(), 7U);
    // Once the index is loaded, samples go straight into it. Popularity 9 is under the minimum of
    // 10 and is dropped, while 10 is taken, so 7 becomes 8.
    manager.add({sampleOf(2, 61, 9), sampleOf(2, 62, 10)});
    EXPECT_EQ(manager.getHotIndex(2)->data().records().size(), 8U) << "the index's own minimum decides";

    auto [table, plan] = manager.flush(write);
    // The written index already holds the candidates, so the candidate flag leaves the state and
    // the old candidate file is listed for deletion.
    EXPECT_EQ(table, (std::list<HotInfo>{{2, 10, HotInfo::ST_INDEX_FILE}}));
    EXPECT_EQ(plan._idxList, std::list<uint16_t>{2});
    EXPECT_EQ(plan._delCandList, std::list<uint16_t>{2});
    FileMovedList moves;
    plan.getFileMoved(hot, write, moves);
    // A deletion has an empty source and names its target as the destination. It comes before the
    // rename of the new index.
    const FileMovedList expected{
        {orvik::Path(), getHotCandPath(hot, 2), MoveFile::SAFE_UNLINK},
        {getHotIndexPath(write, 2), getHotIndexPath(hot, 2), MoveFile::FORCE_RENAME},
    };
    EXPECT_EQ(moves, expected);
    EXPECT_EQ(plan.getCommitFile(write), std::list<orvik::Path>{getHotIndexPath(write, 2)});
    EXPECT_EQ(plan.getUnlinkFile(hot), std::list<orvik::Path>{getHotCandPath(hot, 2)});
    commit(plan);
    EXPECT_FALSE(fs::exists(getHotCandPath(hot, 2).str()));
    EXPECT_EQ(recordsIn(2, false), 8U);

    // Loaded but unchanged: unloaded at flush, nothing written.
    manager.loadHotIndexRead(2);
    auto [same, none] = manager.flush(write);
    EXPECT_EQ(same, table);
    EXPECT_TRUE(none._idxList.empty());
    // The two errors differ: id 2 is in the table but its index was unloaded by the flush, while
    // id 3 was never known to this manager.
    expectError<dedup::DedupException>([&] { manager.getHotIndex(2); }, "no loaded hot index");
    expectError<dedup::DedupException>([&] { manager.getHotIndex(3); }, "hot ID[3] is not loaded");
}

TEST_F(HotManagerTest, DamagedHotFilesAreReplaced)
{
    writeHotFile(getHotIndexPath(hot, 4), hotRecords(4, 0, 4, 10), true);
    palisor::testing::writeFile(getHotCandPath(hot, 4).str(), "not a hot file");
    HotManager manager(MaxRec, hot, {{4, 10, HotInfo::ST_INDEX_FILE | HotInfo::ST_CAND_FILE}});
    manager.add({sampleOf(4, 9, 12)});
    const HotIndexRead read = manager.loadHotIndexRead(4);
    // The index file itself is intact with four records, yet they are discarded too: damage in
    // either file makes the load start again from the buffer alone.
    EXPECT_EQ(read.data().records().size(), 1U) << "only the buffered candidate";
    auto [table, plan] = manager.flush(write);
    EXPECT_EQ(plan._idxList, std::list<uint16_t>{4});
    EXPECT_EQ(plan._delCandList, std::list<uint16_t>{4});
    commit(plan);
    EXPECT_EQ(recordsIn(4, false), 1U);

    // A damaged committed candidate file of an unloaded id gives way to the buffer.
    palisor::testing::writeFile(getHotCandPath(hot, 5).str(), "not a hot file");
    HotManager second(MaxRec, hot, {{5, 1, HotInfo::ST_CAND_FILE}});
    second.add({sampleOf(5, 1, 3)});
    auto [secondTable, secondPlan] = second.flush(write);
    commit(secondPlan);
    EXPECT_EQ(recordsIn(5, true), 1U);
}

TEST_F(HotManagerTest, PlanOrderWithEveryList)
{
    // The plan is filled by hand and no files exist, since only the derived paths and their order
    // are checked: deletions, then indexes, then candidates. The list of files to commit leaves
    // the deletion out.
    HotTempFile plan;
    plan._delCandList = {1};
    plan._idxList = {1};
    plan._candList = {2};
    FileMovedList moves;
    plan.getFileMoved(hot, write, moves);
    ASSERT_EQ(moves.size(), 3U);
    EXPECT_EQ(moves.front().action, MoveFile::SAFE_UNLINK);
    EXPECT_EQ(moves.back().dstPath, getHotCandPath(hot, 2).str());
    EXPECT_EQ(plan.getCommitFile(write), (std::list<orvik::Path>{getHotIndexPath(write, 1), getHotCandPath(write, 2)}));
}
