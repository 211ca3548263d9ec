/*
 * Checks that MD5 digests of file segments, kept as extended attributes of the file, are recorded
 * and verified. The fixture writes content to disk, then feeds slices of the same bytes to a
 * writer in the order startSegment, update, endSegment; readers on the same path find the records
 * by attribute name and compare them with the file. The records live beside the content, so a test
 * can rewrite the bytes and keep the old digests, or plant a malformed record name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "file_checksum.h"
#include "orvik/dir_util.h"
#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "os/extended_attributes.h"
#include "palisor/testing/temp_dir.h"

namespace {

using orvik::FileChecksumReader;
using orvik::FileChecksumWriter;

// 131 is odd, so the values repeat only after 256 bytes: they start 7, 138, 13, and the 150 bytes
// used below all differ.
std::string sampleBytes(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + 7) % 256);
    }
    return bytes;
}

class FileChecksumTest : public ::testing::Test {
protected:
    // Writes `content` and records the given (start, size) segments of it.
    void writeWithSegments(const std::string& content, const std::vector<std::pair<uint64_t, uint64_t>>& segments)
    {
        orvik::writeFile(_file, content);
        FileChecksumWriter writer(_file);
        for (const auto& [start, size] : segments) {
            writer.startSegment(start);
            writer.update(content.data() + start, size);
            writer.endSegment();
        }
    }

    std::vector<std::string> attributeNames() const { return orvik::os::ExtendedAttributesManager(_file).listNames(); }

    palisor::testing::TempDir _dir;
    // Built from _dir, so it has to be declared after it.
    const std::string _file = _dir / "file";
};

TEST_F(FileChecksumTest, SegmentIsRecordedAsRawMd5UnderItsRange)
{
    const std::string content = "0123456789";
    writeWithSegments(content, {{0, 10}});

    EXPECT_EQ(attributeNames(), std::vector<std::string>{"orvik_checksum_0_10"});
    EXPECT_EQ(orvik::os::ExtendedAttributesManager(_file).getString("orvik_checksum_0_10").first,
              orvik::getMD5(content));
    const FileChecksumReader reader(_file);
    EXPECT_TRUE(reader.verify());

    // Same size, other bytes: the recorded digest of the whole file is answered without reading it.
    orvik::writeFile(_file, "abcdefghij");
    EXPECT_EQ(reader.getCompleteMd5Hex(), orvik::getMD5Hex(content));
    // The second number is a size, not an end offset: here it is smaller than the start.
    EXPECT_EQ(FileChecksumReader::_getAttributeName(8192, 4096), "orvik_checksum_8192_4096");
}

TEST_F(FileChecksumTest, SegmentsMustCoverTheWholeFile)
{
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> segments;
        bool covered;
    };
    // With 150 bytes of content, the overlapping pair spans 0 to 100 and 50 to 150, while the gap
    // case leaves out bytes 100 to 119 and the last case bytes 0 to 9.
    const std::vector<Case> cases = {
        {"adjacent", {{0, 100}, {100, 50}}, true},
        {"overlapping", {{0, 100}, {50, 100}}, true},
        {"recorded out of order", {{100, 50}, {0, 100}}, true},
        {"gap", {{0, 100}, {120, 30}}, false},
        {"short", {{0, 100}}, false},
        {"not from the start", {{10, 140}}, false},
    };
    const std::string content = sampleBytes(150);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orvik::writeFile(_file, "");
        // Rewriting the file does not drop its attributes. Records left from an earlier case, such
        // as 0_100 with 100_50, would cover the file in the gap case too.
        for (const std::string& name : attributeNames()) {
            orvik::os::ExtendedAttributesManager(_file).removeName(name);
        }
        writeWithSegments(content, c.segments);
        const FileChecksumReader reader(_file);
        if (c.covered) {
            EXPECT_TRUE(reader.verify());
        } else {
            // EXPECT_THROW checks just the type, so the inner handler checks the text and rethrows
            // for the outer check.
            EXPECT_THROW(
                {
                    try {
                        reader.verify();
                    } catch (const orvik::exception::Exception& e) {
                        EXPECT_NE(
                            std::string(e.what()).find("Stored checksum does not cover the whole file: path=" + _file),
                            std::string::npos);
                        throw;
                    }
                },
                orvik::exception::Exception);
        }
    }
}

TEST_F(FileChecksumTest, ChangedByteFailsVerification)
{
    const std::string content = sampleBytes(150);
    writeWithSegments(content, {{0, 100}, {100, 50}});
    std::string changed = content;
    // Byte 120 lies in the second segment, so the first digest still matches. Coverage is intact,
    // so the answer is false rather than an exception.
    changed[120] = static_cast<char>(changed[120] ^ 0x01);
    orvik::writeFile(_file, changed);
    EXPECT_FALSE(FileChecksumReader(_file).verify());
}

TEST_F(FileChecksumTest, EmptyFileWithoutSegmentsVerifies)
{
    orvik::writeFile(_file, "");
    EXPECT_TRUE(FileChecksumReader(_file).verify());
}

TEST_F(FileChecksumTest, CompleteMd5IsComputedOnceAndRecorded)
{
    const std::string content = sampleBytes(150);
    writeWithSegments(content, {{0, 100}, {100, 50}});
    const FileChecksumReader reader(_file);

    // No record spans the whole file yet, and its MD5 cannot be put together from those of its
    // parts, so the content has to be hashed. The result becomes a third record, 0_150.
    EXPECT_EQ(reader.getCompleteMd5(), orvik::getMD5(content));
    const std::vector<std::string> names = attributeNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "orvik_checksum_0_150"), names.end());
    EXPECT_EQ(reader.getSegments().size(), 3u);
    EXPECT_TRUE(reader.verify());
}

TEST_F(FileChecksumTest, WriterRefusesOutOfOrderCalls)
{
    orvik::writeFile(_file, "");
    FileChecksumWriter writer(_file);
    EXPECT_THROW(writer.update("x", 1), orvik::exception::Exception);
    EXPECT_THROW(writer.endSegment(), orvik::exception::Exception);

    writer.startSegment(0);
    EXPECT_THROW(writer.startSegment(5), orvik::exception::Exception);
    // The open segment is untouched by the refused start.
    writer.update(std::vector<std::byte>{std::byte{'a'}, std::byte{'b'}});
    writer.endSegment();
    // The size of 2 comes from the bytes fed to update: the refused "x" is not counted, and the
    // file on disk is empty.
    EXPECT_EQ(attributeNames(), std::vector<std::string>{"orvik_checksum_0_2"});
    EXPECT_THROW(writer.endSegment(), orvik::exception::Exception);
}

TEST_F(FileChecksumTest, DeleteSegmentRemovesItsRecord)
{
    orvik::writeFile(_file, "");
    FileChecksumWriter writer(_file);
    writer.startSegment(0);
    // Ending without an update records a segment of size 0, named 0_0, with the MD5 of no input.
    writer.endSegment();
    EXPECT_EQ(FileChecksumReader(_file).getSegments().size(), 1u);
    EXPECT_EQ(FileChecksumReader(_file).getSegments().front().md5Sum, orvik::ScopedMd5().finalize());

    writer.deleteSegment(0, 0);
    EXPECT_TRUE(attributeNames().empty());
}

TEST_F(FileChecksumTest, UnreadableRangeInARecordNameIsCorruptData)
{
    // The names have a start that is no number, an empty size, no size at all, and a size beyond
    // the largest uint64_t, 18446744073709551615.
    for (const std::string name :
         {"orvik_checksum_x_4", "orvik_checksum_0_", "orvik_checksum_0", "orvik_checksum_0_99999999999999999999"}) {
        SCOPED_TRACE(name);
        // This valid record covers all 4 bytes, so the exceptions below come from the added name,
        // and removing that makes verify pass again.
        writeWithSegments("data", {{0, 4}});
        orvik::os::ExtendedAttributesManager(_file).setString(name, "digest");
        EXPECT_THROW(FileChecksumReader(_file).getSegments(), orvik::exception::DataCorrupt);
        EXPECT_THROW(FileChecksumReader(_file).verify(), orvik::exception::DataCorrupt);
        orvik::os::ExtendedAttributesManager(_file).removeName(name);
        EXPECT_TRUE(FileChecksumReader(_file).verify());
    }
}

TEST_F(FileChecksumTest, MissingFileIsRefused)
{
    EXPECT_THROW(FileChecksumWriter(_dir / "missing"), orvik::exception::FileNotExist);
    EXPECT_THROW(FileChecksumReader(_dir / "missing"), orvik::exception::FileNotExist);
}

} // namespace
