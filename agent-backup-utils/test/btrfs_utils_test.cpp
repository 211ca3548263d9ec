/*
 * Checks the checksum and inline reference lookups and the text of the structure dumps. Each dump
 * test fills a zeroed structure, dumps it and searches the captured log for lines or counts them
 * with countOf. The BtrfsDumps fixture raises the log level to debug, while BtrfsDumpsQuiet leaves
 * it alone to show that dumps then stay silent.
 */
#include <agent-backup-utils/platform/linux/fs/btrfs-utils.h>

#include "support/captured_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace abu = agentbackuputils;

namespace {

// Counts matches that do not overlap, so "aa" occurs twice in "aaaa". The part must not be empty,
// because the search moves on by its length.
size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

TEST(BtrfsCsumTypes, KnownTypesHaveTheirSizeAndName)
{
    const struct {
        uint16_t type;
        int size;
        const char* name;
    } cases[] = {{0, 4, "crc32c"}, {1, 8, "xxhash64"}, {2, 32, "sha256"}, {3, 32, "blake2"}};
    abu_test::CapturedLog log;
    for (const auto& c : cases) {
        EXPECT_EQ(abu::btrfsCsumSize(c.type), c.size) << c.type;
        EXPECT_EQ(abu::btrfsCsumName(c.type), c.name) << c.type;
    }
    EXPECT_FALSE(log.contains("unknown csum type"));
}

TEST(BtrfsCsumTypes, UnknownTypeIsLoggedAndFallsBack)
{
    abu_test::CapturedLog log;
    // The fallback of 32 is as large as the biggest known checksum. Both lookups report the
    // unknown type, which gives the two messages.
    EXPECT_EQ(abu::btrfsCsumSize(9), 32);
    EXPECT_EQ(abu::btrfsCsumName(9), "");
    EXPECT_EQ(countOf(log.text(), "superblock contains unknown csum type"), 2u) << log.text();
}

TEST(BtrfsInlineRefs, SizesIncludeThePayload)
{
    const struct {
        uint8_t type;
        int size;
    } cases[] = {{176, 9}, {182, 9}, {178, 29}, {184, 13}, {168, 0}, {0, 0}};
    // Types 168 and 0 give 0, so a caller that steps through references by this size cannot
    // advance past them.
    for (const auto& c : cases) {
        EXPECT_EQ(abu::btrfsExtentInlineRefSize(c.type), c.size) << int{c.type};
    }
}

class BtrfsDumps : public ::testing::Test {
protected:
    void SetUp() override
    {
        // If the capture is not ready, this ASSERT fails and the test body is skipped.
        ASSERT_TRUE(log.ready());
        abu::Logger::SetCompLevel("DEFAULT", "default_component", abu::Logger::L_DEBUG);
    }

    abu_test::CapturedLog log;
};

TEST_F(BtrfsDumps, FileExtentsPrintTheDiskFieldsOnlyWhenNotInline)
{
    abu::btrfs_file_extent_item extent{};
    extent.type = abu::BTRFS_FILE_EXTENT_REG;
    extent.disk_bytenr = 0x1234000;
    abu::__dumpClass(&extent);
    // Counts the members printed in hexadecimal: ten here and six for the inline extent, a
    // difference of four disk fields.
    EXPECT_EQ(countOf(log.text(), ": 0x"), 10u) << log.text();
    EXPECT_TRUE(log.contains("disk_bytenr: 0x1234000\n"));

    // The log keeps growing, so the second dump is examined from this position on. disk_bytenr is
    // still set, which leaves the type to decide what is printed.
    const size_t before = log.text().size();
    extent.type = abu::BTRFS_FILE_EXTENT_INLINE;
    abu::__dumpClass(&extent);
    EXPECT_EQ(countOf(log.text().substr(before), ": 0x"), 6u) << log.text();
}

TEST_F(BtrfsDumps, DumpClassFramesTheMembersWithTheTypeName)
{
    abu::btrfs_chunk chunk{};
    chunk.length = 0x800000;
    chunk.num_stripes = 2;
    abu::dumpClass(&chunk);
    const std::string text = log.text();
    const size_t open = text.find("=== dump agentbackuputils::btrfs_chunk ===");
    // A missing member needs no check of its own: npos is the largest size_t, so the order
    // comparisons below fail.
    const size_t member = text.find("length: 0x800000\n");
    const size_t stripes = text.find("num_stripes: 0x2\n");
    const size_t close = text.find("=== end of dump agentbackuputils::btrfs_chunk ===");
    ASSERT_NE(open, std::string::npos) << text;
    ASSERT_NE(close, std::string::npos) << text;
    EXPECT_LT(open, member);
    EXPECT_LT(member, stripes);
    EXPECT_LT(stripes, close);
    // The embedded first stripe is not printed.
    EXPECT_FALSE(log.contains("devid"));
}

TEST_F(BtrfsDumps, SuperBlockPrintsItsChecksumBytesAndLabel)
{
    abu::btrfs_super_block sb{};
    sb.csum_type = 0;
    std::memcpy(sb.csum, "\xde\xad\xbe\xef", 4);
    std::memset(sb.label, 'L', sizeof(sb.label));
    sb.nodesize = 16384;
    abu::dumpClass(&sb);
    const std::string text = log.text();
    EXPECT_TRUE(log.contains("csum_type: crc32c\n")) << text;
    // Type 0 has a 4-byte checksum, and each byte is printed on a line of its own.
    EXPECT_EQ(countOf(text, "} de\n") + countOf(text, "} ad\n") + countOf(text, "} be\n") + countOf(text, "} ef\n"),
              4u);
    EXPECT_TRUE(log.contains("nodesize: 0x4000\n"));
    // The label fills all 256 bytes: it is printed whole and not a byte further.
    EXPECT_TRUE(log.contains("label: " + std::string(256, 'L') + "\n"));
}

TEST_F(BtrfsDumps, UnknownChecksumTypeIsReportedAtEveryByte)
{
    abu::btrfs_super_block sb{};
    sb.csum_type = 9;
    // The fallback size sets the number of bytes printed, which gives 1 + 32 + 1 = 34 messages.
    abu::__dumpClass(&sb);
    // Once for the name, before each of the 32 bytes and after the last.
    EXPECT_EQ(countOf(log.text(), "superblock contains unknown csum type"), 34u);
}

TEST_F(BtrfsDumps, HeaderDumpHasItsOwnClosingLine)
{
    abu::btrfs_header header{};
    header.nritems = 3;
    abu::dumpHeader(&header, 4);
    // The title is the bare type name, without the namespace that dumpClass prints.
    EXPECT_TRUE(log.contains("=== dump btrfs_header ===\n"));
    EXPECT_TRUE(log.contains("nritems: 0x3\n"));
    EXPECT_TRUE(log.contains("==== End of dump btrfs_header ====\n"));
}

TEST(BtrfsDumpsQuiet, NothingIsPrintedBelowDebugLevel)
{
    abu_test::CapturedLog log;
    abu::btrfs_super_block sb{};
    // The unknown type makes the dump log messages even when its members are not printed.
    sb.csum_type = 9;
    abu::dumpClass(&sb);
    abu::btrfs_header header{};
    abu::dumpHeader(&header, 4);
    const std::string text = log.text();
    // Every line of the log must be one of those messages. The check below rules out an empty log,
    // for which this comparison would hold as well.
    EXPECT_EQ(countOf(text, "\n"), countOf(text, "superblock contains unknown csum type")) << text;
    EXPECT_GT(countOf(text, "\n"), 0u);
}

} // namespace
