/*
 * Checks the 64-byte header image that index files start with: how fields are placed, when the
 * checksum is computed, and which stored images are accepted. Images are built in memory through
 * output(), sometimes altered by hand, and then passed back to the reading constructors with a
 * version policy and an open action. The later tests cover the record header subclasses, whose
 * counts and checksums live in the field area, and loading from a descriptor or a buffer.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "orvik/crc32.h"
#include "orvik/exception/exception"
#include "orvik/path.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/temp_dir.h"
#include "zelmdedup-engine/repository/index_header.h"
#include "zelmdedup-engine/repository/record_header.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;
using namespace DedupEngine;
namespace ex = orvik::exception;
namespace dedup = orvik::exception::DedupEngine;

namespace {

constexpr MagicType kMagic = makeMagic("tEsT");
using PolicyTwoNine = FileVersionTemplate<2, 9>;

// Expects a pointer to the first byte of the header, not to a field, because the checksum offset
// is counted from there.
uint32_t storedCrc(const char* image)
{
    return loadBigEndian<uint32_t>(image + IndexHeader::OFF_HEADER_CRC);
}

// Going through output() gives the image a valid checksum, so a test that wants a bad one has to
// alter bytes afterwards. The bytes are copied into the string because the header is gone once the
// function returns.
std::string imageOf(uint16_t major, uint16_t minor)
{
    IndexHeader header(kMagic, major, minor);
    return std::string(header.output(), IndexHeader::LENGTH);
}

// Gives nullopt when the header opens, otherwise the exception name, a space and the message. The
// space lets callers match a whole name with starts_with, so a longer name with the same beginning
// does not pass.
std::optional<std::string> openError(const std::string& image, OpenAction action, const IndexVersion& policy)
{
    try {
        IndexHeader(image.data(), orvik::Path("/repo/file"), kMagic, policy, action);
    } catch (const ex::Exception& e) {
        return e.getExceptionName() + " " + e.what();
    }
    return std::nullopt;
}

// Supplies a record length so that the record header can be constructed. No expectation below
// depends on the value 24.
class FixedRecordHeader : public RecordHeader {
public:
    using RecordHeader::RecordHeader;
    size_t getRecordLength() const override { return 24; }
};

} // namespace

TEST(IndexHeaderTest, CrcIsWrittenByOutputAndFollowsEveryChange)
{
    IndexHeader header(kMagic, 2, 9);
    // get(0) is refused, so the start of the image is reached by asking for offset 1 and stepping
    // back one byte. This also looks at the image without calling output(), which would fill in
    // the checksum.
    EXPECT_EQ(std::memcmp(header.get(1) - 1, "tEsT", 4), 0);
    EXPECT_EQ(storedCrc(header.get(1) - 1), 0u) << "CRC must not be computed before output()";

    const char* image = header.output();
    // The checksum covers the first 60 bytes with a starting value of 0. Its own four bytes follow
    // and are not part of the sum.
    EXPECT_EQ(storedCrc(image), orvik::crc32(0, image, 60));
    const uint32_t first = storedCrc(image);

    const char field[3] = {1, 2, 3};
    // Both writes come after an output(), so the next output() has to compute the checksum again
    // rather than return the earlier one.
    header.set(8, field, sizeof(field));
    header.set(40, field, sizeof(field));
    image = header.output();
    EXPECT_NE(storedCrc(image), first);
    EXPECT_EQ(storedCrc(image), orvik::crc32(0, image, 60));
    EXPECT_EQ(header.getVer(), VersionPair(2, 9));
}

TEST(IndexHeaderTest, OnlyTheFieldAreaIsWritable)
{
    struct Case {
        size_t offset;
        size_t length;
        bool allowed;
    };
    // Writes must lie within offsets 8 to 58. Offset 8 with length 51 ends exactly at 59 and
    // passes, while length 52 reaches 60 and is refused. With SIZE_MAX, offset plus length wraps
    // round to 7, so a bounds check that simply adds the two would let it through.
    const Case cases[] = {
        {8, 51, true},  {58, 1, true}, {8, 52, false}, {7, 1, false},
        {59, 1, false}, {0, 4, false}, {60, 4, false}, {8, SIZE_MAX, false},
    };
    const std::array<char, 64> data{};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "set(" << c.offset << ", " << c.length << ")");
        IndexHeader header(kMagic, 0, 0);
        // A fresh header per case keeps an accepted write from affecting the next case, and this
        // copy shows that a refused one changed nothing.
        const std::string before(header.output(), 64);
        if (c.allowed) {
            EXPECT_NO_THROW(header.set(c.offset, data.data(), c.length));
        } else {
            EXPECT_THROW(header.set(c.offset, data.data(), c.length), ex::InvalidArgument);
            EXPECT_EQ(std::string(header.output(), 64), before) << "a refused set changed the image";
        }
    }
    IndexHeader header(kMagic, 0, 0);
    EXPECT_THROW(header.get(0), ex::InvalidArgument);
    EXPECT_THROW(header.get(64), ex::InvalidArgument);
    // Offsets 1 and 63 are the outermost ones get() accepts, and both point into the same
    // contiguous image.
    EXPECT_EQ(header.get(63) - header.get(1), 62);
}

TEST(IndexHeaderTest, SetMinorOnlyRaisesTheMinor)
{
    IndexHeader header(kMagic, 2, 9);
    const uint32_t before = storedCrc(header.output());
    // Setting the same minor again counts as an error, not as a no-op: from 9, both 9 and 3 are
    // refused and 10 is the first value accepted.
    expectError<dedup::DedupException>([&] { header.setMinor(9); }, "Invalid minor to set[9][9]");
    EXPECT_THROW(header.setMinor(3), dedup::DedupException);
    header.setMinor(10);
    EXPECT_EQ(header.getVer(), VersionPair(2, 10));
    const char* image = header.output();
    EXPECT_NE(storedCrc(image), before);
    EXPECT_EQ(storedCrc(image), orvik::crc32(0, image, 60));
}

TEST(IndexHeaderTest, ValidationReportsMagicBeforeCrc)
{
    const PolicyTwoNine policy;
    std::string image = imageOf(2, 9);
    image[0] = 'X';
    // Byte 61 lies inside the stored checksum, so this image is wrong in two ways. The magic has
    // to be the one reported, along with a detail entry that a checksum failure does not carry.
    image[61] ^= 0x5A;
    try {
        IndexHeader(image.data(), orvik::Path("/repo/file"), kMagic, policy, OpenAction::Read);
        FAIL() << "wrong magic accepted";
    } catch (const ex::DataCorrupt& e) {
        EXPECT_TRUE(std::string(e.what()).ends_with("Invalid header magic[/repo/file]")) << e.what();
        EXPECT_EQ(e.getErrorParams()["corrupt_detail"].asString(), "error_magic");
    }

    image = imageOf(2, 9);
    // Changes a covered byte and leaves the stored checksum alone, so the magic still matches and
    // only the checksum test can fail.
    image[20] ^= 1;
    try {
        IndexHeader(image.data(), orvik::Path("/repo/file"), kMagic, policy, OpenAction::Read);
        FAIL() << "wrong CRC accepted";
    } catch (const ex::DataCorrupt& e) {
        EXPECT_TRUE(std::string(e.what()).ends_with("Invalid header crc[/repo/file]")) << e.what();
        EXPECT_FALSE(e.getErrorParams().isMember("corrupt_detail"));
    }
    // A null buffer is reported as a bad argument, not as corrupt data.
    EXPECT_THROW(IndexHeader(nullptr, orvik::Path("/x"), kMagic, policy, OpenAction::Read), ex::InvalidArgument);
}

TEST(IndexHeaderTest, VersionPolicyPerStoredVersionAndAction)
{
    enum Outcome { Opens, Newer, Older };
    struct Case {
        uint16_t major;
        uint16_t minor;
        Outcome read, control, erase, write;
    };
    // The policy is 2.9. A higher major is refused for every action. Otherwise the minor is
    // compared on its own, even when the major is lower: 0.12 counts as newer because 12 is above
    // 9, and can only be read. A lower minor blocks writing alone, so 1.3 opens for read, control
    // and erase, while 1.9 opens for all four.
    const Case cases[] = {
        {2, 9, Opens, Opens, Opens, Opens},  {2, 10, Opens, Newer, Newer, Newer}, {2, 8, Opens, Opens, Opens, Older},
        {3, 0, Newer, Newer, Newer, Newer},  {1, 9, Opens, Opens, Opens, Opens},  {1, 3, Opens, Opens, Opens, Older},
        {0, 12, Opens, Newer, Newer, Newer},
    };
    const PolicyTwoNine policy;
    for (const auto& c : cases) {
        const std::string image = imageOf(c.major, c.minor);
        const std::pair<OpenAction, Outcome> expectations[] = {{OpenAction::Read, c.read},
                                                               {OpenAction::Control, c.control},
                                                               {OpenAction::Erase, c.erase},
                                                               {OpenAction::Write, c.write}};
        for (const auto& [action, outcome] : expectations) {
            SCOPED_TRACE(testing::Message()
                         << "file " << c.major << "." << c.minor << ", action " << static_cast<int>(action));
            const auto error = openError(image, action, policy);
            switch (outcome) {
            case Opens:
                EXPECT_EQ(error, std::nullopt);
                break;
            case Newer:
                ASSERT_TRUE(error.has_value());
                EXPECT_TRUE(error->starts_with(dedup::NotSupportNewerVersion::_ExceptionName + " ")) << *error;
                break;
            case Older:
                ASSERT_TRUE(error.has_value());
                EXPECT_TRUE(error->starts_with(dedup::NotSupportOlderVersion::_ExceptionName + " ")) << *error;
                break;
            }
        }
    }
    const auto writeError = openError(imageOf(2, 10), OpenAction::Write, policy);
    ASSERT_TRUE(writeError.has_value());
    EXPECT_TRUE(writeError->ends_with("Version not support for write[/repo/file]")) << *writeError;
    // The default policy accepts a 0.0 file even for writing, the strictest action in the table
    // above.
    EXPECT_EQ(openError(imageOf(0, 0), OpenAction::Write, DefaultVersion()), std::nullopt);
}

TEST(IndexHeaderTest, RecordHeaderFieldsAndCountLimit)
{
    FixedRecordHeader header(kMagic, 0, 1);
    // 4294967295 is the largest count that fits the 32-bit field. One more is refused instead of
    // being cut to 0, and the earlier count stays in place.
    header.setRecNum(4294967295u);
    EXPECT_EQ(header.getRecNum(), 4294967295u);
    expectError<dedup::DedupException>([&] { header.setRecNum(4294967296u); }, "record number out of range");
    EXPECT_EQ(header.getRecNum(), 4294967295u);
    header.setRecCrc(0xA1B2C3D4);
    const char* image = header.output();
    // The count sits at offset 8 and the record checksum right after it at 12, both big-endian.
    // Records begin directly after the 64-byte header.
    EXPECT_EQ(loadBigEndian<uint32_t>(image + 8), 0xFFFFFFFFu);
    EXPECT_EQ(loadBigEndian<uint32_t>(image + 12), 0xA1B2C3D4u);
    EXPECT_EQ(header.getRecordStartOffset(), 64u);
}

TEST(IndexHeaderTest, WideCountLayouts)
{
    struct N64 : RecordN64Header {
        using RecordN64Header::RecordN64Header;
        size_t getRecordLength() const override { return 8; }
    } n64(kMagic, 0, 0);
    VarRecordHeader var(kMagic, 0, 0);
    IndexVarRecordHeader indexed(kMagic, 0, 0);

    // Every byte of the value is different, so a wrong byte order or a field cut to 32 bits would
    // show up in the comparison.
    const uint64_t big = 0x0102030405060708ull;
    n64.setRecNum(big);
    n64.setRecCrc(0x11223344);
    var.setRecNum(big);
    var.setRecCrc(0x11223344);
    indexed.setRecNum(big);
    indexed.setRecCrc(0x11223344);
    indexed.setSizeBlockOffset(0x8877665544332211ull);
    indexed.setSizeBlockCrc(0x99AABBCC);

    // The casts give all the list elements one type, without which the loop could not deduce it.
    // The three layouts share a 64-bit count at 8 and a checksum at 16.
    for (IndexHeader* header :
         {static_cast<IndexHeader*>(&n64), static_cast<IndexHeader*>(&var), static_cast<IndexHeader*>(&indexed)}) {
        const char* image = header->output();
        EXPECT_EQ(loadBigEndian<uint64_t>(image + 8), big);
        EXPECT_EQ(loadBigEndian<uint32_t>(image + 16), 0x11223344u);
    }
    const char* image = indexed.output();
    // The indexed layout continues where the shared part ends: the size block offset takes bytes
    // 20 to 27 and its checksum starts at 28.
    EXPECT_EQ(loadBigEndian<uint64_t>(image + 20), 0x8877665544332211ull);
    EXPECT_EQ(loadBigEndian<uint32_t>(image + 28), 0x99AABBCCu);
    EXPECT_EQ(indexed.getSizeBlockOffset(), 0x8877665544332211ull);
    EXPECT_EQ(indexed.getSizeBlockCrc(), 0x99AABBCCu);
}

TEST(IndexHeaderTest, LoadsFromFileAndFromWholeFileBuffer)
{
    palisor::testing::TempDir dir;
    const orvik::Path path(dir / "records");
    FixedRecordHeader written(kMagic, 0, 1);
    written.setRecNum(3);
    written.setRecCrc(77);
    {
        // The inner scope ends the writing descriptor before the file is opened again for reading.
        const orvik::ScopedFd fd(path, O_WRONLY | O_CREAT | O_EXCL);
        fd.write(written.output(), written.size());
        // Seven bytes are not even one 24-byte record, though the count says 3. Loading still
        // succeeds because the constructor checks the header only.
        fd.write("payload", 7);
    }
    const FileVersionTemplate<0, 1> policy;
    const orvik::ScopedFd fd(path, O_RDONLY);
    const FixedRecordHeader loaded(fd, kMagic, policy, OpenAction::Write);
    EXPECT_EQ(loaded.getRecNum(), 3u);
    EXPECT_EQ(loaded.getRecCrc(), 77u);

    // The buffer may be longer than the header, and the bytes after the first 64 do not disturb
    // loading.
    const std::string whole = std::string(written.output(), 64) + "payload";
    const FixedRecordHeader fromBuffer(whole, path, kMagic, policy, OpenAction::Read);
    EXPECT_EQ(fromBuffer.getRecNum(), 3u);
}

TEST(IndexHeaderTest, ShortFileOrBufferIsCorrupt)
{
    palisor::testing::TempDir dir;
    const orvik::Path path(dir / "short");
    const std::string image = imageOf(0, 0);
    {
        const orvik::ScopedFd fd(path, O_WRONLY | O_CREAT | O_EXCL);
        // Only 40 of the 64 bytes reach the file, and the error names both numbers. The buffer
        // case below is short by a single byte.
        fd.write(image.data(), 40);
    }
    const DefaultVersion policy;
    const orvik::ScopedFd fd(path, O_RDONLY);
    expectError<ex::DataCorrupt>([&] { FixedRecordHeader(fd, kMagic, policy, OpenAction::Read); },
                                 "failed to read index header[" + path.str() + "], buf_size[64], ret[40]");
    expectError<ex::DataCorrupt>(
        [&] { FixedRecordHeader(image.substr(0, 63), path, kMagic, policy, OpenAction::Read); },
        "buf_size[64], ret[63]");
}
