/*
 * Tests the snapshot history store on a real SQLite file, from lookups, ranges and pruning to the
 * messages printed on failure. SnapshotHistoryDB is used through static calls that share one open
 * store, so work on rows has to sit between initialize and destroy. withStore supplies that pair
 * around a test body, on an empty folder. `record` builds the rows, and `ids` reduces results to
 * their ids so that content and order are compared together.
 */
#include "history/snapshot-history-db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "palisor/testing/isolation.h"

namespace zelmsnap {
namespace {

constexpr const char* kStore = "/opt/zelmsnap/snapshot-history-db.sqlite";

// The cow path is derived from the id, so "a1" gives "/.zelmsnap_data/1_a1" and rows with
// different ids differ there too. The deletion mark is left at its default.
SnapshotHistory record(const std::string& bdev, const std::string& id, const std::string& base, int minor)
{
    SnapshotHistory r;
    r.bdev = bdev;
    r.snapshot_id = id;
    r.base_snapshot_id = base;
    r.cow_path = "/.zelmsnap_data/1_" + id;
    r.minor = minor;
    return r;
}

std::vector<std::string> ids(const std::vector<SnapshotHistory>& records)
{
    std::vector<std::string> out;
    for (const auto& r : records) {
        out.push_back(r.snapshot_id);
    }
    return out;
}

// Runs `body` against a fresh store on a private tmpfs over its folder.
void withStore(const std::function<void()>& body)
{
    palisor::testing::runInPrivateMounts({"/opt/zelmsnap"}, [&] {
        // A failed ASSERT leaves only the lambda it stands in. The body is therefore skipped when
        // the store does not open, while a failure inside the body still reaches destroy.
        ASSERT_EQ(SnapshotHistoryDB::initialize(kStore), 0);
        body();
        SnapshotHistoryDB::destroy();
    });
}

TEST(SnapshotHistoryDb, FreeMinorIsTheLowestUnusedOrNone)
{
    // With 0, 1 and 3 taken the answer is 2, the gap, and not 4. In the last case -1 also tells
    // the loop below to fill the table first.
    const std::vector<std::pair<std::vector<int>, int>> cases = {{{}, 0}, {{0, 1, 3}, 2}, {{}, -1}};
    for (size_t c = 0; c < cases.size(); ++c) {
        // Each case gets its own store, so minors from one case do not count as used in the next.
        withStore([&] {
            std::vector<int> minors = cases[c].first;
            if (cases[c].second == -1) {
                // Takes all 255 minors from 0 to 254, after which none is left to hand out.
                for (int m = 0; m <= 254; ++m) {
                    minors.push_back(m);
                }
            }
            for (size_t i = 0; i < minors.size(); ++i) {
                // The index makes each id different, because the table refuses a second row with
                // the same id.
                ASSERT_EQ(SnapshotHistoryDB::addSnapshotHistory(
                              record("/dev/d" + std::to_string(i), "id" + std::to_string(i), "", minors[i])),
                          0);
            }
            EXPECT_EQ(SnapshotHistoryDB::getFreeMinor(), cases[c].second) << "case " << c;
        });
    }
}

TEST(SnapshotHistoryDb, StoresAndFindsRecordsWithQuotesUnchanged)
{
    withStore([] {
        // Both the device and the id contain quotes, which would end a string literal early if
        // they were pasted into the statement.
        const auto quoted = record("/dev/it's", "a' OR '1'='1", "", 4);
        ASSERT_EQ(SnapshotHistoryDB::addSnapshotHistory(record("/dev/sdb1", "other", "", 3)), 0);
        ASSERT_EQ(SnapshotHistoryDB::addSnapshotHistory(quoted), 0);
        EXPECT_EQ(SnapshotHistoryDB::addSnapshotHistory(quoted), -1) << "a second row with one id";

        SnapshotHistory found;
        ASSERT_EQ(SnapshotHistoryDB::getSnapshotHistoryBySnapshotId("a' OR '1'='1", found), 0);
        EXPECT_EQ(found.bdev, "/dev/it's");
        EXPECT_EQ(found.cow_path, quoted.cow_path);
        EXPECT_EQ(found.minor, 4);
        EXPECT_FALSE(found.to_be_deleted);

        SnapshotHistory none;
        // Finding nothing still returns 0, so a caller has to look at the record, where minor is
        // -1, to tell a miss from a hit.
        ASSERT_EQ(SnapshotHistoryDB::getLastSnapshotHistoryByBlockDevice("' OR 1=1 --", none), 0);
        EXPECT_EQ(none.minor, -1) << "a missing record stays cleared";
        std::vector<SnapshotHistory> range;
        ASSERT_EQ(SnapshotHistoryDB::getSnapshotHistoryRange("x' OR '1'='1", "", range), 0);
        EXPECT_TRUE(range.empty()) << "ids are never spliced into SQL";
        EXPECT_EQ(SnapshotHistoryDB::countSnapshotHistoryByBlockDevice("/dev/it's"), 1);
    });
}

TEST(SnapshotHistoryDb, RangesFollowTheRowsOfFromAndTo)
{
    withStore([] {
        // The insertion order matters: b1 lies between the rows of /dev/a, so the cases below can
        // tell row order from device.
        for (const auto& r : {record("/dev/a", "a1", "", 0), record("/dev/b", "b1", "", 1),
                              record("/dev/a", "a2", "a1", 0), record("/dev/a", "a3", "a2", 0)}) {
            ASSERT_EQ(SnapshotHistoryDB::addSnapshotHistory(r), 0);
        }
        // `from` is the newest row wanted and `to` the oldest, and an empty string leaves that end
        // open. A given `from` also limits the result to its device: "a2" with no `to` yields a1
        // and a2 but not b1, while an empty `from` down to "b1" yields b1, a2 and a3 from both
        // devices. An unknown `to` gives no rows and no error.
        const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> cases = {
            {"", "", {"a1", "b1", "a2", "a3"}}, {"", "b1", {"b1", "a2", "a3"}}, {"a2", "", {"a1", "a2"}},
            {"a3", "a2", {"a2", "a3"}},         {"a3", "unknown", {}},
        };
        for (const auto& [from, to, expected] : cases) {
            std::vector<SnapshotHistory> rows;
            ASSERT_EQ(SnapshotHistoryDB::getSnapshotHistoryRange(from, to, rows), 0);
            EXPECT_EQ(ids(rows), expected) << from << ".." << to;
        }
        SnapshotHistory last;
        ASSERT_EQ(SnapshotHistoryDB::getLastSnapshotHistoryByBlockDevice("/dev/a", last), 0);
        EXPECT_EQ(last.snapshot_id, "a3");
    });
}

TEST(SnapshotHistoryDb, MarksPrunesAndCounts)
{
    withStore([] {
        for (const auto& r : {record("/dev/a", "a1", "", 0), record("/dev/b", "b1", "", 1),
                              record("/dev/a", "a2", "a1", 0), record("/dev/a", "a3", "a2", 0)}) {
            ASSERT_EQ(SnapshotHistoryDB::addSnapshotHistory(r), 0);
        }
        // Starts as true so that the false expected for a1, the first row of its device, has to be
        // written by the call.
        bool alive = true;
        ASSERT_EQ(SnapshotHistoryDB::hasAlivePreviousSnapshot("a1", alive), 0);
        EXPECT_FALSE(alive);
        ASSERT_EQ(SnapshotHistoryDB::hasAlivePreviousSnapshot("a3", alive), 0);
        EXPECT_TRUE(alive);

        ASSERT_EQ(SnapshotHistoryDB::setSnapshotToBeDeleted("a3"), 0);
        ASSERT_EQ(SnapshotHistoryDB::setSnapshotToBeDeleted("a1"), 0);
        // Marking an id that has no row counts as success.
        ASSERT_EQ(SnapshotHistoryDB::setSnapshotToBeDeleted("nothing"), 0);
        std::vector<SnapshotHistory> marked;
        // Marked rows on both sides of a2 are returned, with a3 before a1, whereas the range query
        // lists older rows first.
        ASSERT_EQ(SnapshotHistoryDB::getRelatedToBeDeletedSnapshot("a2", marked), 0);
        EXPECT_EQ(ids(marked), (std::vector<std::string>{"a3", "a1"}));

        std::vector<SnapshotHistory> removed;
        // Removes a2 and the older rows of the same device, marked or not. a3 stays although it is
        // marked, and b1 stays although it was inserted before a2.
        ASSERT_EQ(SnapshotHistoryDB::removeSnapshotHistoryAndBeforeBySnapshotId("a2", removed), 0);
        EXPECT_EQ(ids(removed), (std::vector<std::string>{"a1", "a2"}));
        EXPECT_EQ(SnapshotHistoryDB::countSnapshotHistoryByBlockDevice("/dev/a"), 1);
        EXPECT_EQ(SnapshotHistoryDB::countSnapshotHistoryByBlockDevice("/dev/b"), 1);
    });
}

TEST(SnapshotHistoryDb, ReopeningKeepsRowsAndClosedStoreFails)
{
    withStore([] {
        ASSERT_EQ(SnapshotHistoryDB::addSnapshotHistory(record("/dev/a", "a1", "", 0)), 0);
        EXPECT_EQ(SnapshotHistoryDB::initialize(kStore), 0) << "second initialize is a no-op";
        SnapshotHistoryDB::destroy();
        // A closed store answers -1, which keeps failure apart from a true count of 0.
        EXPECT_EQ(SnapshotHistoryDB::countSnapshotHistoryByBlockDevice("/dev/a"), -1);
        EXPECT_EQ(SnapshotHistoryDB::getFreeMinor(), -1);
        // Opens the same file again, so the count of 1 comes from disk. It also leaves a store
        // open for the destroy in withStore.
        ASSERT_EQ(SnapshotHistoryDB::initialize(kStore), 0);
        EXPECT_EQ(SnapshotHistoryDB::countSnapshotHistoryByBlockDevice("/dev/a"), 1);
    });
    // The parent folder does not exist, and initialize reports that with -1 instead of creating
    // it.
    palisor::testing::runInPrivateMounts(
        {"/opt/zelmsnap"}, [] { EXPECT_EQ(SnapshotHistoryDB::initialize("/opt/zelmsnap/missing/db.sqlite"), -1); });
}

// Each operation names itself in its own form; a closed store makes every statement fail to prepare.
TEST(SnapshotHistoryDb, FailuresPrintEachOperationsMessage)
{
    // No store may be open here, so this test does without withStore. The local name hides the
    // `record` helper within the test.
    SnapshotHistory record;
    std::vector<SnapshotHistory> records;
    bool flag = false;
    // The prefixes are spelled out because the wording differs between operations: some put the
    // code, 21 (SQLITE_MISUSE), ahead of SQLite's text and others put it at the end.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { SnapshotHistoryDB::addSnapshotHistory(record); }, "addSnapshotHistory: sqlite3_exec failed (21: "},
        {[&] { SnapshotHistoryDB::setSnapshotToBeDeleted("a"); }, "setSnapshotToBeDeleted: sqlite3_exec failed '"},
        {[&] { SnapshotHistoryDB::getSnapshotHistoryBySnapshotId("a", record); },
         "getSnapshotHistoryBySnapshotId sqlite3_prepare_v2: "},
        {[&] { SnapshotHistoryDB::getLastSnapshotHistoryByBlockDevice("/dev/a", record); },
         "getLastSnapshotHistoryByBlockDevice sqlite3_prepare_v2: "},
        {[&] { SnapshotHistoryDB::getSnapshotHistoryByBlockDevice("/dev/a", records); },
         "getSnapshotHistoryByBlockDevice sqlite3_prepare_v2 failed (21: "},
        {[&] { SnapshotHistoryDB::getSnapshotHistorys(records); },
         "getSnapshotHistorys sqlite3_prepare_v2 failed (21: "},
        {[&] { SnapshotHistoryDB::getRelatedToBeDeletedSnapshot("a", records); },
         "getRelatedToBeDeletedSnapshot sqlite3_prepare_v2 failed (21: "},
        {[&] { SnapshotHistoryDB::removeSnapshotHistoryAndBeforeBySnapshotId("a", records); },
         "removeSnapshotHistoryAndBeforeBySnapshotId sqlite3_prepare_v2 failed (21: "},
        {[&] { SnapshotHistoryDB::getFreeMinor(); }, "getFreeMinor: sqlite3_prepare_v2: "},
        {[&] { SnapshotHistoryDB::hasAlivePreviousSnapshot("a", flag); },
         "hasAlivePreviousSnapshot: sqlite3_prepare_v2: "},
        {[&] { SnapshotHistoryDB::countSnapshotHistoryByBlockDevice("/dev/a"); },
         "countSnapshotHistoryByBlockDevice: sqlite3_prepare_v2: "},
    };
    for (const auto& [operation, prefix] : cases) {
        // Pushes out text that is still buffered, so it does not land in the capture and spoil the
        // prefix check.
        std::fflush(stdout);
        ::testing::internal::CaptureStdout();
        operation();
        std::fflush(stdout);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        // Searching backwards from position 0 can match only at the very start, so this is a
        // starts-with test.
        EXPECT_EQ(printed.rfind(prefix, 0), 0u) << printed;
        // Prefixes that end this way carry no code, so the code is looked for at the end of the
        // line instead.
        const bool messageFirst = prefix.ends_with("sqlite3_prepare_v2: ");
        if (messageFirst) {
            EXPECT_TRUE(printed.ends_with(" (21)\n")) << printed;
        }
        // One newline means that a failure prints exactly one line.
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    }
}

// A statement that fails to run prints its operation's exec message with SQLite's code and text.
TEST(SnapshotHistoryDb, ASecondRowOfOneIdPrintsTheInsertMessage)
{
    withStore([] {
        ASSERT_EQ(SnapshotHistoryDB::addSnapshotHistory(record("/dev/a", "a1", "", 0)), 0);
        // Capture begins after the first insert, so the text compared below belongs to the refused
        // second one alone.
        std::fflush(stdout);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(SnapshotHistoryDB::addSnapshotHistory(record("/dev/a", "a1", "", 0)), -1);
        std::fflush(stdout);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "addSnapshotHistory: sqlite3_exec failed (19: UNIQUE constraint failed: "
                  "snapshot_history_table.snapshot_id)\n");
    });
}

} // namespace
} // namespace zelmsnap
