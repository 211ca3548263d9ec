/*
 * Pins down the on-disk layout of compositions: directory and sub-file names, the header at the
 * start of a file, and the record heads with the lengths derived from them. The path tests compare
 * names built from ids with fixed strings and parse such names back. The record tests build a head
 * in memory, write it through CompositionFile across a sub-file boundary and read it back with a
 * chosen major version. Damaged or foreign values are then fed in to see which check reports them
 * first.
 */
#include "zelmdedup-engine/repository/composition_format.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/temp_dir.h"
#include "repository/record_head.h"
#include "zelmdedup-engine/repository/composition_file.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

using namespace DedupEngine;
using palisor::testing::expectError;
namespace engine_error = orvik::exception::DedupEngine;

// Ids of 1024 and above get parent directories from repeated division by 1024. Session 5000 gives
// 5000 / 1024 = 4, hence 3/4/5000.com; session 1048576 gives 1024 and then 1, hence
// 3/1/1024/1048576.com. Sub files follow the same rule inside the session directory, so 1500
// becomes 1/c1500 while 1023 stays flat.
TEST(CompositionPaths, SessionAndSubFileLayers)
{
    const orvik::Path root("/repo/@data/Composition");
    const struct {
        uint64_t sessID;
        uint64_t subID;
        std::string dir;
        std::string subFile;
    } cases[] = {
        {1023, 0, "3/1023.com", "c0"},
        {1024, 1023, "3/1/1024.com", "c1023"},
        {5000, 1500, "3/4/5000.com", "1/c1500"},
        {1048576, 0, "3/1/1024/1048576.com", "c0"},
    };
    for (const auto& c : cases) {
        const std::string dir = "/repo/@data/Composition/" + c.dir;
        EXPECT_EQ(getCompositionDir(root, 3, c.sessID).str(), dir);
        EXPECT_EQ(getCompositionPath(root, 3, c.sessID, c.subID).str(), dir + "/" + c.subFile);
    }
}

TEST(CompositionPaths, PreparingCreatesOnlyWhatIsAsked)
{
    palisor::testing::TempDir dir;
    const orvik::Path root(dir.path());
    // Only the parent directories are made. The .com directory itself is left out, so the returned
    // path need not exist.
    const orvik::Path comDir = prepareCompositionDir(root, 7, 5000);
    EXPECT_EQ(comDir.str(), root.str() + "/7/4/5000.com");
    EXPECT_TRUE(comDir.dirname().exists());
    EXPECT_FALSE(comDir.exists());

    // For a sub file the .com directory and the layer 1 below it are created as well, but not the
    // file c1500.
    const orvik::Path sub = prepareCompositionPath(root, 7, 5000, 1500);
    EXPECT_EQ(sub.str(), root.str() + "/7/4/5000.com/1/c1500");
    EXPECT_TRUE(sub.dirname().exists());
    EXPECT_FALSE(sub.exists());
}

TEST(CompositionPaths, ParsesDirectoriesAndNames)
{
    const orvik::Path root("/repo/@data/Composition");
    // Parsing gives back the first directory and the session number; the layer between them, as in
    // 7/1/1500.com, does not appear in the result.
    EXPECT_EQ(parseCompositionDirPath(root, "/repo/@data/Composition/7/12.com"),
              std::make_pair(uint8_t{7}, uint64_t{12}));
    EXPECT_EQ(parseCompositionDirPath(root, "/repo/@data/Composition/7/1/1500.com"),
              std::make_pair(uint8_t{7}, uint64_t{1500}));
    // These fail in turn because the first directory is absent, the .com suffix is absent, and the
    // session is not a number.
    for (const char* bad :
         {"/repo/@data/Composition/12.com", "/repo/@data/Composition/7/12", "/repo/@data/Composition/7/x.com"}) {
        expectError<orvik::exception::InvalidArgument>([&] { parseCompositionDirPath(root, bad); },
                                                       std::string("Invalid composition dir path[") + bad + "]");
    }
    // A sub-file name is the letter c followed by digits to the very end, with at least one digit.
    EXPECT_FALSE(isCompositionFile("c"));
    EXPECT_TRUE(isCompositionFile("c12"));
    EXPECT_FALSE(isCompositionFile("c12x"));
    EXPECT_FALSE(isCompositionFile("d12"));
    EXPECT_TRUE(isCompositionDir("/a/7/12.com"));
    EXPECT_FALSE(isCompositionDir("/a/7/12"));
}

TEST(CompositionSubFiles, BoundaryOffsetsBelongToThePrecedingSubFileUnlessCreated)
{
    EXPECT_EQ(compSubFileOf(0, false), 0u);
    EXPECT_EQ(compSubFileOf(COMP_SUB_FILE_SIZE - 1, false), 0u);
    // A file that ends at the boundary has no c1 yet, so the offset is read as the end of c0. With
    // the second argument true, the sub file about to be created is meant instead.
    EXPECT_EQ(compSubFileOf(COMP_SUB_FILE_SIZE, false), 0u);
    EXPECT_EQ(compSubFileOf(COMP_SUB_FILE_SIZE, true), 1u);
    // Two full sub files end at 2 * Sub and the last is c1; one more byte needs c2.
    EXPECT_EQ(compLastSubFileOf(2 * COMP_SUB_FILE_SIZE), 1u);
    EXPECT_EQ(compLastSubFileOf(2 * COMP_SUB_FILE_SIZE + 1), 2u);
}

// A record head written so that it straddles the end of c0; the reader finds it there.
class CompositionRecordHead : public ::testing::Test {
protected:
    // The head starts 10 bytes before the end of c0, so the rest of it has to go into c1.
    static constexpr uint64_t HeadOff = COMP_SUB_FILE_SIZE - 10;
    static constexpr int Append = O_WRONLY | O_CREAT | O_EXCL;

    // Creates a new composition and seeks straight to HeadOff, leaving the bytes before it
    // unwritten. The O_EXCL in Append means an earlier composition must be removed before this is
    // called again in one test.
    void writeHead(const std::array<char, RecordHead::LENGTH>& head)
    {
        CompositionFile file(_root, 1, 7, Append, 0, orvik::Path());
        file.setCurOffset(HeadOff, Append);
        file.write(head.data(), head.size(), Append);
    }
    // The major version comes from the caller, not from the head, so one head on disk can be read
    // under several versions.
    RecordHead readHead(CompMajor major)
    {
        CompositionFile file(_root, 1, 7, 0, 0, orvik::Path());
        return RecordHead(major, HeadOff, file, 0);
    }

    palisor::testing::TempDir _dir;
    const orvik::Path _root{_dir.path()};
};

TEST_F(CompositionRecordHead, ChecksMajorThenMagicThenCrcOfAHeadSplitAcrossSubFiles)
{
    auto head = RecordHead::build(CompositionStatus::Interrupted, 9, 0xabcd, RecordHead::Redundancy, 0, 0);
    writeHead(head);
    // The head is 32 bytes long: 10 in c0 and 22 in c1.
    EXPECT_EQ(getCompositionPath(_root, 1, 7, 1).getFileSize(), 22u);
    const RecordHead read = readHead(CompMajor::Advance);
    EXPECT_EQ(read.getStatus(), 1u);
    EXPECT_EQ(read.getMapNum(), 9u);
    EXPECT_EQ(read.getMapCrc(), 0xabcdu);
    EXPECT_TRUE(read.hasRedundancy());

    // The head on disk is intact, so the version passed in is the sole cause of both errors: Basic
    // is known but too old, and 2 is no known version.
    expectError<engine_error::NotSupportOlderVersion>([&] { readHead(CompMajor::Basic); },
                                                      "Not support old composition[0]");
    expectError<engine_error::DedupException>([&] { readHead(static_cast<CompMajor>(2)); }, "Invalid major [2]");
}

TEST_F(CompositionRecordHead, DamagedHeadsAreDataCorruption)
{
    auto head = RecordHead::build(CompositionStatus::Complete, 9, 0xabcd, RecordHead::Redundancy, 0, 0);
    // Flips one bit in the head after build() has set its CRC. The magic still matches, so the CRC
    // check is the one that reports the damage.
    head[RecordHead::OFF_MAPNUM + 7] ^= 1;
    writeHead(head);
    const std::string message =
        palisor::testing::messageOf<orvik::exception::DataCorrupt>([&] { readHead(CompMajor::Advance); });
    EXPECT_NE(message.find("invalid composition record head CRC["), std::string::npos) << message;
    EXPECT_NE(message.find("][" + std::to_string(HeadOff) + "]["), std::string::npos) << message;

    // The head now has a wrong magic as well as a wrong CRC, and the magic error shows that the
    // magic is compared first.
    head[1] = 'x';
    // Removes the composition written above, since writeHead can only create new sub files.
    std::filesystem::remove_all(orvik::Path(_root).join("1").str());
    writeHead(head);
    const std::string magic =
        palisor::testing::messageOf<orvik::exception::DataCorrupt>([&] { readHead(CompMajor::Advance); });
    EXPECT_NE(magic.find("invalid composition record head magic["), std::string::npos) << magic;
}

TEST_F(CompositionRecordHead, RecordLengthCountsMapsAttributeAndParity)
{
    // Each call replaces the composition on disk, so the length is computed from a head that has
    // been written and read back.
    const auto length = [&](const std::array<char, RecordHead::LENGTH>& head) {
        std::filesystem::remove_all(orvik::Path(_root).join("1").str());
        writeHead(head);
        return get_comp_content_length(CompMajor::Advance, readHead(CompMajor::Advance));
    };
    // The sum is 40960 bytes of maps, the 7 passed to build, and 16384 + 20 + 16 for redundancy,
    // 57387 in all. The head's own bytes are not counted.
    EXPECT_EQ(length(RecordHead::build(CompositionStatus::Complete, 2048, 1, RecordHead::Redundancy, 7, 2)),
              2048u * 20 + 7 + 16384 + 4 * 5 + 16);
    // With redundancy set, a record without maps still takes 16 bytes.
    EXPECT_EQ(length(RecordHead::build(CompositionStatus::Complete, 0, 0, RecordHead::Redundancy, 0, 0)), 16u);
    // Without redundancy only the maps count: 3 * 20 = 60.
    EXPECT_EQ(length(RecordHead::build(CompositionStatus::Interrupted, 3, 1, 0, 0, 0)), 60u);

    expectError<engine_error::NotSupportOlderVersion>([] { get_map_length(CompMajor::Basic); },
                                                      "Older format not support[0]");
    expectError<engine_error::DedupException>([] { get_map_length(static_cast<CompMajor>(5)); }, "Invalid major [5]");
}

TEST(CompositionHeaderFile, WrittenHeaderReadsBackAndSubFileSizeIsChecked)
{
    palisor::testing::TempDir dir;
    const orvik::Path path = dir / "c0";
    CompositionHeader header;
    {
        // The inner scope closes the descriptor before the file is opened again for reading;
        // O_EXCL ensures that the header goes into a new file.
        const orvik::ScopedFd out(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
        out.write(header.output(), IndexHeader::LENGTH);
    }
    {
        const orvik::ScopedFd in(path, O_RDONLY);
        const CompositionHeader read(in, OpenAction::Write);
        EXPECT_EQ(read.getMajor(), CompMajor::Advance);
        EXPECT_EQ(read.getVer(), VersionPair(1, 1));
        // The sub-file size is stored big-endian in the header, so a file records the split it was
        // written with.
        EXPECT_EQ(loadBigEndian<uint32_t>(read.get(CompositionHeader::OFF_SUB_SIZE)), COMP_SUB_FILE_SIZE);
    }

    // A header with the composition magic and version 1, 1 but a sub-file size of 4096, so the
    // size is what gets rejected.
    struct OtherSize : IndexHeader {
        OtherSize() : IndexHeader(COMPOSITION_MAGIC, 1, 1) { _setField<uint32_t>(8, 4096); }
    } other;
    const orvik::Path otherPath = dir / "c0-other";
    {
        const orvik::ScopedFd out(otherPath, O_WRONLY | O_CREAT | O_EXCL, 0600);
        out.write(other.output(), IndexHeader::LENGTH);
    }
    const orvik::ScopedFd in(otherPath, O_RDONLY);
    // Offsets are split by COMP_SUB_FILE_SIZE, so a file with another size would be read at wrong
    // places. The message gives the expected size, then the one found.
    expectError<engine_error::DedupException>([&] { CompositionHeader(in, OpenAction::Read); },
                                              "sub file size not matches[16777216][4096]");
}

} // namespace
