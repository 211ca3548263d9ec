/*
 * Checks the progress records of a backup stream: counters for the stream and for each file, their
 * JSON form, and the statistic that joins them with module figures. The tests write through the
 * references that the manage calls return, then read the values back through the getters or the
 * JSON. File entries have to be added before they can be managed. One test copies a record while a
 * second thread appends to it.
 */
#include "zelmdedup-agent/backup/progress.h"

#include <gtest/gtest.h>

#include <thread>

#include "orvik/exception/exception"
#include "orvik/fmt/json.h"
#include "palisor/testing/expect_error.h"

namespace {

using namespace DedupAgent::Backup;
using palisor::testing::expectError;

// Gives the four counters consecutive values, so that two swapped fields cannot compare equal: a
// start of 10 yields 10, 11, 12 and 13. Taking the base type lets it fill the stream's totals and
// a file's entry alike. The transferred size is not among them and is set separately.
void setCounters(Progress& progress, uint64_t first)
{
    progress.manageTotalWrittenSize() = first;
    progress.manageChangedBlockSize() = first + 1;
    progress.managePostDedupedSize() = first + 2;
    progress.manageCompressedDataSize() = first + 3;
}

TEST(StreamProgress, EmptyRecordSerialisesToZerosAndIsCleanUntilAFileIsAdded)
{
    StreamProgress progress;
    // The expected text is parsed and printed again, so both sides share one formatting and
    // spacing or key order cannot fail the test.
    EXPECT_EQ(orvik::fmt::to_string(progress.toJson()),
              orvik::fmt::to_string(orvik::fmt::to_json(
                  R"({"total_written_size":0,"changed_block_size":0,"post_deduped_size":0,"compressed_data_size":0,)"
                  R"("files_progress":[],"transferred_size":0})")));
    // An entry alone makes the record dirty, even while its counters are still zero.
    EXPECT_FALSE(progress.isDirty());
    progress.add("a.img");
    EXPECT_TRUE(progress.isDirty());

    StreamProgress counted;
    // The reverse case: one non-zero counter is enough without any file entry.
    counted.manageTransferredSize() = 1;
    EXPECT_TRUE(counted.isDirty());
}

TEST(StreamProgress, JsonRoundTripKeepsCountersAndEntriesInOrder)
{
    StreamProgress progress;
    setCounters(progress, 10);
    progress.manageTransferredSize() = 99;
    // Added against alphabetical order, so a sorted container would fail the order check below.
    progress.add("dir/b.img");
    progress.add("a.img");
    setCounters(progress.manageFileProgress("dir/b.img"), 100);
    setCounters(progress.manageFileProgress("a.img"), 200);

    // Goes through text rather than handing over the JSON value, so printing and parsing are
    // covered too.
    const StreamProgress back(orvik::fmt::to_json(orvik::fmt::to_string(progress.toJson())));
    EXPECT_EQ(back.toJson(), progress.toJson());
    // Equal JSON would not reveal a field lost in both directions; the getters do. The third
    // counter after a start of 100 is 103.
    ASSERT_EQ(back.getFilesProgress().size(), 2u);
    EXPECT_EQ(back.getFilesProgress().front().getFilePath().str(), "dir/b.img");
    EXPECT_EQ(back.getFilesProgress().front().getCompressedDataSize(), 103u);
    EXPECT_EQ(back.getTransferredSize(), 99u);
}

TEST(StreamProgress, RefusesIncompleteDocuments)
{
    // Each case damages one thing in a complete document, so the error can only come from that
    // member.
    const Json::Value complete = StreamProgress().toJson();
    struct Case {
        const char* name;
        Json::Value document;
        const char* messageEnd;
    };
    Json::Value noFiles = complete;
    noFiles.removeMember("files_progress");
    Json::Value filesAsObject = complete;
    filesAsObject["files_progress"] = Json::Value(Json::objectValue);
    Json::Value fileWithoutPath = complete;
    // A plain record has the four counters but no path.
    fileWithoutPath["files_progress"].append(Progress().toJson());
    Json::Value fileWithoutCounter = complete;
    // This entry keeps its path, so the missing counter is what gets reported.
    Json::Value entry = FileProgress(orvik::Path("a")).toJson();
    entry.removeMember("post_deduped_size");
    fileWithoutCounter["files_progress"].append(entry);
    Json::Value noTransferred = complete;
    noTransferred.removeMember("transferred_size");
    const Case cases[] = {
        {"no files", noFiles, "no member [files_progress]"},
        {"files as object", filesAsObject, "member is not array [files_progress]"},
        {"file without path", fileWithoutPath, "no member [file_path]"},
        {"file without counter", fileWithoutCounter, "no member [post_deduped_size]"},
        {"no transferred size", noTransferred, "no member [transferred_size]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectError<orvik::exception::InvalidArgument>([&] { StreamProgress{c.document}; }, c.messageEnd);
    }
}

TEST(StreamProgress, APathAddedTwiceHasTwoEntriesAndTheLaterIsManaged)
{
    StreamProgress progress;
    // Managing a path does not create its entry; an unknown one throws.
    expectError<orvik::exception::InvalidArgument>([&] { progress.manageFileProgress("a.img"); },
                                                   "file [a.img] progress is not found");
    progress.add("a.img");
    progress.manageFileProgress("a.img").manageTotalWrittenSize() = 5;
    progress.add("a.img");
    // The lookup must pick the newer of the two entries: 7 lands in the second, and the first
    // keeps its 5.
    progress.manageFileProgress("a.img").manageTotalWrittenSize() = 7;

    ASSERT_EQ(progress.getFilesProgress().size(), 2u);
    EXPECT_EQ(progress.getFilesProgress().front().getTotalWrittenSize(), 5u);
    EXPECT_EQ(progress.getFilesProgress().back().getTotalWrittenSize(), 7u);
    EXPECT_TRUE(progress.containFile("a.img"));
    // Paths compare element by element: repeated separators do not matter, a trailing one does.
    progress.add("d/x");
    EXPECT_TRUE(progress.containFile("d//x"));
    EXPECT_FALSE(progress.containFile("d/x/"));
}

TEST(StreamProgress, AssignmentOverwritesEntriesInOrderAndDropsTheSurplus)
{
    StreamProgress source;
    source.add("x");
    setCounters(source.manageFileProgress("x"), 1);
    StreamProgress target;
    target.add("p");
    target.add("q");
    // Taken before the assignment, to see afterwards whether the entry was reused or replaced.
    FileProgress& kept = target.manageFileProgress("p");

    target = source;
    ASSERT_EQ(target.getFilesProgress().size(), 1u);
    // The first entry was overwritten in place, so references to it stay valid.
    EXPECT_EQ(kept.getFilePath().str(), "x");
    EXPECT_EQ(kept.getTotalWrittenSize(), 1u);

    // Now the source is longer, two entries against one, so assignment has to append as well as
    // overwrite.
    source.add("y");
    target = source;
    EXPECT_EQ(target.getFilesProgress().back().getFilePath().str(), "y");
}

// The worker copies a stream's progress on its control thread while the session appends.
TEST(StreamProgress, CopiesWhileEntriesAreAppended)
{
    StreamProgress progress;
    std::thread appender([&] {
        for (int i = 0; i < 2000; ++i) {
            progress.add(orvik::Path("f" + std::to_string(i)));
        }
    });
    // Entries are only ever appended, so a later copy can never hold fewer than an earlier one.
    size_t last = 0;
    for (int i = 0; i < 200; ++i) {
        const StreamProgress copy(progress);
        // The checks in this loop must not return early: destroying a thread that has not been
        // joined ends the process.
        EXPECT_GE(copy.getFilesProgress().size(), last);
        last = copy.getFilesProgress().size();
        EXPECT_EQ(copy.toJson()["files_progress"].size(), last);
    }
    // Only after the join is the count certain to be 2000; the loop above may finish at any
    // smaller size.
    appender.join();
    EXPECT_EQ(StreamProgress(progress).getFilesProgress().size(), 2000u);
}

TEST(ModuleProfiling, ReadsBackAtSinglePrecisionAndRefusesNonObjects)
{
    const ModuleProfiling profiling("CHUNK", 0.1, 12.5);
    const ModuleProfiling back(profiling.toJson());
    EXPECT_EQ(back.moduleName, "CHUNK");
    // 0.1 has no exact binary form, so narrowing to float and widening again gives about
    // 0.1000000015. 12.5 is exact in both types and comes back unchanged.
    EXPECT_EQ(back.utilizeRatio, static_cast<double>(0.1f));
    EXPECT_NE(back.utilizeRatio, 0.1);
    EXPECT_EQ(back.runSpeed, 12.5);
    expectError<orvik::exception::InvalidArgument>([] { ModuleProfiling(Json::Value(3)); }, "parse json[3] failed");
    Json::Value noSpeed = profiling.toJson();
    noSpeed.removeMember("speed");
    // The braces matter: with parentheses this statement would declare a new variable called
    // noSpeed instead of building from the existing one.
    expectError<orvik::exception::InvalidArgument>([&] { ModuleProfiling{noSpeed}; }, "no member [speed]");
}

TEST(StreamStatistic, BuildsFromTheTwoTextsTheWorkerSends)
{
    StreamProgress progress;
    progress.add("a");
    const StreamStatistic statistic(progress.toJson(),
                                    {ModuleProfiling("CHUNK", 1, 2).toJson(), ModuleProfiling("DEDUP", 3, 4).toJson()});
    // Reading through the copy shows that it carries both the progress and the module list.
    const StreamStatistic copy(statistic);
    EXPECT_EQ(copy.getStreamProgress().toJson(), progress.toJson());
    ASSERT_EQ(copy.getModuleProfilings().size(), 2u);
    EXPECT_EQ(copy.getModuleProfilings()[1].moduleName, "DEDUP");
}

} // namespace
