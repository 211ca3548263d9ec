#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "orvik/crc32.h"
#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_memory_file.h"
#include "palisor/testing/expect_error.h"
#include "stream.pb.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/serialization.h"

using palisor::testing::expectError;
using namespace DedupEngine;
namespace ex = orvik::exception;
namespace dedup = orvik::exception::DedupEngine;

namespace {

constexpr uint64_t K = 4096;

// A fingerprint that tells chunks apart by their offset.
Fingerprint fingerprintOf(uint64_t offset)
{
    Fingerprint fingerprint;
    for (size_t i = 0; i < fingerprint.size(); ++i) {
        fingerprint[i] = static_cast<uint8_t>((offset / K) * 31 + i);
    }
    return fingerprint;
}

enum class Kind { Raw, Zero, Hole, CopyDup, Dup, New, ShortDup };

ChunkInfo makeChunk(Kind kind, uint64_t offset)
{
    if (kind == Kind::Zero || kind == Kind::Hole) {
        return ChunkInfo(offset, kind == Kind::Zero ? ChunkType::Zero : ChunkType::Hole);
    }
    const std::string data(K, static_cast<char>(offset / K));
    ChunkInfo chunk(offset, data.data(), data.size());
    chunk.setFingerprintData(fingerprintOf(offset).data());
    switch (kind) {
    case Kind::CopyDup:
        chunk.setCopyDupType(ChunkAddress(1, 2, 3));
        break;
    case Kind::Dup:
        chunk.setDupType(ChunkAddress(1, 2, 3));
        break;
    case Kind::New:
        chunk.setNewType();
        break;
    case Kind::ShortDup:
        chunk.setDupType(ChunkAddress(1, 2, 3));
        chunk.setShortType();
        break;
    default:
        break;
    }
    return chunk;
}

std::list<ChunkInfo> makeChunks(const std::vector<std::pair<Kind, uint64_t>>& chunks)
{
    std::list<ChunkInfo> list;
    for (const auto& [kind, offset] : chunks) {
        list.push_back(makeChunk(kind, offset));
    }
    return list;
}

void appendBigEndian(std::string& out, uint64_t value, int bytes)
{
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>(value >> shift));
    }
}

std::string withCheckWord(const std::string& entries)
{
    std::string body;
    appendBigEndian(body, orvik::crc32(0, entries.data(), entries.size()), 4);
    return body + entries;
}

// The request body a server expects for these (offset, fingerprint) entries.
std::string requestBody(const std::vector<std::pair<uint64_t, Fingerprint>>& entries)
{
    std::string out;
    for (const auto& [offset, fingerprint] : entries) {
        appendBigEndian(out, offset, 8);
        out.append(reinterpret_cast<const char*>(fingerprint.data()), fingerprint.size());
    }
    return withCheckWord(out);
}

std::string contentOf(const orvik::ScopedMemoryFd& buffer)
{
    return std::string(buffer.cdata(), buffer.size());
}

std::string serializeRequest(std::list<ChunkInfo>& chunks, uint32_t maxChunks)
{
    auto buffer = DedupQueryUtility::CreateSerializedRequestBuffer(maxChunks);
    DedupQueryUtility::SerializeRequest(chunks.begin(), chunks.end(), maxChunks, buffer);
    return contentOf(buffer);
}

std::string newAndDupResponse()
{
    std::vector<ChunkInfo> results;
    results.push_back(makeChunk(Kind::Raw, 0));
    results.back().setNewType();
    results.push_back(makeChunk(Kind::Raw, 4 * K));
    results.back().setDupType(ChunkAddress(9, 0x123456, 8191));
    auto buffer = DedupQueryUtility::CreateSerializedResponseBuffer(results.size());
    DedupQueryUtility::SerializeResponse(results, buffer);
    return contentOf(buffer);
}

} // namespace

TEST(DedupQueryRequestTest, AsksAboutUnclassifiedChunksAndShortZeroRuns)
{
    const Fingerprint zero = Fingerprint::ZeroFingerprintData;
    struct Case {
        const char* name;
        std::vector<std::pair<Kind, uint64_t>> chunks;
        uint32_t maxChunks;
        std::vector<std::pair<uint64_t, Fingerprint>> expected;
    };
    const std::vector<Case> cases = {
        {"short zero run between raw chunks",
         {{Kind::Raw, 0}, {Kind::Zero, K}, {Kind::Zero, 2 * K}, {Kind::Raw, 3 * K}},
         8,
         {{0, fingerprintOf(0)}, {K, zero}, {2 * K, zero}, {3 * K, fingerprintOf(3 * K)}}},
        {"gap splits zero runs",
         {{Kind::Zero, 0}, {Kind::Zero, K}, {Kind::Zero, 3 * K}},
         8,
         {{0, zero}, {K, zero}, {3 * K, zero}}},
        {"three zeros are still short",
         {{Kind::Zero, 0}, {Kind::Zero, K}, {Kind::Zero, 2 * K}},
         8,
         {{0, zero}, {K, zero}, {2 * K, zero}}},
        {"long zero run is never asked about",
         {{Kind::Raw, 0},
          {Kind::Zero, K},
          {Kind::Zero, 2 * K},
          {Kind::Zero, 3 * K},
          {Kind::Zero, 4 * K},
          {Kind::Zero, 5 * K},
          {Kind::Raw, 6 * K}},
         8,
         {{0, fingerprintOf(0)}, {6 * K, fingerprintOf(6 * K)}}},
        {"holes and copy duplicates end runs and are skipped",
         {{Kind::Zero, 0},
          {Kind::Zero, K},
          {Kind::Hole, 2 * K},
          {Kind::Zero, 3 * K},
          {Kind::CopyDup, 4 * K},
          {Kind::Zero, 5 * K},
          {Kind::Zero, 6 * K}},
         8,
         {{0, zero}, {K, zero}, {3 * K, zero}, {5 * K, zero}, {6 * K, zero}}},
        {"limit counts every chunk",
         {{Kind::Raw, 0}, {Kind::Raw, K}, {Kind::Raw, 2 * K}, {Kind::Raw, 3 * K}, {Kind::Raw, 4 * K}},
         2,
         {{0, fingerprintOf(0)}, {K, fingerprintOf(K)}}},
        {"limit cuts a zero run short",
         {{Kind::Hole, 0}, {Kind::Zero, K}, {Kind::Zero, 2 * K}, {Kind::Zero, 3 * K}, {Kind::Zero, 4 * K}},
         4,
         {{K, zero}, {2 * K, zero}, {3 * K, zero}}},
    };
    for (const Case& c : cases) {
        std::list<ChunkInfo> chunks = makeChunks(c.chunks);
        EXPECT_EQ(serializeRequest(chunks, c.maxChunks), requestBody(c.expected)) << c.name;
    }
}

TEST(DedupQueryRequestTest, NothingToAskLeavesAnEmptyBuffer)
{
    const std::vector<std::vector<std::pair<Kind, uint64_t>>> cases = {
        {{Kind::Zero, 0}, {Kind::Zero, K}, {Kind::Zero, 2 * K}, {Kind::Zero, 3 * K}},
        {{Kind::Hole, 0}, {Kind::CopyDup, K}},
        {},
    };
    for (const auto& c : cases) {
        std::list<ChunkInfo> chunks = makeChunks(c);
        auto buffer = DedupQueryUtility::CreateSerializedRequestBuffer(8);
        buffer.write("stale", 5);
        DedupQueryUtility::SerializeRequest(chunks.begin(), chunks.end(), 8, buffer);
        EXPECT_EQ(buffer.size(), 0u);
    }
}

TEST(DedupQueryRequestTest, RefusedChunksAndBuffers)
{
    struct Case {
        Kind kind;
        const char* message;
    };
    for (const Case& c : std::vector<Case>{{Kind::New, "Invalid ChunkType[1]"},
                                           {Kind::Dup, "Invalid ChunkType[2]"},
                                           {Kind::ShortDup, "Invalid ChunkType[4]"}}) {
        std::list<ChunkInfo> chunks = makeChunks({{Kind::Raw, 0}, {c.kind, K}});
        expectError<dedup::DedupException>([&] { serializeRequest(chunks, 8); }, c.message);
    }

    std::list<ChunkInfo> chunks = makeChunks({{Kind::Raw, 0}, {Kind::Raw, K}});
    orvik::ScopedMemoryFd small(83);
    expectError<ex::InvalidArgument>(
        [&] { DedupQueryUtility::SerializeRequest(chunks.begin(), chunks.end(), 2, small); },
        "Invalid buffer size[83]");
    orvik::ScopedMemoryFd exact(84);
    DedupQueryUtility::SerializeRequest(chunks.begin(), chunks.end(), 2, exact);
    EXPECT_EQ(exact.size(), 84u);
}

TEST(DedupQueryRequestTest, ServerReadsTheEntriesBack)
{
    std::list<ChunkInfo> chunks = makeChunks({{Kind::Raw, 7 * K}, {Kind::Zero, 9 * K}});
    const std::string body = serializeRequest(chunks, 4);

    const std::vector<ChunkInfo> read = DedupQueryUtility::DeserializeRequest(body.data() + 4, body.size() - 4);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].getOffset(), 7 * K);
    EXPECT_EQ(read[0].getFingerprint(), fingerprintOf(7 * K));
    EXPECT_EQ(read[1].getOffset(), 9 * K);
    EXPECT_EQ(read[1].getFingerprint(), Fingerprint::ZeroFingerprintData);
    for (const ChunkInfo& chunk : read) {
        EXPECT_EQ(chunk.getChunkType(), ChunkType::Raw);
        EXPECT_TRUE(chunk.getChunk().empty());
    }
    EXPECT_TRUE(DedupQueryUtility::DeserializeRequest(body.data(), 0).empty());
    expectError<ex::InvalidArgument>([&] { DedupQueryUtility::DeserializeRequest(body.data(), 41); },
                                     "Invalid buffer size[41]");
}

TEST(DedupQueryResponseTest, NewAndDupEntriesByteForByte)
{
    std::string entries;
    appendBigEndian(entries, 0, 8);
    entries.push_back(1);
    appendBigEndian(entries, 4 * K, 8);
    entries.push_back(2);
    appendBigEndian(entries, ChunkAddress(9, 0x123456, 8191).exportData(), 8);

    const std::string body = newAndDupResponse();
    EXPECT_EQ(body.size(), 30u);
    EXPECT_EQ(body, withCheckWord(entries));

    const std::vector<ChunkInfo> results = DedupQueryUtility::DeserializeResponse(body);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].getOffset(), 0u);
    EXPECT_EQ(results[0].getChunkType(), ChunkType::New);
    EXPECT_EQ(results[1].getOffset(), 4 * K);
    EXPECT_EQ(results[1].getChunkType(), ChunkType::Dup);
    EXPECT_EQ(results[1].getChunkAddress(), ChunkAddress(9, 0x123456, 8191));
}

TEST(DedupQueryResponseTest, AnyChangedByteFailsTheCheck)
{
    const std::string body = newAndDupResponse();
    for (size_t i = 0; i < body.size(); ++i) {
        std::string damaged = body;
        damaged[i] = static_cast<char>(damaged[i] ^ 0x10);
        expectError<ex::InvalidArgument>([&] { DedupQueryUtility::DeserializeResponse(damaged); },
                                         "Invalid dedup query response data");
    }
}

TEST(DedupQueryResponseTest, BodyLengths)
{
    EXPECT_TRUE(DedupQueryUtility::DeserializeResponse("").empty());
    EXPECT_TRUE(DedupQueryUtility::DeserializeResponse(withCheckWord("")).empty());
    for (size_t length : {1, 2, 3}) {
        expectError<ex::InvalidArgument>([&] { DedupQueryUtility::DeserializeResponse(std::string(length, '\0')); },
                                         "Invalid buffer size[" + std::to_string(length) + "]");
    }

    std::string newEntry;
    appendBigEndian(newEntry, 8 * K, 8);
    newEntry.push_back(1);
    // Too short for an entry; a Dup entry whose address is cut short; one entry and a stray tail.
    std::vector<std::string> broken;
    for (size_t cut = 1; cut <= 8; ++cut) {
        broken.push_back(newEntry.substr(0, cut));
        std::string dup = newEntry;
        dup.back() = 2;
        appendBigEndian(dup, ChunkAddress(1, 1, 1).exportData(), 8);
        broken.push_back(dup.substr(0, dup.size() - cut));
        broken.push_back(newEntry + newEntry.substr(0, cut));
    }
    for (const std::string& entries : broken) {
        const std::string body = withCheckWord(entries);
        expectError<ex::InvalidArgument>([&] { DedupQueryUtility::DeserializeResponse(body); },
                                         "Invalid buffer size[" + std::to_string(body.size()) + "]");
    }
}

TEST(DedupQueryResponseTest, EntryTypes)
{
    auto single = [](uint8_t type) {
        std::string entry;
        appendBigEndian(entry, 12 * K, 8);
        entry.push_back(static_cast<char>(type));
        return withCheckWord(entry);
    };
    for (uint8_t type : {0, 3, 4, 5, 6}) {
        expectError<dedup::DedupException>([&] { DedupQueryUtility::DeserializeResponse(single(type)); },
                                           "Invalid ChunkType[" + std::to_string(type) + "] for dedup result");
    }
    for (uint8_t type : {7, 255}) {
        const auto results = DedupQueryUtility::DeserializeResponse(single(type));
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].getChunkType(), ChunkType::Raw);
        EXPECT_EQ(results[0].getOffset(), 12 * K);
    }

    std::string badAddress;
    appendBigEndian(badAddress, 0, 8);
    badAddress.push_back(2);
    appendBigEndian(badAddress, (uint64_t{1} << 16) | 8192, 8);
    expectError<ex::DataCorrupt>([&] { DedupQueryUtility::DeserializeResponse(withCheckWord(badAddress)); },
                                 "invalid ChunkIdx[8192]");
}

TEST(DedupQueryResponseTest, RefusedResultsAndBuffers)
{
    orvik::ScopedMemoryFd untouched(64);
    DedupQueryUtility::SerializeResponse({}, untouched);
    EXPECT_EQ(untouched.size(), 0u);

    std::vector<ChunkInfo> results;
    results.push_back(makeChunk(Kind::New, 0));
    results.push_back(makeChunk(Kind::New, K));
    orvik::ScopedMemoryFd tiny(5);
    expectError<ex::InvalidArgument>([&] { DedupQueryUtility::SerializeResponse(results, tiny); },
                                     "Invalid buffer size[5]");
    orvik::ScopedMemoryFd tooSmallForEntries(6);
    expectError<ex::InvalidArgument>([&] { DedupQueryUtility::SerializeResponse(results, tooSmallForEntries); },
                                     "Access out of range");

    results.push_back(ChunkInfo(2 * K, ChunkType::Zero));
    auto buffer = DedupQueryUtility::CreateSerializedResponseBuffer(results.size());
    expectError<dedup::DedupException>([&] { DedupQueryUtility::SerializeResponse(results, buffer); },
                                       "Invalid ChunkType[3] for dedup result");
}

TEST(DedupQueryBufferTest, CapacitiesAndCheckWord)
{
    EXPECT_EQ(DedupQueryUtility::CreateSerializedRequestBuffer(3).capacity(), 124u);
    EXPECT_EQ(DedupQueryUtility::CreateSerializedResponseBuffer(3).capacity(), 55u);

    orvik::ScopedMemoryFd buffer(16);
    buffer.write("abc", 3);
    expectError<ex::InvalidArgument>([&] { serialize_crc32(buffer); }, "Invalid buffer size[3] to compute crc");
    buffer.write("defgh", 5);
    serialize_crc32(buffer);
    EXPECT_EQ(contentOf(buffer), withCheckWord("efgh"));

    orvik::ScopedMemoryFd number(8);
    serialize_uint64_t(0x0102030405060708, number);
    EXPECT_EQ(contentOf(number), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    EXPECT_EQ(deserialize_uint64_t(number.cdata()), 0x0102030405060708u);
}

TEST(UploadFingerprintTest, OnlyNewChunksAreUploaded)
{
    std::list<SegmentInfo> nothingNew;
    nothingNew.emplace_back(ChunkType::Dup, 0, ChunkAddress(1, 2, 3), 4);
    nothingNew.emplace_back(ChunkType::Zero, 4 * K, 10);
    nothingNew.emplace_back(ChunkType::Hole, 14 * K, 1);
    EXPECT_FALSE(
        UploadFingerprintSerialization::SerializeRequest(nothingNew.cbegin(), nothingNew.cend()).has_fingerprint());

    std::list<SegmentInfo> segments;
    SegmentInfo& fresh = segments.emplace_back(ChunkType::New, 2 * K, ChunkAddress(1, 2, 3), 3);
    for (uint64_t i = 0; i < 3; ++i) {
        fresh.addFingerprint(fingerprintOf(2 * K + i * K).data());
    }
    segments.emplace_back(ChunkType::Zero, 5 * K, 2);
    SegmentInfo& shortDup = segments.emplace_back(ChunkType::ShortDup, 7 * K, ChunkAddress(1, 2, 9), 1);
    shortDup.addFingerprint(fingerprintOf(7 * K).data());

    const auto request = UploadFingerprintSerialization::SerializeRequest(segments.cbegin(), segments.cend());
    ASSERT_TRUE(request.has_fingerprint());
    EXPECT_EQ(request.file_id(), 0u);
    EXPECT_EQ(request.fingerprint(), requestBody({{2 * K, fingerprintOf(2 * K)},
                                                  {3 * K, fingerprintOf(3 * K)},
                                                  {4 * K, fingerprintOf(4 * K)},
                                                  {7 * K, fingerprintOf(7 * K)}}));

    const auto firstOnly =
        UploadFingerprintSerialization::SerializeRequest(segments.cbegin(), std::next(segments.cbegin()));
    EXPECT_EQ(firstOnly.fingerprint().size(), 124u);
}

TEST(UploadFingerprintTest, AtMost8192FingerprintsARequest)
{
    auto segmentsOf = [](size_t count) {
        std::list<SegmentInfo> segments;
        SegmentInfo& segment = segments.emplace_back(ChunkType::New, 0, ChunkAddress(1, 2, 0), count);
        for (size_t i = 0; i < count; ++i) {
            segment.addFingerprint(fingerprintOf(i * K).data());
        }
        return segments;
    };
    const auto full = segmentsOf(8192);
    EXPECT_EQ(UploadFingerprintSerialization::SerializeRequest(full.cbegin(), full.cend()).fingerprint().size(),
              4u + 40u * 8192u);
    const auto over = segmentsOf(8193);
    expectError<ex::InvalidArgument>(
        [&] { UploadFingerprintSerialization::SerializeRequest(over.cbegin(), over.cend()); }, "Access out of range");
}
