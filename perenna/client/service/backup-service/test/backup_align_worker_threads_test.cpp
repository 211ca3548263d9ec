/*
 * Runs hand-made block records through a three-stage pipeline of feeder, align worker and
 * collector, and compares the shapes that come out. `runAlign` builds the pipeline, waits for it
 * to finish or for the align stage to fail, stops it and checks that the records were freed. The
 * tests rely on it for both results, the received records and the pipeline status. Between them
 * they fix when a block passes, is held for merging, is filled with zeros, is dropped or ends the
 * run.
 */
#include "event-handlers/backup/pipeline/backup_align_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "palisor/testing/eventually.h"
#include "pipeline_manager.h"
#include "support/list_feeder.h"
#include "support/record_collector.h"

namespace {

// Atomic because records can be freed on the pipeline's threads while the test thread owns the
// counter.
std::atomic<int> g_freed{0};

void freeRecord(void* object)
{
    delete static_cast<PObject*>(object);
    ++g_freed;
}

// With `data` false the record is a range filler: unused, unchanged and with an empty buffer
// although its length is set.
PObject block(const std::string& image, uint64_t offset, uint64_t length, bool data = true)
{
    return blockRecord(image, offset, length, data, data, data ? std::string(length, 'd') : "");
}

PObject withEnd(PObject record, bool end)
{
    record["end_interval"] = end;
    return record;
}

PObject intervalEnd()
{
    PObject record;
    record["last_interval"] = true;
    record["snapshot_id"] = "7";
    return record;
}

// {offset, length, used, changed} of a block record, {-1} for any other.
std::vector<std::vector<int64_t>> shapes(const std::vector<PObject>& records)
{
    std::vector<std::vector<int64_t>> out;
    for (const PObject& r : records) {
        // Records without an offset, such as the one from `intervalEnd`, become {-1}, so their
        // place in the order can still be compared.
        if (!r.isMember("offset")) {
            out.push_back({-1});
            continue;
        }
        out.push_back(
            {r.get("offset").asInt64(), r.get("length").asInt64(), r.get("used").asBool(), r.get("changed").asBool()});
    }
    return out;
}

struct AlignRun {
    std::vector<PObject> received;
    std::string status;
};

AlignRun runAlign(const std::vector<PObject>& records)
{
    // The counter is global and several tests call this function more than once.
    g_freed = 0;
    BackupContext context;
    ListFeeder feeder(records, freeRecord);
    BackupAlignWorker align(&context);
    RecordCollector collector;
    {
        // The inner scope destroys the manager before the freed records are counted and before the
        // feeder and the workers it points to go away.
        PipelineManager manager;
        manager.addWorker(&feeder);
        manager.addWorker(&align);
        manager.addWorker(&collector);
        manager.setMaxProcessingObjects(50);
        manager.process();
        // An align stage that fails leaves the pipeline to its runner, who stops it.
        EXPECT_TRUE(palisor::testing::eventually([&] {
            return manager.isFinished() || (!context.getPipelineStatus().empty() && align.isThreadFinished());
        }));
        manager.stop();
    }
    EXPECT_EQ(g_freed.load(), static_cast<int>(records.size())) << "every admitted record is freed once";
    return {collector.take(), context.getPipelineStatus()};
}

using Shapes = std::vector<std::vector<int64_t>>;

TEST(BackupAlignWorker, AlignedBlocksPassAndAnUnalignedOneIsMergedUpTo4096)
{
    // 8192 with length 4096 passes as it is. The block at 16384 has 1000 bytes and is held; the
    // next starts at 17384, where it ends, and its 3096 bytes complete 4096.
    const AlignRun run = runAlign({block("a", 8192, 4096), block("a", 16384, 1000), block("a", 17384, 3096)});
    EXPECT_EQ(shapes(run.received), (Shapes{{8192, 4096, 1, 1}, {16384, 4096, 1, 1}}));
    EXPECT_EQ(run.status, "");
    const PObject::Binary& joined = run.received[1].get("buffer").asBinary();
    EXPECT_EQ(joined.size(), 4096u);
}

TEST(BackupAlignWorker, AnImageChangeFillsTheHeldBlockFirst)
{
    const AlignRun run = runAlign({block("a", 0, 1000), block("b", 8192, 4096)});
    EXPECT_EQ(shapes(run.received), (Shapes{{0, 4096, 1, 1}, {8192, 4096, 1, 1}}));
    const PObject::Binary& filled = run.received[0].get("buffer").asBinary();
    ASSERT_EQ(filled.size(), 4096u);
    // The first 1000 bytes are the block's data and the remaining 3096 are zeros. Only a following
    // block of the same image could have supplied them.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(filled.data()) + 1000, 3096), std::string(3096, '\0'));
    EXPECT_EQ(run.received[1].get("image_uuid").asString(), "b");
}

TEST(BackupAlignWorker, AtTheEndOnlyAnIntervalsLastBlockIsFilledUp)
{
    EXPECT_EQ(shapes(runAlign({withEnd(block("a", 4096, 512), true)}).received), (Shapes{{4096, 4096, 1, 1}}));
    // Without the end mark, a held block is not filled at the end of the input and nothing of it
    // comes out, whether the mark is false or absent.
    EXPECT_EQ(shapes(runAlign({withEnd(block("a", 4096, 512), false)}).received), Shapes{});
    EXPECT_EQ(shapes(runAlign({block("a", 4096, 512)}).received), Shapes{});
    // A range filler merged into a range stays unused.
    EXPECT_EQ(shapes(runAlign({withEnd(block("a", 0, 100, false), true)}).received), (Shapes{{0, 4096, 0, 0}}));
}

TEST(BackupAlignWorker, AnUnsplitBlockIsMergedOrHandedOnUnaligned)
{
    // 6000 + 2192 = 8192, a multiple of 4096, and the result stays one block. At the end of an
    // interval a block that is already longer than 4096 is not filled up, so 6000 comes out as it
    // is.
    EXPECT_EQ(shapes(runAlign({block("a", 0, 6000), block("a", 6000, 2192)}).received), (Shapes{{0, 8192, 1, 1}}));
    EXPECT_EQ(shapes(runAlign({withEnd(block("a", 0, 6000), true)}).received), (Shapes{{0, 6000, 1, 1}}));
}

TEST(BackupAlignWorker, OtherRecordsOvertakeAHeldBlock)
{
    // The record between the two halves of the block comes out first, because the held 1000 bytes
    // wait for the 3096 that complete them.
    const AlignRun run = runAlign({block("a", 0, 1000), intervalEnd(), block("a", 1000, 3096)});
    EXPECT_EQ(shapes(run.received), (Shapes{{-1}, {0, 4096, 1, 1}}));
}

TEST(BackupAlignWorker, AnUnalignedStartOrAGapEndsTheRunWithError)
{
    // Offset 100 is not a multiple of 4096. The aligned block behind it does not come out either,
    // as the stage ends at the first error.
    const AlignRun unaligned = runAlign({block("a", 100, 4096), block("a", 8192, 4096)});
    EXPECT_EQ(unaligned.status, "error");
    EXPECT_EQ(shapes(unaligned.received), Shapes{});
    // The held block ends at 1000 and the next begins at 2000, so merging them would put data at
    // the wrong offset.
    const AlignRun gap = runAlign({block("a", 0, 1000), block("a", 2000, 2096)});
    EXPECT_EQ(gap.status, "error");
    EXPECT_EQ(shapes(gap.received), Shapes{});
}

} // namespace
