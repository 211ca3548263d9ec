/*
 * Exercises the table that spreads chunk mappings over many translation files and commits them in
 * two stages. Changed files are first written to the write pool together with a list of their ids,
 * the updated set; then they are moved into the read pool and the list is removed. The fixture's
 * commit helper records what lies on disk between the stages, and new table objects on the same
 * root show what was really stored. The last tests stop a commit between the stages by throwing
 * from the first callback, then call rollback, which completes the moves from the list.
 */
#include "zelmdedup-agent/copy/chunk_address_translation_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "zelmdedup-engine/repository/repository.h"
#include "zelmdedup-engine/util/big_endian.h"

namespace {

using DedupAgent::Copy::ChunkAddressTranslationFile;
using DedupAgent::Copy::ChunkAddressTranslationTable;
using DedupEngine::ChunkAddress;
using palisor::testing::expectError;
namespace fs = std::filesystem;

constexpr uint8_t Source = 1;

// Derives the destination from the source, so a query that lands in the wrong bucket or index
// gives a visibly different address.
ChunkAddress destinationOf(uint64_t sourceBucket, uint16_t index)
{
    return {3, 100 + sourceBucket, index};
}

// Every regular file below `dir`, relative to it.
std::vector<std::string> filesBelow(const orvik::Path& dir)
{
    std::vector<std::string> files;
    // The directory iterator throws on a missing directory; here a missing one simply counts as
    // having no files.
    if (fs::exists(dir.str())) {
        for (const auto& entry : fs::recursive_directory_iterator(dir.str())) {
            // Directories are skipped, so a pool holding only empty subdirectories after a move
            // still counts as empty.
            if (entry.is_regular_file()) {
                files.push_back(fs::relative(entry.path(), dir.str()).string());
            }
        }
    }
    // Directory iteration has no defined order, and the tests compare against fixed lists.
    std::sort(files.begin(), files.end());
    return files;
}

class TranslationTableTest : public ::testing::Test {
protected:
    // Members are initialised before the constructor body runs, so _dir is usable here although it
    // is declared further down.
    TranslationTableTest()
    {
        fs::create_directories(readPool().str());
        fs::create_directories(writePool().str());
    }

    orvik::Path root() const { return orvik::Path(_dir.path()); }
    orvik::Path readPool() const { return DedupEngine::Repository(root()).getPoolPath(); }
    orvik::Path writePool() const { return DedupEngine::Repository(root()).getPoolWritePath(); }
    orvik::Path updatedSet() const { return ChunkAddressTranslationTable::GetUpdatedSetFilePath(root()); }
    void map(ChunkAddressTranslationTable& table, uint64_t sourceBucket, uint16_t index)
    {
        table.addMapping({Source, sourceBucket, index}, destinationOf(sourceBucket, index));
    }
    // Commits, recording what the flush-done callback saw.
    void commit(ChunkAddressTranslationTable& table)
    {
        // Reset for each commit, so that a callback which did not run cannot pass on the results
        // of an earlier one.
        _seenAtFlushDone.clear();
        _calls.clear();
        table.flushAndMoveUpdatedSet(
            [&] {
                _calls.push_back("flush");
                // Must be captured inside the callback: once flushAndMoveUpdatedSet returns, the
                // files have moved and the list is gone.
                _seenAtFlushDone = filesBelow(writePool());
                _updatedSetAtFlushDone = palisor::testing::readFile(updatedSet().str());
            },
            [&] { _calls.push_back("move"); });
    }

    palisor::testing::TempDir _dir;
    std::vector<std::string> _calls;
    std::vector<std::string> _seenAtFlushDone;
    std::string _updatedSetAtFlushDone;
};

TEST(TranslationTableHelpersTest, IdsIndexesAndPlacesOfTranslationFiles)
{
    using T = ChunkAddressTranslationTable;
    EXPECT_EQ(T::GetChunkAddressIndex({1, 0, 5}), 5u);
    // A file covers 32 buckets of 8192 chunks, so the highest index is 31 * 8192 + 8191 = 262143,
    // just what the 18-bit index of a mapping record can hold. Bucket 32 starts again from 0 in
    // the next file.
    EXPECT_EQ(T::GetChunkAddressIndex({1, 31, 8191}), 31u * 8192 + 8191);
    EXPECT_EQ(T::GetChunkAddressIndex({1, 32, 7}), 7u);
    EXPECT_EQ(T::GetTranslationFileIndex(31), 0u);
    EXPECT_EQ(T::GetTranslationFileIndex(32), 1u);
    // The inverse step: file 40 begins at bucket 40 * 32 = 1280.
    EXPECT_EQ(T::GetTranslationFileIndexMinBucketId(40), 1280u);
    const uint64_t id = T::GetTranslationFileId(1, 40);
    // The source number sits above bit 40 and the file index below it, so one integer names a file
    // across sources.
    EXPECT_EQ(id, (uint64_t{1} << 40) | 40);
    EXPECT_EQ(T::ParseTranslationFileId(id), std::make_pair(uint8_t{1}, uint64_t{40}));
    EXPECT_EQ(T::GetTranslationFileRelativePath(T::GetTranslationFileId(1, 0)), orvik::Path("1/0.trf"));
    // File 40 gets a subdirectory between the source directory and its name, while file 0 lies
    // directly in the source directory.
    EXPECT_EQ(T::GetTranslationFileRelativePath(id), orvik::Path("1/1/40.trf"));
    EXPECT_EQ(T::GetUpdatedSetFilePath(orvik::Path("/r")),
              orvik::Path("/r/@data/@data_write/Pool/updated_translation_file"));
}

TEST_F(TranslationTableTest, CommitMovesTheChangedFilesIntoThePoolAndAFreshTableReadsThem)
{
    ChunkAddressTranslationTable table(root());
    map(table, 0, 1);
    // Bucket 31 is the last one of file 0 and bucket 32 the first of file 1, so three mappings
    // change two files.
    map(table, 31, 2);
    map(table, 32, 3);
    EXPECT_EQ(table.queryMapping({Source, 40, 0}), std::nullopt);
    commit(table);

    EXPECT_EQ(_calls, (std::vector<std::string>{"flush", "move"}));
    // At the commit point the files and the list of them are in the write pool.
    EXPECT_EQ(_seenAtFlushDone, (std::vector<std::string>{"1/0.trf", "1/1.trf", "updated_translation_file"}));
    // The list has a 64-byte header, with the id count at offset 8, followed by 8 bytes for each
    // id.
    ASSERT_EQ(_updatedSetAtFlushDone.size(), 64u + 2 * 8);
    EXPECT_EQ(_updatedSetAtFlushDone.substr(0, 4), "OqMl");
    EXPECT_EQ(DedupEngine::loadBigEndian<uint32_t>(_updatedSetAtFlushDone.data() + 8), 2u);
    EXPECT_EQ(filesBelow(readPool()), (std::vector<std::string>{"1/0.trf", "1/1.trf"}));
    EXPECT_TRUE(filesBelow(writePool()).empty());

    ChunkAddressTranslationTable fresh(root());
    EXPECT_EQ(fresh.queryMapping({Source, 31, 2}), destinationOf(31, 2));
    EXPECT_EQ(fresh.queryMapping({Source, 32, 3}), destinationOf(32, 3));
    EXPECT_EQ(fresh.queryMapping({Source, 0, 2}), std::nullopt);
    // A default-constructed address is answered as unmapped instead of raising an error.
    EXPECT_EQ(fresh.queryMapping(ChunkAddress()), std::nullopt);

    // The second commit moves only what changed after the first.
    map(table, 33, 4);
    // A removal counts as a change as well: bucket 31 makes file 0 part of this commit, bucket 33
    // makes file 1 part of it.
    table.removeMapping({Source, 31, 2}, destinationOf(31, 2));
    commit(table);
    EXPECT_EQ(_seenAtFlushDone, (std::vector<std::string>{"1/0.trf", "1/1.trf", "updated_translation_file"}));
    map(table, 34, 4);
    commit(table);
    // Bucket 34 belongs to file 1. File 0 is absent because the previous commit left it clean,
    // even though the same table object is still in use.
    EXPECT_EQ(_seenAtFlushDone, (std::vector<std::string>{"1/1.trf", "updated_translation_file"}));
    ChunkAddressTranslationTable third(root());
    EXPECT_EQ(third.queryMapping({Source, 31, 2}), std::nullopt);
    EXPECT_EQ(third.queryMapping({Source, 34, 4}), destinationOf(34, 4));
}

TEST_F(TranslationTableTest, ACommitWithoutChangesStillRunsBothCallbacks)
{
    ChunkAddressTranslationTable table(root());
    // Looking up a bucket that has no file must not create one or mark anything as changed.
    EXPECT_EQ(table.queryMapping({Source, 7, 7}), std::nullopt);
    commit(table);
    EXPECT_EQ(_calls, (std::vector<std::string>{"flush", "move"}));
    EXPECT_EQ(_seenAtFlushDone, (std::vector<std::string>{"updated_translation_file"}));
    // The list is written even without ids, as a bare header, and is removed again by the end of
    // the commit.
    EXPECT_EQ(_updatedSetAtFlushDone.size(), 64u);
    EXPECT_TRUE(filesBelow(readPool()).empty());
    EXPECT_FALSE(updatedSet().exists());
}

TEST_F(TranslationTableTest, EvictedFilesGoToTheWritePoolAndAreReadBackFromThere)
{
    ChunkAddressTranslationTable table(root());
    const uint64_t files = ChunkAddressTranslationTable::MAX_TRANSLATION_FILE_CACHE_NUM + 1;
    for (uint64_t file = 0; file < files; ++file) {
        // Steps by a whole group, so each mapping opens another file; the last one exceeds the
        // cache limit by one and pushes out file 0.
        map(table, file * ChunkAddressTranslationFile::GROUP_BUCKET_NUM, 1);
    }
    // The least recently used file left the cache through the write pool.
    EXPECT_EQ(filesBelow(writePool()), (std::vector<std::string>{"1/0.trf"}));
    EXPECT_TRUE(filesBelow(readPool()).empty());
    // A committed version in the read pool must not shadow the newer evicted one.
    fs::create_directories(readPool().str() + "/1");
    // Five bytes cannot be a valid translation file, so the query below would fail if it read this
    // copy.
    palisor::testing::writeFile(readPool().str() + "/1/0.trf", "stale");
    EXPECT_EQ(table.queryMapping({Source, 0, 1}), destinationOf(0, 1));
    commit(table);
    // The files plus the list itself. Files evicted earlier must be listed too, or the commit
    // would leave them behind in the write pool.
    EXPECT_EQ(_seenAtFlushDone.size(), files + 1);
    // The stale file was replaced by the move, not kept beside the new one.
    EXPECT_EQ(filesBelow(readPool()).size(), files);
    ChunkAddressTranslationTable fresh(root());
    EXPECT_EQ(fresh.queryMapping({Source, 0, 1}), destinationOf(0, 1));
    EXPECT_EQ(fresh.queryMapping({Source, 128 * 32, 1}), destinationOf(128 * 32, 1));
}

TEST_F(TranslationTableTest, RollbackFinishesAnInterruptedMoveFromTheUpdatedSet)
{
    {
        // The scope ends the table's life before recovery, so rollback has nothing but the disk to
        // work from.
        ChunkAddressTranslationTable table(root());
        map(table, 0, 1);
        map(table, 64, 2);
        // The first rename happened before the crash, the second did not.
        EXPECT_THROW(table.flushAndMoveUpdatedSet(
                         [&] {
                             fs::create_directories(readPool().str() + "/1");
                             // Afterwards the list still names file 0, which is no longer in the
                             // write pool. Recovery must accept that and go on to file 2, which
                             // holds bucket 64.
                             fs::rename(writePool().str() + "/1/0.trf", readPool().str() + "/1/0.trf");
                             throw std::runtime_error("crash");
                         },
                         nullptr),
                     std::runtime_error);
    }
    // Despite its name, rollback here carries the commit forward: both files end up in the read
    // pool.
    ChunkAddressTranslationTable(root()).rollback();
    EXPECT_EQ(filesBelow(readPool()), (std::vector<std::string>{"1/0.trf", "1/2.trf"}));
    EXPECT_FALSE(updatedSet().exists());
    ChunkAddressTranslationTable fresh(root());
    EXPECT_EQ(fresh.queryMapping({Source, 64, 2}), destinationOf(64, 2));
    // Without the updated-set file every move was done: a second rollback changes nothing.
    ChunkAddressTranslationTable(root()).rollback();
    EXPECT_EQ(filesBelow(readPool()), (std::vector<std::string>{"1/0.trf", "1/2.trf"}));
}

TEST_F(TranslationTableTest, ADamagedUpdatedSetIsRefused)
{
    {
        ChunkAddressTranslationTable table(root());
        map(table, 0, 1);
        map(table, 32, 1);
        // Throwing from the first callback leaves both files and a complete list in the write
        // pool, the starting point for the damaged variants.
        EXPECT_THROW(table.flushAndMoveUpdatedSet([] { throw std::runtime_error("crash"); }, nullptr),
                     std::runtime_error);
    }
    // A commit cannot start over a leftover list: only recovery removes it.
    ChunkAddressTranslationTable again(root());
    map(again, 0, 2);
    EXPECT_THROW(again.flushAndMoveUpdatedSet(nullptr, nullptr), orvik::exception::Exception);

    const std::string image = palisor::testing::readFile(updatedSet().str());
    struct Case {
        const char* name;
        std::string image;
        std::string message;
    };
    // The changed list still has two distinct ids and the right length, so only the checksum can
    // reject it.
    std::string badId = image;
    badId[64 + 3] ^= 1;
    // The list must hold as many distinct ids as its header states. The repeated id shows this:
    // the file has the full 80 bytes, yet two equal ids count as one, and the mismatch is reported
    // ahead of the checksum.
    const std::vector<Case> cases{
        {"an id missing", image.substr(0, 64 + 8), "data corrupt: record num mismatch"},
        {"a torn id", image.substr(0, 64 + 12), "data corrupt: record num mismatch"},
        {"an id repeated", image.substr(0, 64 + 8) + image.substr(64, 8), "data corrupt: record num mismatch"},
        {"an id changed", badId, "data corrupt: crc mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        palisor::testing::writeFile(updatedSet().str(), c.image);
        expectError<orvik::exception::DataCorrupt>([&] { ChunkAddressTranslationTable(root()).rollback(); }, c.message);
        // The whole list is checked before the first move, so a rejected list leaves the read pool
        // as it was.
        EXPECT_TRUE(filesBelow(readPool()).empty());
    }
}

} // namespace
