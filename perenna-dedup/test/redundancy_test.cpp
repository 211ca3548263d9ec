/*
 * Checks the block that Redundancy builds alongside some data and that dataRecover uses to find
 * and undo damage in it. scan takes data in, keeping cumulative CRCs per step and an XOR parity;
 * flush hands out the block with the data's size and CRC and starts over. A second constructor
 * picks up a stored block so that scanning can go on. Recovery reads data and block through
 * callbacks, served here from strings, and returns a patch that the caller applies.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orvik/crc32.h"
#include "orvik/exception/exception"
#include "orvik/path.h"
#include "palisor/testing/random_bytes.h"
#include "util/redundancy.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/engine_exception.h"

using DedupEngine::Redundancy;
using ::testing::HasSubstr;

namespace {

const orvik::Path LogPath("/repo/index");

// Reads from a string as a file would: short at its end.
DedupEngine::RedunReadFn readerOf(const std::string& bytes)
{
    // Holds a reference, so the string has to outlive the callback.
    return [&bytes](char* buf, size_t length, uint64_t offset) -> size_t {
        // Needed before the subtraction below, which would wrap around for an offset past the end.
        // Asking for 10 bytes at offset 295 of 300 yields 5.
        if (offset >= bytes.size()) {
            return 0;
        }
        const size_t n = std::min<uint64_t>(length, bytes.size() - offset);
        std::memcpy(buf, bytes.data() + offset, n);
        return n;
    };
}

uint32_t crcOf(const std::string& bytes, size_t length)
{
    return orvik::crc32(0, bytes.data(), length);
}

std::string blockOf(const std::string& data, uint32_t coverage)
{
    Redundancy redundancy(coverage);
    redundancy.scan(data.data(), data.size());
    auto [block, size, dataSize, dataCrc] = redundancy.flush();
    EXPECT_EQ(dataSize, data.size());
    EXPECT_EQ(dataCrc, crcOf(data, data.size()));
    return std::string(block.get(), size);
}

// crc belongs to the undamaged data. data itself may be damaged but must have its full length, as
// its size is passed as the declared one.
DedupEngine::RecoverPatch recover(const std::string& data, uint32_t crc, const std::string& block)
{
    return DedupEngine::dataRecover(data.size(), crc, readerOf(data), 0, readerOf(block), 0, LogPath);
}

void applyPatch(std::string& data, const DedupEngine::RecoverPatch& patch)
{
    data.replace(patch.offset, patch.length, patch.pData.get(), patch.length);
}

TEST(RedundancyTest, BlockSizeFollowsStepsAndParity)
{
    // A block is a 16-byte head, 4 bytes per started step and a parity of at most two steps. For
    // 1000 bytes at 128 that is 16 + 8 * 4 + 256 = 304; for 100 bytes it is 16 + 4 + 100 = 120.
    EXPECT_EQ(Redundancy::getSize(0, 128), 16u);
    EXPECT_EQ(Redundancy::getSize(100, 128), 120u);
    EXPECT_EQ(Redundancy::getSize(256, 128), 280u);
    EXPECT_EQ(Redundancy::getSize(1000, 128), 304u);
}

TEST(RedundancyTest, CoverageBelowTheMinimumIsRefused)
{
    try {
        Redundancy tooSmall(127);
        FAIL() << "accepted";
    } catch (const orvik::exception::InvalidArgument& e) {
        EXPECT_THAT(e.what(), HasSubstr("invalid coverage[127]"));
    }
    EXPECT_NO_THROW(Redundancy(128));
}

TEST(RedundancyTest, BlockHoldsCumulativeStepCrcsAndAlternatingParity)
{
    const std::string data = palisor::testing::randomBytes(300, 1);
    const std::string block = blockOf(data, 128);
    ASSERT_EQ(block.size(), 16u + 3 * 4 + 256);
    EXPECT_EQ(block.substr(0, 2), "RD");
    EXPECT_EQ(DedupEngine::loadBigEndian<uint16_t>(block.data() + 2), 0);
    EXPECT_EQ(DedupEngine::loadBigEndian<uint32_t>(block.data() + 4), 128u);
    EXPECT_EQ(DedupEngine::loadBigEndian<uint64_t>(block.data() + 8), 300u);
    for (size_t step = 0; step < 3; ++step) {
        // Each CRC runs from the start of the data to the end of its step, here 128, 256 and 300,
        // so the last one is the CRC of all the data.
        EXPECT_EQ(DedupEngine::loadBigEndian<uint32_t>(block.data() + 16 + 4 * step),
                  crcOf(data, std::min<size_t>(300, 128 * (step + 1))));
    }
    const char* parity = block.data() + 28;
    for (size_t k = 0; k < 256; ++k) {
        // Byte i goes into parity slot i modulo 256, the length of two steps. Of 300 bytes the
        // last 44 meet an earlier byte there; the other slots hold their single byte unchanged.
        const char expected = k < 44 ? static_cast<char>(data[k] ^ data[k + 256]) : data[k];
        ASSERT_EQ(parity[k], expected) << k;
    }
}

TEST(RedundancyTest, ScanningInPiecesGivesTheSameBlock)
{
    const std::string data = palisor::testing::randomBytes(5000, 2);
    const std::string whole = blockOf(data, 256);
    Redundancy pieces(256);
    std::mt19937 gen(3);
    for (size_t done = 0; done < data.size();) {
        // The length may be 0, so empty scans can occur too, and pieces of up to 699 bytes end at
        // arbitrary places inside the 256-byte steps.
        const size_t n = std::min<size_t>(gen() % 700, data.size() - done);
        pieces.scan(data.data() + done, n);
        done += n;
    }
    auto [block, size, dataSize, dataCrc] = pieces.flush();
    EXPECT_EQ(std::string(block.get(), size), whole);
}

TEST(RedundancyTest, FlushEmptiesTheAccumulator)
{
    Redundancy redundancy(128);
    redundancy.scan("abc", 3);
    redundancy.flush();
    // The first flush cleared steps, parity, size and CRC, so what remains is a bare 16-byte head.
    auto [block, size, dataSize, dataCrc] = redundancy.flush();
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(dataSize, 0u);
    EXPECT_EQ(dataCrc, 0u);
}

TEST(RedundancyTest, ResumedBlockContinuesAsIfScannedAtOnce)
{
    const std::string data = palisor::testing::randomBytes(400, 4);
    const std::string head = data.substr(0, 300);
    const std::string storedBlock = blockOf(head, 128);

    Redundancy resumed(128, readerOf(storedBlock), 0, 300, crcOf(data, 300), LogPath);
    EXPECT_EQ(resumed.getDataCrc(), crcOf(data, 300));
    // The stored block ends inside its third step: 84 bytes complete it up to 384 and change its
    // CRC, and the other 16 open a fourth step.
    resumed.scan(data.data() + 300, 100);
    auto [block, size, dataSize, dataCrc] = resumed.flush();
    EXPECT_EQ(std::string(block.get(), size), blockOf(data, 128));

    try {
        // Step CRCs and parity slots depend on the coverage, so a block made with 128 cannot be
        // continued with 256.
        Redundancy other(256, readerOf(storedBlock), 0, 300, crcOf(data, 300), LogPath);
        FAIL() << "accepted";
    } catch (const orvik::exception::InvalidArgument& e) {
        EXPECT_THAT(e.what(), HasSubstr("Mismatch resume coverage[256]"));
    }
}

TEST(RedundancyTest, DamagedOrForeignBlocksAreRefused)
{
    const std::string data = palisor::testing::randomBytes(1000, 5);
    const uint32_t crc = crcOf(data, data.size());
    const std::string good = blockOf(data, 128);
    const auto withField = [&](size_t offset, const std::string& bytes) {
        std::string block = good;
        block.replace(offset, bytes.size(), bytes);
        return block;
    };
    const auto bigEndian32 = [](uint32_t value) {
        std::string bytes(4, '\0');
        DedupEngine::storeBigEndian(bytes.data(), value);
        return bytes;
    };
    struct Case {
        const char* name;
        std::string block;
        uint64_t dataSize;
        std::string message;
    };
    // The data is intact in all cases, so the refusal comes from the block or the size. 1000 bytes
    // make 8 steps: cutting at 30 leaves 14 of the 32 CRC bytes, and offset 16 + 4 * 7 is the last
    // step's CRC, which must equal the CRC passed in.
    const std::vector<Case> cases = {
        {"short head", good.substr(0, 15), 1000, "Invalid redundancy format[/repo/index]"},
        {"magic", withField(0, "RX"), 1000, "Invalid redundancy format[/repo/index]"},
        {"coverage 0", withField(4, bigEndian32(0)), 1000, "Invalid redundancy format[/repo/index]"},
        {"step crcs cut", good.substr(0, 30), 1000, "Invalid redundancy format[/repo/index]"},
        {"parity cut", good.substr(0, good.size() - 1), 1000, "Invalid redundancy format[/repo/index]"},
        {"data size", good, 999, "invalid data size[999][/repo/index]"},
        {"data crc", withField(16 + 4 * 7, bigEndian32(crc + 1)), 1000, "redundancy data crc not match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            DedupEngine::dataRecover(c.dataSize, crc, readerOf(data), 0, readerOf(c.block), 0, LogPath);
            ADD_FAILURE() << "accepted";
        } catch (const orvik::exception::Exception& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
            const bool isArgument = dynamic_cast<const orvik::exception::InvalidArgument*>(&e) != nullptr;
            // A wrong size is the caller's mistake and gives InvalidArgument; a bad block gives
            // DataCorrupt.
            EXPECT_EQ(isArgument, c.dataSize != 1000);
            EXPECT_EQ(dynamic_cast<const orvik::exception::DataCorrupt*>(&e) != nullptr, !isArgument);
        }
    }
    // Bytes 2 and 3 hold the format version, here 1 instead of 0. The explicit length keeps the
    // leading zero byte, at which a plain literal would end.
    EXPECT_THROW(DedupEngine::dataRecover(1000, crc, readerOf(data), 0, readerOf(withField(2, std::string("\0\1", 2))),
                                          0, LogPath),
                 orvik::exception::DedupEngine::NotSupportNewerVersion);
}

TEST(RedundancyTest, IntactDataYieldsTheEmptyPatch)
{
    for (const size_t size : {0u, 1u, 128u, 300u, 4096u}) {
        const std::string data = palisor::testing::randomBytes(size, 6);
        const auto patch = recover(data, crcOf(data, size), blockOf(data, 128));
        EXPECT_EQ(patch.length, 0u) << size;
        EXPECT_EQ(patch.pData, nullptr) << size;
    }
}

TEST(RedundancyTest, OneChangedByteAnywhereIsRepaired)
{
    struct Case {
        size_t size;
        uint32_t coverage;
    };
    // Coverages below and above the 16 KiB read piece, data ending on and off a step boundary.
    for (const Case c : {Case{300, 128}, Case{100000, 1000}, Case{100000, 20000}, Case{65536, 16384}}) {
        const std::string original = palisor::testing::randomBytes(c.size, 7);
        const uint32_t crc = crcOf(original, original.size());
        const std::string block = blockOf(original, c.coverage);
        // Both ends, both sides of the first step boundary and the middle; for 300 bytes at 128
        // these are 0, 127, 128, 150 and 299.
        for (const size_t at : {size_t{0}, size_t{c.coverage - 1}, size_t{c.coverage}, c.size / 2, c.size - 1}) {
            SCOPED_TRACE(testing::Message() << "size " << c.size << " coverage " << c.coverage << " at " << at);
            std::string damaged = original;
            damaged[at] = static_cast<char>(~damaged[at]);
            const auto patch = recover(damaged, crc, block);
            // The patch is trimmed to the bytes that differ instead of covering the whole step.
            ASSERT_EQ(patch.length, 1u);
            EXPECT_EQ(patch.offset, at);
            EXPECT_EQ(patch.pData[0], original[at]);
            applyPatch(damaged, patch);
            EXPECT_EQ(damaged, original);
        }
    }
}

TEST(RedundancyTest, DamageAcrossTwoNeighbouringStepsIsRepairedInOnePatch)
{
    const std::string original = palisor::testing::randomBytes(1000, 8);
    const uint32_t crc = crcOf(original, original.size());
    std::string damaged = original;
    // Bytes 250 to 261 straddle the step boundary at 256. They fall into twelve different parity
    // slots, so each slot has one unknown and can be solved.
    for (size_t i = 250; i < 262; ++i) {
        damaged[i] = static_cast<char>(damaged[i] + 1);
    }
    const auto patch = recover(damaged, crc, blockOf(original, 128));
    EXPECT_EQ(patch.offset, 250u);
    EXPECT_EQ(patch.length, 12u);
    applyPatch(damaged, patch);
    EXPECT_EQ(damaged, original);
}

TEST(RedundancyTest, DamageBeyondTheNextStepCannotBeRepaired)
{
    const std::string original = palisor::testing::randomBytes(1000, 9);
    const uint32_t crc = crcOf(original, original.size());
    std::string damaged = original;
    // Offsets 130 and 386 share parity slot 130, which gives just the XOR of the two bytes and
    // cannot tell them apart.
    damaged[130] = static_cast<char>(~damaged[130]);
    damaged[130 + 2 * 128] = static_cast<char>(~damaged[130 + 2 * 128]);
    try {
        recover(damaged, crc, blockOf(original, 128));
        FAIL() << "repaired";
    } catch (const orvik::exception::DataCorrupt& e) {
        EXPECT_THAT(e.what(), HasSubstr("failed to recover[/repo/index], dataSize[1000]"));
    }
}

TEST(RedundancyTest, DataShorterThanDeclaredIsRefused)
{
    const std::string original = palisor::testing::randomBytes(1000, 10);
    const std::string block = blockOf(original, 128);
    const std::string shorter = original.substr(0, 900);
    try {
        DedupEngine::dataRecover(1000, crcOf(original, 1000), readerOf(shorter), 0, readerOf(block), 0, LogPath);
        FAIL() << "accepted";
    } catch (const orvik::exception::DataCorrupt& e) {
        EXPECT_THAT(e.what(), HasSubstr("invalid file size[/repo/index]"));
    }
    // A short read is an error and not a CRC over fewer bytes; asking for exactly the 900
    // available bytes works.
    EXPECT_THROW(Redundancy::calculate_crc(0, 1000, readerOf(shorter), 0, LogPath), orvik::exception::DataCorrupt);
    EXPECT_EQ(Redundancy::calculate_crc(0, 900, readerOf(shorter), 0, LogPath), crcOf(shorter, 900));
}

} // namespace
