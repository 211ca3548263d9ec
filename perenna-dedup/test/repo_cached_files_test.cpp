/*
 * Checks how a set of 64-bit ids is kept on disk: a 64-byte header followed by a JSON array of
 * decimal numbers, written by save and read by load. The fixture gives each test its own temporary
 * directory and a list bound to it. The damage tests begin with a good file and change one part,
 * so the exception type or text shows which step refused it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "orvik/crc32.h"
#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "zelmdedup-engine/repository/repo_cached_files.h"
#include "zelmdedup-engine/util/big_endian.h"

using palisor::testing::expectError;
using namespace DedupEngine;
namespace ex = orvik::exception;
using palisor::testing::readFile;
using palisor::testing::writeFile;

namespace {

class RepoCachedFilesTest : public ::testing::Test {
protected:
    std::string filePath() const { return _dir / "repo_cached_files"; }

    // A well-formed header in front of any body.
    void writeBody(const std::string& body)
    {
        // The header is built from the same body, so load gets past the size and CRC checks and a
        // refusal comes from parsing the body.
        RepoCachedFilesHeader header;
        header.setData(body);
        writeFile(filePath(), std::string(header.output(), RepoCachedFilesHeader::LENGTH) + body);
    }

    palisor::testing::TempDir _dir;
    // Must stay below _dir: members are built in declaration order, and this one reads the
    // directory's path.
    RepoCachedFiles _list{orvik::Path(_dir.path())};
};

} // namespace

TEST_F(RepoCachedFilesTest, SavedSetsLoadBack)
{
    EXPECT_EQ(_list.getFilePath().str(), filePath());

    _list.save({});
    const std::string empty = readFile(filePath());
    // 64 header bytes plus the two characters "[]": an empty set still has a body, since a
    // recorded size of 0 is refused on load.
    EXPECT_EQ(empty.size(), 66u);
    EXPECT_EQ(empty.substr(0, 4), "rcfL");
    EXPECT_EQ(empty.substr(4, 4), std::string(4, '\0'));
    EXPECT_EQ(empty.substr(64), "[]");
    EXPECT_TRUE(_list.load().empty());

    const uint64_t large = (uint64_t{1} << 40) + 1;
    const std::set<uint64_t> ids{5, 1, 3, large, UINT64_MAX};
    _list.save(ids);
    const std::string bytes = readFile(filePath());
    // The body follows the set's ascending order, not the order of insertion, and UINT64_MAX must
    // keep each digit, which a double could not hold.
    const std::string body = "[1,3,5,1099511627777,18446744073709551615]";
    EXPECT_EQ(bytes.substr(64), body);
    EXPECT_EQ(loadBigEndian<uint64_t>(bytes.data() + 12), body.size());
    EXPECT_EQ(loadBigEndian<uint32_t>(bytes.data() + 8), orvik::crc32(0, body.data(), body.size()));
    EXPECT_EQ(_list.load(), ids);
}

TEST_F(RepoCachedFilesTest, DuplicateIdsCollapse)
{
    writeBody("[3,3]");
    EXPECT_EQ(_list.load(), std::set<uint64_t>{3});
}

TEST_F(RepoCachedFilesTest, DamagedFilesAreRefused)
{
    // Has to run before the first save, while the file is still absent.
    expectError<ex::FileNotExist>([&] { _list.load(); }, "]");

    _list.save({1, 2, 3});
    const std::string good = readFile(filePath());
    const auto patchSize = [&](uint64_t size) {
        std::string bytes = good;
        storeBigEndian(bytes.data() + 12, size);
        // The header CRC at offset 60 covers bytes 0 to 59, so it is computed after the new size
        // is stored; otherwise the header check would fire first.
        storeBigEndian(bytes.data() + 60, orvik::crc32(0, bytes.data(), 60));
        writeFile(filePath(), bytes);
    };
    const auto load = [&] { _list.load(); };

    patchSize(0);
    expectError<ex::DataCorrupt>(load, "Empty data");

    writeFile(filePath(), good.substr(0, good.size() - 1));
    // The body "[1,2,3]" has 7 bytes; with the last one cut off, 6 can be read.
    expectError<ex::DataCorrupt>(load, "cbRead[6] not equal to cbBuf[7]");

    patchSize(uint64_t{1} << 62);
    EXPECT_THROW(load(), ex::DataCorrupt);

    std::string flipped = good;
    // Offset 65 is the second body byte, so "[1,2,3]" becomes "[4,2,3]". That still parses as a
    // list of ids, which leaves the data CRC to catch it.
    flipped[65] = '4';
    writeFile(filePath(), flipped);
    const uint32_t crc = orvik::crc32(0, flipped.data() + 64, flipped.size() - 64);
    expectError<ex::DataCorrupt>(load, "invalid repo file data CRC[" + std::to_string(crc) + "]");

    writeFile(filePath(), std::string("rcfX") + good.substr(4));
    EXPECT_THROW(load(), ex::DataCorrupt);
}

TEST_F(RepoCachedFilesTest, BodiesThatAreNoListOfIdsAreRefused)
{
    writeBody("{\"1\":2}");
    expectError<ex::InvalidDataStructure>([&] { _list.load(); }, "repo_cached_files should be an array");

    // In turn: an unfinished array, a negative number, a string, and a number beyond the 64-bit
    // range.
    for (const std::string body : {"[1,", "[-1]", "[\"x\"]", "[1.5e30]"}) {
        writeBody(body);
        EXPECT_THROW(_list.load(), ex::InvalidArgument) << body;
    }
}
