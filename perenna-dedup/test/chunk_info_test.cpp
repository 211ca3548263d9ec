/*
 * Checks the records that describe a file's content, from single chunks up to serialized segment
 * lists. The ChunkInfo tests follow a chunk through its types, from Raw to New, Dup or Zero and
 * their short forms, and look at what happens to its bytes and address on the way. The SegmentInfo
 * tests cover how neighbouring chunks of one type merge into a segment, the exact byte layout of a
 * segment and of a list, and the counters derived from them. Expected messages contain the numeric
 * values of the types, so renumbering the enum breaks both the messages and the stored form.
 */
#include <gtest/gtest.h>

#include <list>
#include <string>

#include "orvik/exception/exception"
#include "orvik/struct"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/random_bytes.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/chunk_info.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/segment_info.h"

using palisor::testing::expectError;
using namespace DedupEngine;
namespace ex = orvik::exception;
namespace dedup = orvik::exception::DedupEngine;

namespace {

constexpr size_t kChunk = 4096;

// Repeats one phrase and cuts it to exactly one chunk: not zero, and easy to compress.
std::string textBytes()
{
    std::string text;
    while (text.size() < kChunk) {
        text += "segment list of a backed-up file; ";
    }
    return text.substr(0, kChunk);
}

std::string bytesOf(const Chunk& chunk)
{
    return std::string(chunk.cdata(), chunk.size());
}

} // namespace

TEST(ChunkInfoTest, TypeTraits)
{
    EXPECT_TRUE(has_address(ChunkType::New));
    EXPECT_TRUE(has_address(ChunkType::ShortZero));
    EXPECT_FALSE(has_address(ChunkType::Hole));
    // Asking about Raw is an error rather than a "no", just like a value outside the enum.
    EXPECT_THROW(has_address(ChunkType::Raw), ex::InvalidArgument);
    EXPECT_THROW(has_address(static_cast<ChunkType>(7)), ex::InvalidArgument);
    EXPECT_TRUE(has_fingerprint(ChunkType::ShortDup));
    // Only the short form of a duplicate has a fingerprint; a plain Dup has an address but no
    // fingerprint.
    EXPECT_FALSE(has_fingerprint(ChunkType::Dup));
}

TEST(ChunkInfoTest, ZeroFingerprintIsTheDigestOfAZeroChunk)
{
    const std::string zeros(kChunk, '\0');
    ChunkInfo info(0, zeros.data(), zeros.size());
    EXPECT_EQ(info.getFingerprint(), Fingerprint{}) << "not computed yet: all zero bytes";
    // isZeroHash compares with the digest of 4096 zero bytes, so a fingerprint that was never
    // computed, although all zero bytes itself, does not count.
    EXPECT_FALSE(info.isZeroHash());
    info.computeFingerprintInplace();
    EXPECT_TRUE(info.isZeroHash());

    const std::string text = textBytes();
    ChunkInfo other(0, text.data(), text.size());
    other.computeFingerprintInplace();
    EXPECT_FALSE(other.isZeroHash());
    // A Zero chunk made from its type alone refuses to compute a fingerprint.
    EXPECT_THROW(ChunkInfo(0, ChunkType::Zero).computeFingerprintInplace(), dedup::DedupException);
}

TEST(ChunkInfoTest, NewChunkTakesOverTheBuffer)
{
    const std::string text = textBytes();
    Chunk chunk(text.data(), text.size());
    // The constructor takes the caller's chunk by reference and empties it; from then on data() on
    // the source throws, as checked below.
    ChunkInfo info(8192, chunk);
    EXPECT_TRUE(chunk.empty());
    EXPECT_EQ(bytesOf(info.getChunk()), text);
    EXPECT_EQ(info.getChunkType(), ChunkType::Raw);
    EXPECT_FALSE(info.getChunkAddress().isAddressSet());
    EXPECT_EQ(info.getCompressType(), CompressType::None);
    EXPECT_EQ(info.str(), "type: [Raw], offset: [8192], length: [4096]");
    EXPECT_THROW(chunk.data(), dedup::DedupException);

    // A duplicate cannot be made from the type alone, whereas Zero can.
    expectError<ex::Exception>([] { ChunkInfo(0, ChunkType::Dup); }, "Invalid chunk type[2]");
    const auto zero = ChunkInfoImmutable::CreateZero(4096);
    EXPECT_EQ(zero.getChunkType(), ChunkType::Zero);
    EXPECT_TRUE(zero.getFingerprint().isZeroFingerprint());
    EXPECT_EQ(zero.getChunkSize(), 0u);
    EXPECT_EQ(ChunkInfoImmutable::CreateHole(0).getChunkType(), ChunkType::Hole);
}

TEST(ChunkInfoTest, TypeTransitions)
{
    const std::string text = textBytes();
    const ChunkAddress stored(1, 7, 100);

    ChunkInfo info(0, text.data(), text.size());
    info.setNewType();
    EXPECT_EQ(info.getChunkType(), ChunkType::New);
    // New can be left only by becoming a duplicate: setting it to new again, to zero or to short
    // is refused and must leave the type as it was.
    expectError<ex::Exception>([&] { info.setNewType(); }, "Invalid chunk type[1] to set new");
    expectError<ex::Exception>([&] { info.setZeroType(); }, "Invalid chunk type[1] to set empty");
    expectError<ex::Exception>([&] { info.setShortType(); }, "Invalid chunk type[1] to set short");
    EXPECT_EQ(info.getChunkType(), ChunkType::New) << "a refused transition changed the type";
    info.setDupType(stored);
    EXPECT_EQ(info.getChunkType(), ChunkType::Dup);
    EXPECT_EQ(info.getChunkAddress(), stored);
    EXPECT_EQ(bytesOf(info.getChunk()), text) << "a duplicate of a new chunk keeps its bytes";
    info.setShortType();
    EXPECT_EQ(info.getChunkType(), ChunkType::ShortDup);

    ChunkInfo zero(0, text.data(), text.size());
    // setZeroType drops the bytes, as the type says enough about the content. The short form needs
    // them again, so setShortType brings back 4096 zero bytes.
    zero.setZeroType();
    EXPECT_TRUE(zero.getChunk().empty());
    EXPECT_TRUE(zero.isZeroHash());
    zero.setShortType();
    EXPECT_EQ(zero.getChunkType(), ChunkType::ShortZero);
    EXPECT_EQ(bytesOf(zero.getChunk()), std::string(kChunk, '\0'));

    ChunkInfo kept(0, text.data(), text.size());
    // Unlike setZeroType, this keeps the bytes.
    kept.setZeroTypeOnly();
    EXPECT_EQ(bytesOf(kept.getChunk()), text);

    // The chunk starts without bytes; turning it into a duplicate supplies the 4096 zeros it
    // stands for.
    ChunkInfo dupOfZero(0, ChunkType::Zero);
    dupOfZero.setDupType(stored);
    EXPECT_EQ(bytesOf(dupOfZero.getChunk()), std::string(kChunk, '\0'));

    ChunkInfo copied(0, text.data(), text.size());
    // A copy duplicate can be undone: clearing it returns the chunk to Raw and unsets both the
    // address and the flag.
    copied.setCopyDupType(stored);
    EXPECT_TRUE(copied.isCopyDup);
    copied.clearCopyDup();
    EXPECT_EQ(copied.getChunkType(), ChunkType::Raw);
    EXPECT_FALSE(copied.getChunkAddress().isAddressSet());
    EXPECT_FALSE(copied.isCopyDup);
}

TEST(ChunkInfoTest, CompressInPlaceOnlyWhenSmaller)
{
    // The random bytes stand for content that does not shrink; for them tryCompress returns false
    // and leaves the chunk as it was.
    const std::pair<const char*, std::string> contents[] = {{"zero", std::string(kChunk, '\0')},
                                                            {"text", textBytes()},
                                                            {"random", palisor::testing::randomBytes(kChunk, 3)}};
    for (const auto type : {CompressType::Lz4, CompressType::ZSTD}) {
        for (const auto& [name, bytes] : contents) {
            SCOPED_TRACE(testing::Message() << name << " with type " << static_cast<int>(type));
            Chunk chunk(bytes.data(), bytes.size());
            const bool shrunk = chunk.tryCompress(type);
            EXPECT_EQ(shrunk, std::string(name) != "random");
            // Only a successful tryCompress may be followed by decompress, because after a false
            // the chunk still holds its plain bytes.
            if (shrunk) {
                EXPECT_LT(chunk.size(), kChunk);
                chunk.decompress(type);
            } else {
                EXPECT_EQ(chunk.size(), kChunk);
            }
            EXPECT_EQ(bytesOf(chunk), bytes);
        }
    }
    Chunk chunk(kChunk);
    // With None there is nothing to gain, so the result is false, and decompressing with None
    // leaves the size alone.
    EXPECT_FALSE(chunk.tryCompress(CompressType::None));
    chunk.decompress(CompressType::None);
    EXPECT_EQ(chunk.size(), kChunk);
    expectError<ex::Exception>([&] { chunk.tryCompress(CompressType::Compacted); }, "Invalid compressType 4");
    expectError<ex::Exception>([&] { chunk.decompress(CompressType::Compacted); }, "Invalid compressType 4");
}

TEST(ChunkInfoTest, CorruptCompressedChunkFailsAndKeepsItsBytes)
{
    const std::string text = textBytes();
    Chunk chunk(text.data(), text.size());
    ASSERT_TRUE(chunk.tryCompress(CompressType::Lz4));
    const std::string packed = bytesOf(chunk);
    Chunk truncated(packed.data(), packed.size() / 2);
    EXPECT_THROW(truncated.decompress(CompressType::Lz4), ex::DataCorrupt);
    // The failed call must not have replaced or resized the chunk's content.
    EXPECT_EQ(truncated.size(), packed.size() / 2);
}

TEST(SegmentInfoTest, ExpandWithoutAddress)
{
    // Three chunks from 8192 end at 8192 + 3 * 4096 = 20480, the one offset at which the segment
    // can grow.
    SegmentInfo zeros(ChunkType::Zero, 8192, 3);
    EXPECT_FALSE(zeros.hasAddress());
    EXPECT_THROW(zeros.getAddress(), dedup::DedupException);
    EXPECT_TRUE(zeros.tryExpand(ChunkType::Zero, 20480, 2));
    EXPECT_EQ(zeros.getEndOffset(), 8192u + 5 * 4096);
    // The segment now ends at 28672, so a chunk at 16384 would overlap it. A fitting offset with
    // another type is refused as well.
    EXPECT_FALSE(zeros.tryExpand(ChunkType::Zero, 16384, 1));
    EXPECT_FALSE(zeros.tryExpand(ChunkType::Hole, zeros.getEndOffset(), 1));
    // An address passed along with a Zero chunk does not prevent the merge.
    EXPECT_TRUE(zeros.tryExpand(ChunkType::Zero, zeros.getEndOffset(), ChunkAddress(1, 2, 3)));

    expectError<ex::Exception>([] { SegmentInfo(ChunkType::New, 0, uint64_t{2}); }, "ChunkType[1] without address");
    expectError<ex::Exception>([] { SegmentInfo(ChunkType::Zero, 0, uint64_t{0}); }, "Invalid empty segment");
    expectError<ex::Exception>([] { SegmentInfo(ChunkType::Raw, 0, uint64_t{1}); }, "Invalid chunk type[0]");
    SegmentInfo news(ChunkType::New, 0, ChunkAddress(0, 1, 0));
    // A chunk that does not fit gives false, but leaving out the address for a type that needs one
    // is a mistake by the caller and throws.
    expectError<ex::Exception>([&] { news.tryExpand(ChunkType::New, 4096, uint64_t{1}); },
                               "Invalid use of tryExpand, no address given");
}

TEST(SegmentInfoTest, ExpandFollowsTheAddressInItsBucket)
{
    // Five chunks from index 100 occupy 100 to 104, so the next one has to be 105, in bucket 7, at
    // offset 20480. Each refusal below breaks one of these conditions, and must leave the segment
    // unchanged for the fitting chunk to be accepted afterwards.
    SegmentInfo segment(ChunkType::New, 0, ChunkAddress(0, 7, 100), uint64_t{5});
    const uint64_t next = segment.getEndOffset();
    EXPECT_FALSE(segment.tryExpand(ChunkType::New, next, ChunkAddress(0, 7, 106)));
    EXPECT_FALSE(segment.tryExpand(ChunkType::New, next, ChunkAddress(0, 8, 105)));
    EXPECT_FALSE(segment.tryExpand(ChunkType::New, next + 4096, ChunkAddress(0, 7, 105)));
    EXPECT_TRUE(segment.tryExpand(ChunkType::New, next, ChunkAddress(0, 7, 105)));
    EXPECT_EQ(segment.getEndOffset(), next + 4096);

    // With two addresses both have to advance by one: 0 to 1 and 50 to 51. A second address on
    // only one side, whether the segment's or the new chunk's, also prevents the merge.
    SegmentInfo copy(ChunkType::Dup, 0, ChunkAddress(0, 7, 0), ChunkAddress(2, 9, 50));
    EXPECT_FALSE(copy.tryExpand(ChunkType::Dup, 4096, ChunkAddress(0, 7, 1), ChunkAddress(2, 9, 52)));
    EXPECT_FALSE(copy.tryExpand(ChunkType::Dup, 4096, ChunkAddress(0, 7, 1), ChunkAddress()));
    EXPECT_TRUE(copy.tryExpand(ChunkType::Dup, 4096, ChunkAddress(0, 7, 1), ChunkAddress(2, 9, 51)));
    SegmentInfo noSource(ChunkType::Dup, 0, ChunkAddress(0, 7, 0));
    EXPECT_FALSE(noSource.tryExpand(ChunkType::Dup, 4096, ChunkAddress(0, 7, 1), ChunkAddress(2, 9, 51)));
}

// A file whose chunk kinds alternate has a segment per chunk: each must hold room for its own
// fingerprints only. Room for 128 made every one-chunk segment 4 KiB, as much as the data it
// describes, so the memory of the records grew with the file.
TEST(SegmentInfoTest, HoldsRoomOnlyForTheFingerprintsItCarries)
{
    const ChunkAddress address(0, 7, 100);
    SegmentInfo built(ChunkType::New, 0, address);
    EXPECT_EQ(built.refFingerprint().capacity(), 0u);
    const Fingerprint fingerprint{};
    built.addFingerprint(fingerprint.data());
    EXPECT_EQ(built.refFingerprint().size(), 1u);
    EXPECT_LT(built.refFingerprint().capacity(), 128u);

    const auto parsed =
        SegmentInfo::deserializeList(SegmentInfo::serializeList({SegmentInfo(ChunkType::ShortDup, 0, address)}));
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed.front().refFingerprint().capacity(), 0u);
}

TEST(SegmentInfoTest, SerializedForms)
{
    const SegmentInfo zeros(ChunkType::Zero, 8192, 3);
    const std::string zeroBytes = zeros.serialize();
    // A segment takes 25 bytes: 8 for the offset, 1 for the type, 8 for the chunk count and 8 for
    // the address, which stays zero for types without one. Numbers are big-endian.
    ASSERT_EQ(zeroBytes.size(), 25u);
    EXPECT_EQ(loadBigEndian<uint64_t>(zeroBytes.data()), 8192u);
    EXPECT_EQ(zeroBytes[8], 3);
    EXPECT_EQ(loadBigEndian<uint64_t>(zeroBytes.data() + 9), 3u);
    EXPECT_EQ(zeroBytes.substr(17), std::string(8, '\0'));

    const ChunkAddress address(5, 0x123456, 77);
    const SegmentInfo dup(ChunkType::Dup, 4096, address, uint64_t{9});
    EXPECT_EQ(loadBigEndian<uint64_t>(dup.serialize().data() + 17), address.exportData());

    const std::list<SegmentInfo> segments = {zeros, dup, SegmentInfo(ChunkType::Hole, 0, uint64_t{6})};
    const std::string list = SegmentInfo::serializeList(segments);
    // The list starts with an 8-byte count, so three segments take 8 + 75 = 83 bytes.
    EXPECT_EQ(list.size(), 8u + 25 * 3);
    const auto parsed = SegmentInfo::deserializeList(list);
    ASSERT_EQ(parsed.size(), 3u);
    // Serializing the parsed list again compares all stored fields at once.
    EXPECT_EQ(SegmentInfo::serializeList(parsed), list);
    EXPECT_EQ(std::next(parsed.begin())->getAddress(), address);

    // An empty list is the count alone.
    EXPECT_EQ(SegmentInfo::serializeList({}), std::string(8, '\0'));
    EXPECT_TRUE(SegmentInfo::deserializeList(std::string(8, '\0')).empty());
}

TEST(SegmentInfoTest, DeserializeRefusesBadLengthsAndAddresses)
{
    expectError<ex::Exception>([] { SegmentInfo::deserializeList(std::string(7, '\0')); }, "Invalid string size [7]");
    // A count of 0 calls for exactly 8 bytes, so the ninth is refused as surplus.
    expectError<ex::Exception>([] { SegmentInfo::deserializeList(std::string(9, '\0')); },
                               "Invalid string size [0][9]");

    // A count for which 8 + 25 * count wraps around to the 9 bytes given: 25 is odd, so it
    // has an inverse modulo 2^64 (Newton's iteration).
    uint64_t inverse = 25;
    // 25 * 25 = 625 is 1 modulo 16, so the starting value is right in its lowest 4 bits. Each
    // round doubles that: 8, 16, 32, then 64 bits, after which another round changes nothing.
    for (int i = 0; i < 5; ++i) {
        inverse *= 2 - 25 * inverse;
    }
    ASSERT_EQ(8 + 25 * inverse, 9u);
    std::string forged(9, '\0');
    storeBigEndian(forged.data(), inverse);
    // The size matches only through the wrapped product, so comparing it with 8 + 25 * count alone
    // would accept this huge count.
    EXPECT_THROW(SegmentInfo::deserializeList(forged), ex::InvalidArgument);

    std::string badAddress = SegmentInfo::serializeList({SegmentInfo(ChunkType::New, 0, ChunkAddress(0, 1, 1))});
    // Skips the list's count (8) and the segment's offset, type and chunk count (17) to overwrite
    // the address. The length stays right, so this is reported as corrupt data and not as a bad
    // argument.
    storeBigEndian(badAddress.data() + 8 + 17, uint64_t{0x2000});
    EXPECT_THROW(SegmentInfo::deserializeList(badAddress), ex::DataCorrupt);
}

TEST(SegmentInfoTest, TransferCounters)
{
    const std::list<SegmentInfo> segments = {
        SegmentInfo(ChunkType::New, 0, ChunkAddress(0, 1, 0), uint64_t{3}),
        SegmentInfo(ChunkType::ShortDup, 12288, ChunkAddress(0, 1, 3), uint64_t{2}),
        SegmentInfo(ChunkType::Dup, 20480, ChunkAddress(0, 2, 0), uint64_t{4}),
        SegmentInfo(ChunkType::Zero, 36864, 1),
        SegmentInfo(ChunkType::Hole, 40960, 6),
    };
    // Blocks are counted, not segments, and ShortDup counts as new: 3 + 2 = 5. Only the plain Dup
    // segment adds to the duplicates.
    const orvik::TransferInfo info = parseTransferInfo(segments);
    EXPECT_EQ(info.blkNew, 5u);
    EXPECT_EQ(info.blkDup, 4u);
    EXPECT_EQ(info.blkZero, 1u);
    EXPECT_EQ(info.blkHole, 6u);
}
