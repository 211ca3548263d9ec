/*
 * Checks how a translation file packs single source-to-destination chunk mappings into runs, and
 * how those runs are stored on disk. Changes go in through addMapping and removeMapping, and
 * runsOf reads the resulting records back as plain tuples. The storage tests flush such a file,
 * inspect its bytes at fixed offsets, then construct a second object on the same path to load
 * them. Dirty state links the two halves: an effective change sets it, flushFile requires it but
 * leaves it set, and markFileClean clears it.
 */
#include "zelmdedup-agent/copy/chunk_address_translation_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "orvik/crc32.h"
#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "zelmdedup-engine/util/big_endian.h"

namespace {

using DedupAgent::Copy::ChunkAddressMappingRecord;
using DedupAgent::Copy::ChunkAddressTranslationFile;
using DedupEngine::ChunkAddress;
using orvik::exception::DataCorrupt;
using orvik::exception::InvalidArgument;
using palisor::testing::expectError;

// (first source index, run length, destination data)
using Mapped = std::tuple<uint32_t, uint16_t, uint64_t>;

// The chunk index sits in the lowest bits of the exported value, so destinations can be stepped as
// plain integers: D + 1 is (1, 2, 8) and D + 100 is (1, 2, 107).
const uint64_t D = ChunkAddress(1, 2, 7).exportData();

// Keeps the records in the order the file holds them, so comparing the result also checks that
// runs are sorted by source index.
std::vector<Mapped> runsOf(const ChunkAddressTranslationFile& file)
{
    std::vector<Mapped> runs;
    for (const ChunkAddressMappingRecord& record : file.getMappingRecords()) {
        runs.emplace_back(record.getSrcChunkAddressIndex(), record.getMappingChunkNum(),
                          record.getDstChunkAddressData());
    }
    return runs;
}

std::string hex(const char* data, size_t length)
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        // Plain char may be signed; without the cast a byte of 0x80 or more could shift to a
        // negative index into digits.
        const auto byte = static_cast<unsigned char>(data[i]);
        text += (i == 0 ? "" : " ");
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

class TranslationFileTest : public ::testing::Test {
protected:
    orvik::Path path(const std::string& name = "0.trf") const { return orvik::Path(_dir.path()).join(name); }

    // Googletest builds a new fixture object for each test, so a file flushed by one test is not
    // found by the next.
    palisor::testing::TempDir _dir;
};

TEST(ChunkAddressMappingRecordTest, FileFormPacksIndexAndRunLengthBeforeTheDestination)
{
    const ChunkAddressMappingRecord record(5, 3, D);
    // The first four bytes are a little-endian word with the index above a 14-bit run length: 5 *
    // 16384 + 3 = 0x14003, stored as 03 40 01 00. The destination follows, lowest byte first:
    // index 7, bucket 2, then 1 in the top byte.
    EXPECT_EQ(hex(record.data(), ChunkAddressMappingRecord::RECORD_SIZE), "03 40 01 00 07 00 02 00 00 00 00 01");
    const ChunkAddressMappingRecord decoded(record.data());
    EXPECT_EQ(decoded.getSrcChunkAddressIndex(), 5u);
    EXPECT_EQ(decoded.getMappingChunkNum(), 3u);
    EXPECT_EQ(decoded.getDstChunkAddressData(), D);
    EXPECT_EQ(decoded.getSrcChunkAddressEndIndex(), 7u);

    // Both fields at their maximum, 18 bits of index and 14 bits of length. Neither may spill into
    // the other when decoded.
    const ChunkAddressMappingRecord largest(262143, 16383, D);
    EXPECT_EQ(ChunkAddressMappingRecord(largest.data()).getSrcChunkAddressIndex(), 262143u);
    EXPECT_EQ(ChunkAddressMappingRecord(largest.data()).getMappingChunkNum(), 16383u);

    expectError<InvalidArgument>([] { ChunkAddressMappingRecord(5, 0, D); }, "mappingChunkNum not greater than zero");
    expectError<InvalidArgument>([] { ChunkAddressMappingRecord(5, 16384, D); },
                                 "invalid argument to construct chunk address mapping record idx:[5] num:[16384]");
    expectError<InvalidArgument>([] { ChunkAddressMappingRecord(262144, 1, D); },
                                 "invalid argument to construct chunk address mapping record idx:[262144] num:[1]");
    // Read as a little-endian word this is 0x4000, index 1 with run length 0, so bytes from a file
    // pass the same check as constructor arguments. The braces in the next statement matter: with
    // parentheses it would declare a variable named zeroRun.
    const char zeroRun[12] = {0x00, 0x40};
    expectError<InvalidArgument>([&] { ChunkAddressMappingRecord{zeroRun}; }, "mappingChunkNum not greater than zero");
}

TEST_F(TranslationFileTest, MappingsMergeAndSplitRuns)
{
    using Step = std::function<void(ChunkAddressTranslationFile&)>;
    const auto add = [](uint32_t index, uint64_t dst) -> Step {
        // Captures by value, because the step runs long after the parameters of the enclosing
        // lambda are gone.
        return [=](ChunkAddressTranslationFile& f) { f.addMapping(index, dst); };
    };
    const auto remove = [](uint32_t index, uint64_t dst) -> Step {
        return [=](ChunkAddressTranslationFile& f) { f.removeMapping(index, dst); };
    };
    const std::vector<Step> threeInARow{add(5, D), add(6, D + 1), add(7, D + 2)};
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Mapped> runs;
    };
    // Puts the three adds in front of the given steps, so those cases start from the single run
    // {5, 3, D}.
    const auto then = [&](std::vector<Step> steps) {
        steps.insert(steps.begin(), threeInARow.begin(), threeInARow.end());
        return steps;
    };
    // Two mappings share a run only if source index and destination both advance by one. Removing
    // index 6 from {5, 3, D} therefore leaves {5, 1, D} and {7, 1, D + 2}: the second run's
    // destination moves on by the two chunks skipped. Removing index 5 moves both start values up
    // by one.
    const std::vector<Case> cases{
        {"consecutive mappings grow one run", threeInARow, {{5, 3, D}}},
        {"a mapping joining both neighbours merges them", {add(7, D + 2), add(5, D), add(6, D + 1)}, {{5, 3, D}}},
        {"a mapping before a run extends it downwards", {add(6, D + 1), add(5, D)}, {{5, 2, D}}},
        {"a gap in the destination keeps two runs", {add(5, D), add(6, D + 9)}, {{5, 1, D}, {6, 1, D + 9}}},
        {"a gap in the source keeps two runs", {add(5, D), add(7, D + 1)}, {{5, 1, D}, {7, 1, D + 1}}},
        {"a lower index is inserted in front", {add(9, D), add(2, D + 5)}, {{2, 1, D + 5}, {9, 1, D}}},
        {"a mapped index keeps its first destination", then({add(5, D + 40)}), {{5, 3, D}}},
        {"removing the middle splits the run", then({remove(6, D + 1)}), {{5, 1, D}, {7, 1, D + 2}}},
        {"removing the first shortens from the front", then({remove(5, D)}), {{6, 2, D + 1}}},
        {"removing the last shortens from the back", then({remove(7, D + 2)}), {{5, 2, D}}},
        {"removing a single mapping drops its run", {add(5, D), remove(5, D)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The loop never calls flushFile, so there is no file at this path to load and each case
        // starts without runs.
        ChunkAddressTranslationFile file(path());
        for (const Step& step : c.steps) {
            step(file);
        }
        EXPECT_EQ(runsOf(file), c.runs);
        // Holds for the case that ends with no runs too: dirty records that changes were made, not
        // that the content differs from the start.
        EXPECT_TRUE(file.isFileDirty());
    }
}

TEST_F(TranslationFileTest, QueriesAnswerInsideRunsOnlyAndRefusedChangesLeaveTheFile)
{
    ChunkAddressTranslationFile file(path());
    EXPECT_FALSE(file.isFileDirty());
    for (const uint32_t index : {5u, 6u, 7u, 20u}) {
        // Gives 5, 6 and 7 the destinations D, D + 1 and D + 2, one run, and 20 a run of its own
        // at D + 100.
        file.addMapping(index, index == 20 ? D + 100 : D + index - 5);
    }
    EXPECT_EQ(file.queryMapping(6), ChunkAddress(1, 2, 8));
    EXPECT_EQ(file.queryMapping(20), ChunkAddress(1, 2, 107));
    // Probes the indexes right beside both runs, where an off-by-one in the search would show, and
    // both ends of the index range.
    for (const uint32_t unmapped : {0u, 4u, 8u, 19u, 21u, 262143u}) {
        EXPECT_EQ(file.queryMapping(unmapped), std::nullopt) << unmapped;
    }

    const std::vector<Mapped> before = runsOf(file);
    // Cleared first, so that a refused or ignored change which still marked the file dirty would
    // be noticed.
    file.markFileClean();
    // Index 5 is already mapped, so this is ignored without an exception, unlike the two bad
    // removals below.
    file.addMapping(5, D + 40);
    EXPECT_FALSE(file.isFileDirty());
    // Index 6 maps to D + 1. The caller must name the current destination, otherwise the removal
    // is refused.
    expectError<InvalidArgument>([&] { file.removeMapping(6, D + 5); },
                                 "destination chunkAddressData not consist current mapping, chunkAddressIndex:[6] "
                                 "dstChunkAddressData:[" +
                                     std::to_string(D + 5) + "]");
    expectError<InvalidArgument>([&] { file.removeMapping(10, D); },
                                 "cannot remove not exist mapping, chunkAddressIndex:[10]");
    EXPECT_EQ(runsOf(file), before);
    EXPECT_FALSE(file.isFileDirty());
}

TEST_F(TranslationFileTest, ARunStopsAtItsLengthLimit)
{
    ChunkAddressTranslationFile file(path());
    for (uint32_t i = 0; i < 16383; ++i) {
        file.addMapping(i, D + i);
    }
    EXPECT_EQ(runsOf(file), (std::vector<Mapped>{{0, 16383, D}}));
    // Index 16383 continues the run, which would then need length 16384. The mapping is refused
    // rather than placed in a second run, and the full run stays as it was.
    expectError<InvalidArgument>([&] { file.addMapping(16383, D + 16383); },
                                 "invalid argument to construct chunk address mapping record idx:[0] num:[16384]");
    EXPECT_EQ(runsOf(file), (std::vector<Mapped>{{0, 16383, D}}));
}

TEST_F(TranslationFileTest, FlushedFileLoadsBackCleanWithTheSameRuns)
{
    ChunkAddressTranslationFile file(path());
    // Added out of order on purpose: the stored runs must be {1, 2, D + 3} and then {9, 1, D}.
    for (const auto& [index, dst] : std::vector<std::pair<uint32_t, uint64_t>>{{9, D}, {1, D + 3}, {2, D + 4}}) {
        file.addMapping(index, dst);
    }
    file.flushFile(path());
    // Flushing does not clear the dirty state; that is left to the caller through markFileClean.
    EXPECT_TRUE(file.isFileDirty());

    const std::string image = palisor::testing::readFile(path().str());
    ASSERT_EQ(image.size(), 64u + 2 * 12);
    EXPECT_EQ(image.substr(0, 4), "jQEa");
    EXPECT_EQ(DedupEngine::loadBigEndian<uint16_t>(image.data() + 4), 0u);
    EXPECT_EQ(DedupEngine::loadBigEndian<uint16_t>(image.data() + 6), 1u);
    EXPECT_EQ(DedupEngine::loadBigEndian<uint32_t>(image.data() + 8), 2u);
    // The header holds two checksums: this one covers the 24 record bytes, the one at offset 60
    // covers the header bytes before it, including this field. The record checksum must therefore
    // be in place before the header's is computed. Header integers are big-endian, unlike the
    // records.
    EXPECT_EQ(DedupEngine::loadBigEndian<uint32_t>(image.data() + 12), orvik::crc32(0, image.data() + 64, 24));
    EXPECT_EQ(DedupEngine::loadBigEndian<uint32_t>(image.data() + 60), orvik::crc32(0, image.data(), 60));
    EXPECT_EQ(image.substr(16, 44), std::string(44, '\0'));
    EXPECT_EQ(image.substr(64, 12), std::string(ChunkAddressMappingRecord(1, 2, D + 3).data(), 12));

    ChunkAddressTranslationFile loaded(path());
    EXPECT_EQ(runsOf(loaded), runsOf(file));
    EXPECT_FALSE(loaded.isFileDirty());
    EXPECT_EQ(loaded.queryMapping(2), ChunkAddress(D + 4));
    // The refusal comes before the target is opened, so no file may appear under the new name.
    expectError<InvalidArgument>([&] { loaded.flushFile(path("again.trf")); }, "dont flush file that is not dirty");
    EXPECT_FALSE(path("again.trf").exists());
}

TEST_F(TranslationFileTest, AnEmptiedDirtyFileFlushesToAHeaderAlone)
{
    ChunkAddressTranslationFile file(path());
    file.addMapping(3, D);
    file.removeMapping(3, D);
    file.flushFile(path());
    const std::string image = palisor::testing::readFile(path().str());
    ASSERT_EQ(image.size(), 64u);
    EXPECT_EQ(DedupEngine::loadBigEndian<uint32_t>(image.data() + 8), 0u);
    // With seed 0 and no input the checksum is 0, so an empty record area stores zero here.
    EXPECT_EQ(DedupEngine::loadBigEndian<uint32_t>(image.data() + 12), 0u);
    EXPECT_TRUE(ChunkAddressTranslationFile(path()).getMappingRecords().empty());
}

TEST_F(TranslationFileTest, DamagedFilesAreRefused)
{
    ChunkAddressTranslationFile file(path());
    file.addMapping(1, D);
    // Neither index nor destination continues the first mapping, so the file holds two records, 64
    // + 24 = 88 bytes.
    file.addMapping(4, D + 8);
    file.flushFile(path());
    const std::string image = palisor::testing::readFile(path().str());
    struct Case {
        const char* name;
        std::string image;
        std::string message;
    };
    std::string badCrc = image;
    // Flips a bit in the first record's destination. Length and record count still agree, so only
    // the checksum can reveal it.
    badCrc[64 + 4] ^= 1;
    const std::vector<Case> cases{
        {"one byte more than the records", image + '\0', "read size not equal to total record"},
        {"one record missing", image.substr(0, 64 + 12), "read size not equal to total record"},
        {"a changed record", badCrc, "crc mismatch, check if file corrupted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        palisor::testing::writeFile(path().str(), c.image);
        // The braces are needed: with parentheses the statement would declare a function named
        // path and construct nothing.
        expectError<DataCorrupt>([&] { ChunkAddressTranslationFile{path()}; }, c.message);
    }
    // 30 bytes do not even fill the 64-byte header. Only the exception type is checked here, not
    // its message.
    palisor::testing::writeFile(path().str(), image.substr(0, 30));
    EXPECT_THROW(ChunkAddressTranslationFile{path()}, DataCorrupt);
}

} // namespace
