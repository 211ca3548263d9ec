// Decoding of the chunk-info blocks in which a copy stream's data arrives.
#include <gtest/gtest.h>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "support/chunk_info_blocks.h"
#include "zelmdedup-agent/copy/chunk_info_buffer_reader.h"

namespace {

using agent_test::BlockChunk;
using agent_test::chunkInfoBlock;
using DedupAgent::Copy::ChunkInfoBufferReader;
using DedupEngine::ChunkType;
using DedupEngine::CompressType;
using palisor::testing::expectError;

// Feeds hand-built blocks to ReadBuffer, which fills the fixture's array of optional chunks and
// returns how many it decoded. A block is a 4-byte count, then 52 bytes of columns for each chunk,
// then the data of the raw chunks back to back.
class ChunkInfoBufferReaderTest : public ::testing::Test {
protected:
    // Entry 0 holds an earlier chunk, so that an untouched array can be told apart.
    void SetUp() override { _chunks[0].emplace(999 * 4096, ChunkType::Hole); }

    uint64_t read(const std::string& block)
    {
        return ChunkInfoBufferReader::ReadBuffer(block.data(), block.size(), _chunks);
    }
    // True only while entry 0 still holds the chunk from SetUp; an emptied entry and an
    // overwritten one both give false.
    bool untouched() const { return _chunks[0] && _chunks[0]->getOffset() == 999 * 4096; }

    ChunkInfoBufferReader::ChunkInfoArray _chunks;
};

BlockChunk raw(uint64_t offset, std::string data, uint64_t source = 0, CompressType compress = CompressType::None)
{
    BlockChunk chunk;
    chunk.offset = offset;
    chunk.data = std::move(data);
    // Gives each 4096-byte position its own fingerprint: offset 0 is filled with 1, offset 8192
    // with 3.
    chunk.fingerprint.fill(static_cast<uint8_t>(offset / 4096 + 1));
    chunk.sourceAddress = source;
    chunk.compressType = compress;
    return chunk;
}

// Leaves data and fingerprint at their defaults, as holes and zero chunks bring no bytes in the
// data area.
BlockChunk dataless(ChunkType type, uint64_t offset)
{
    BlockChunk chunk;
    chunk.type = type;
    chunk.offset = offset;
    return chunk;
}

TEST_F(ChunkInfoBufferReaderTest, RawChunksTakeTheirBytesInOrderAndOthersNone)
{
    const DedupEngine::ChunkAddress source(5, 900, 17);
    const std::string block = chunkInfoBlock(
        {raw(0, std::string(4096, 'a'), source.exportData()), dataless(ChunkType::Zero, 4096),
         raw(8192, "compressed", 0, CompressType::Lz4), dataless(ChunkType::Hole, 12288), raw(16384, "")});
    // Asserted rather than expected, because the lines below dereference the entries without
    // checking them.
    ASSERT_EQ(read(block), 5u);

    const DedupEngine::ChunkInfo& first = *_chunks[0];
    EXPECT_EQ(first.getChunkType(), ChunkType::Raw);
    EXPECT_EQ(std::string(first.getChunk().cdata(), first.getChunkSize()), std::string(4096, 'a'));
    EXPECT_EQ(first.getFingerprint()[0], 1u);
    // The address from the stream is kept apart from the chunk's own address, which stays unset
    // until the chunk has a place here.
    EXPECT_EQ(first.copySrcChunkAddr, source);
    EXPECT_FALSE(first.getChunkAddress().isAddressSet()) << "the source address is no address of this repository";
    EXPECT_FALSE(first.isCopyDup);

    EXPECT_EQ(_chunks[1]->getChunkType(), ChunkType::Zero);
    EXPECT_EQ(_chunks[1]->getOffset(), 4096u);
    EXPECT_TRUE(_chunks[1]->getChunk().empty());
    EXPECT_TRUE(_chunks[1]->isZeroHash());

    // The zero chunk between takes no bytes: the second data follows the first.
    EXPECT_EQ(std::string(_chunks[2]->getChunk().cdata(), _chunks[2]->getChunkSize()), "compressed");
    EXPECT_EQ(_chunks[2]->getCompressType(), CompressType::Lz4);
    // Checks the last of the 32 fingerprint bytes, where the first chunk's check looked at byte 0;
    // together they would show a shifted column.
    EXPECT_EQ(_chunks[2]->getFingerprint()[31], 3u);
    EXPECT_EQ(_chunks[3]->getChunkType(), ChunkType::Hole);
    EXPECT_EQ(_chunks[4]->getChunkType(), ChunkType::Raw);
    EXPECT_TRUE(_chunks[4]->getChunk().empty()) << "a chunk of no bytes has no buffer";
    // Entries past the returned count are not filled, so a reader must stop at the count.
    EXPECT_FALSE(_chunks[5].has_value());
}

TEST_F(ChunkInfoBufferReaderTest, EmptyAndBrokenBlocks)
{
    // A block with count 0 is valid, and the array keeps its earlier content.
    EXPECT_EQ(read(chunkInfoBlock({})), 0u);
    EXPECT_TRUE(untouched());

    struct Case {
        const char* name;
        std::string block;
        const char* message;
        // Only a chunk whose own data is missing has its entry emptied.
        bool keepsFirst;
    };
    const std::string one = chunkInfoBlock({raw(0, std::string(10, 'x'))});
    // 4 bytes of count + 52 of columns + 10 of data; the truncated cases rely on these sizes.
    ASSERT_EQ(one.size(), 66u);
    // The offset in the messages is where the read would end, not where it starts: two chunks need
    // 4 + 2 * 52 = 108 bytes. The count and the full columns are checked before any entry is
    // written, while data is checked chunk by chunk. The second argument of chunkInfoBlock sets a
    // count other than the real one.
    const std::vector<Case> cases = {
        {"no room for the count", std::string(3, '\0'), "Insufficient buffer size to read, offset: [4] buffersize: [3]",
         true},
        {"more than 500 chunks", chunkInfoBlock({}, 501), "Invalid chunk count: [501] max[500]", true},
        {"columns cut short", chunkInfoBlock({dataless(ChunkType::Zero, 0)}).substr(0, 55),
         "Insufficient buffer size to read, offset: [56] buffersize: [55]", true},
        {"a count past the chunks given", chunkInfoBlock({dataless(ChunkType::Zero, 0)}, 2),
         "Insufficient buffer size to read, offset: [108] buffersize: [56]", true},
        {"data cut short", one.substr(0, 65), "Insufficient buffer size to read, offset: [66] buffersize: [65]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the marker in entry 0, which a case with missing data has emptied.
        SetUp();
        expectError<orvik::exception::Exception>([&] { read(c.block); }, c.message);
        EXPECT_EQ(untouched(), c.keepsFirst);
        EXPECT_EQ(_chunks[0].has_value(), c.keepsFirst);
    }
    // An earlier failure does not spoil the array: the intact block decodes into the same entries.
    EXPECT_EQ(read(one), 1u);
    EXPECT_EQ(_chunks[0]->getChunkSize(), 10u);
}

TEST_F(ChunkInfoBufferReaderTest, AChunkTypeOfStoredDataIsRefusedAfterTheChunksBeforeIt)
{
    // The refused chunk stands between two valid ones, so decoding stops midway. Entry 0 then
    // holds the new chunk of 3 bytes: a failed read is not undone, and after an exception the
    // array may be partly filled.
    const std::string block =
        chunkInfoBlock({raw(0, "abc"), dataless(ChunkType::New, 4096), dataless(ChunkType::Zero, 8192)});
    expectError<orvik::exception::InvalidArgument>([&] { read(block); }, "Invalid chunk type[1]");
    ASSERT_TRUE(_chunks[0].has_value());
    EXPECT_EQ(_chunks[0]->getChunkSize(), 3u);
}

// A compression no decompressor knows is refused, not handed on with the chunk.
TEST_F(ChunkInfoBufferReaderTest, AnUnknownCompressionTypeIsRefusedAfterTheChunksBeforeIt)
{
    for (const uint8_t type : {3, 5, 255}) {
        // Widened to int, since a uint8_t would be printed as a character.
        SCOPED_TRACE(static_cast<int>(type));
        const std::string block = chunkInfoBlock({raw(0, "abc"), raw(4096, "def", 0, static_cast<CompressType>(type))});
        expectError<orvik::exception::InvalidArgument>([&] { read(block); },
                                                       "Invalid compress type: [" + std::to_string(type) + "]");
        ASSERT_TRUE(_chunks[0].has_value());
        EXPECT_EQ(_chunks[0]->getChunkSize(), 3u);
    }
}

} // namespace
