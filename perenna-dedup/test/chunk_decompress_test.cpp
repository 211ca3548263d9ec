/*
 * Checks the restore step that turns stored metadata and chunk bytes back into plain data. The
 * helpers build both inputs from one list of runs: metaBuffer lays out the metadata blocks and
 * chunkData joins the chunk bytes in the same order. Tests parse the first with getChunkmetaList
 * and pass the result with the second to decompressData for a whole list, or to
 * decompressByChunkMeta for a single run. Many failures are matched by fragments of the message,
 * so a change of wording there breaks these tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "util/compression_codec.h"
#include "zelmdedup-engine/restore/chunk_decompress.h"
#include "zelmdedup-engine/util/chunk_map_record.h"

using namespace DedupEngine;

namespace {

constexpr size_t kChunk = 4096;

// Compressible but distinct per seed.
std::string plainChunk(uint32_t seed, size_t size = kChunk)
{
    std::string chunk(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // The letter changes every 64 bytes and the seed shifts the start by 7 letters, so seed 1
        // begins with 'h' and seed 2 with 'o'. As 7 and 26 share no factor, seeds less than 26
        // apart give different chunks.
        chunk[i] = static_cast<char>('a' + (i / 64 + seed * 7) % 26);
    }
    return chunk;
}

// An uncompressed chunk is stored as it is, so None never reaches the codec factory.
std::string compressed(CompressType type, const std::string& plain)
{
    if (type == CompressType::None) {
        return plain;
    }
    const CompressedBuffer out = CompressionCodec::Factory(type)->compress(plain.data(), plain.size());
    return std::string(out.first.get(), out.second);
}

// One stored chunk: how the metadata describes it and the bytes that go with it.
struct StoredChunk {
    CompressInfo info;
    std::string bytes;
};

StoredChunk stored(CompressType type, const std::string& plain)
{
    const std::string bytes = compressed(type, plain);
    // The recorded size is the stored length, not the plain one, and has to fit 16 bits; the
    // chunks used here are far below that.
    return {{type, static_cast<uint16_t>(bytes.size())}, bytes};
}

// Chunks of one run share a data key id and lie next to each other in the stored bytes.
struct StoredRun {
    uint64_t fileOffset;
    uint64_t dataKeyId;
    std::vector<StoredChunk> chunks;

    // The chunk count comes from the vector, so a run's record and its list of chunks cannot
    // disagree; tests that need a mismatch edit the result afterwards.
    ChunkMapRead map() const
    {
        return ChunkMapRead(fileOffset, ChunkAddress(1, 42, 10), static_cast<uint16_t>(chunks.size()), 0, false);
    }
};

// Blocks follow each other without separators, and each is as long as its run's map asks for. The
// wrapper writes into the block's own memory, so the block is appended only after the key id and
// each chunk's info are set.
std::string metaBuffer(const std::vector<StoredRun>& runs)
{
    std::string buffer;
    for (const StoredRun& run : runs) {
        std::string block(RestoreMetaWrapper::getLength(run.map()), '\0');
        RestoreMetaWrapper meta(run.map(), block.data(), block.size(), true);
        meta.setDataKeyID(run.dataKeyId);
        for (size_t i = 0; i < run.chunks.size(); ++i) {
            meta.setCompressInfo(i, run.chunks[i].info);
        }
        buffer += block;
    }
    return buffer;
}

// The order must match metaBuffer, run by run and chunk by chunk, with no padding, because the
// sizes in the metadata are what locate a chunk here.
std::string chunkData(const std::vector<StoredRun>& runs)
{
    std::string data;
    for (const StoredRun& run : runs) {
        for (const StoredChunk& chunk : run.chunks) {
            data += chunk.bytes;
        }
    }
    return data;
}

// The by-value string gives the parser a writable buffer that is gone on return, so the resulting
// list must not point into it.
ChunkMetaList parse(std::string meta)
{
    return getChunkmetaList(meta.data(), static_cast<int64_t>(meta.size())).first;
}

// Passes if the message contains the given part. An exception of another family is not caught here
// and fails the test by escaping.
void expectMessage(const std::function<void()>& call, const std::string& part)
{
    try {
        call();
        ADD_FAILURE() << "nothing thrown, expected " << part;
    } catch (const orvik::exception::Exception& e) {
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
}

} // namespace

TEST(ChunkDecompressTest, ParsesMetadataBlocks)
{
    // The file offsets are deliberately out of order (0, 81920, 4096): parsing has to keep the
    // order of the blocks, which the loop below relies on.
    const std::vector<StoredRun> runs = {
        {0, 9, {stored(CompressType::None, plainChunk(1)), stored(CompressType::Lz4, plainChunk(2))}},
        {81920, 9, {stored(CompressType::ZSTD, plainChunk(3))}},
        {4096, 3, {stored(CompressType::Lz4, plainChunk(4))}},
    };
    std::string meta = metaBuffer(runs);
    const auto [metas, keyIds] = getChunkmetaList(meta.data(), static_cast<int64_t>(meta.size()));

    ASSERT_EQ(metas.size(), 3u);
    // Key 9 is named by two runs but appears once in the set.
    EXPECT_EQ(keyIds, (std::set<uint64_t>{3, 9}));
    auto meta0 = metas.begin();
    for (const StoredRun& run : runs) {
        EXPECT_EQ(meta0->chunkmap, run.map());
        EXPECT_EQ(meta0->dataKeyId, run.dataKeyId);
        std::vector<CompressInfo> infos;
        for (const StoredChunk& chunk : run.chunks) {
            infos.push_back(chunk.info);
        }
        EXPECT_EQ(meta0->compressInfo, infos);
        ++meta0;
    }
    // Two, one and one chunks make 4 * 4096 = 16384 plain bytes, whatever their stored sizes.
    EXPECT_EQ(sumOriginalDataSize(metas), 4 * kChunk);

    const auto [none, noKeys] = getChunkmetaList(meta.data(), 0);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(noKeys.empty());
}

TEST(ChunkDecompressTest, RefusesMetadataThatDoesNotFit)
{
    const std::string whole =
        metaBuffer({{0, 1, {stored(CompressType::None, plainChunk(1))}},
                    {4096, 1, {stored(CompressType::None, plainChunk(2)), stored(CompressType::None, plainChunk(3))}}});
    // A block with one chunk takes 28 fixed bytes and 2 for the chunk's info. The lengths tried
    // are one byte short of the whole, 57 (one short of the second block's fixed part), 40 (in the
    // middle of that part) and 5 (inside the first block).
    const size_t firstBlock = 28 + 2;
    for (const size_t length : {whole.size() - 1, firstBlock + 27, firstBlock + 10, size_t{5}}) {
        SCOPED_TRACE(length);
        std::string meta = whole;
        EXPECT_THROW(getChunkmetaList(meta.data(), static_cast<int64_t>(length)), orvik::exception::DataCorrupt);
    }

    // A first block whose record counts no chunks.
    std::string empty = whole;
    // The length is still right here, so it is the zero count that is refused, and with a
    // different exception than a cut buffer.
    empty.replace(ChunkMapRecord::OFF_NUM, 4, std::string(4, '\0'));
    EXPECT_THROW(getChunkmetaList(empty.data(), static_cast<int64_t>(empty.size())), orvik::exception::InvalidArgument);
}

TEST(ChunkDecompressTest, DecompressDataTable)
{
    const std::string plain = plainChunk(5);
    const std::string lz4 = compressed(CompressType::Lz4, plain);
    const std::string zstd = compressed(CompressType::ZSTD, plain);
    struct Case {
        const char* name;
        CompressInfo info;
        std::string data;
        std::optional<std::string> error; // nullopt: decompresses to `plain`
    };
    // Two cases look alike but fail in different places. For "short source" the info claims one
    // byte more than the data holds, so the chunk is refused before decoding and both done
    // counters are 0. For "damaged lz4" the info and the data are shortened together, so the
    // bounds agree and the decoding itself must notice.
    const Case cases[] = {
        {"none", {CompressType::None, kChunk}, plain, std::nullopt},
        {"lz4", {CompressType::Lz4, static_cast<uint16_t>(lz4.size())}, lz4, std::nullopt},
        {"zstd", {CompressType::ZSTD, static_cast<uint16_t>(zstd.size())}, zstd, std::nullopt},
        {"compacted",
         {CompressType::Compacted, 100},
         std::string(100, 'c'),
         "failed to decompress: Compacted. chunkmap offset: [8192]"},
        {"unknown type",
         {static_cast<CompressType>(3), 100},
         std::string(100, 'c'),
         "failed to decompress: decompressSize[0]"},
        {"none of another size",
         {CompressType::None, 4000},
         plain.substr(0, 4000),
         "failed to decompress: decompressSize[4000]"},
        {"short source",
         {CompressType::ZSTD, static_cast<uint16_t>(zstd.size())},
         zstd.substr(1),
         "impossible that doneSrc: [0] > sizeSrc: [" + std::to_string(zstd.size() - 1) +
             "], doneDest[0], sizeDest[4096]"},
        {"damaged lz4",
         {CompressType::Lz4, static_cast<uint16_t>(lz4.size() - 1)},
         lz4.substr(0, lz4.size() - 1),
         "Decompressed data size [4096]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One run of one chunk, so the recorded size is the only thing that says how much of the
        // data belongs to it.
        ChunkMeta meta{ChunkMapRead(8192, ChunkAddress(1, 42, 10), 1, 0, false), {c.info}, 1};
        const ChunkMetaList list{meta};
        if (c.error) {
            expectMessage([&] { decompressData(list, c.data.data(), static_cast<uint32_t>(c.data.size())); }, *c.error);
        } else {
            const DecompressedData out = decompressData(list, c.data.data(), static_cast<uint32_t>(c.data.size()));
            ASSERT_EQ(out.second, kChunk);
            EXPECT_EQ(std::string(out.first.get(), out.second), plain);
        }
    }

    // An empty list is no error, even with a null source.
    const DecompressedData nothing = decompressData({}, nullptr, 0);
    EXPECT_EQ(nothing.second, 0u);
}

TEST(ChunkDecompressTest, ZstdFramesOfAnotherSizeAreRefused)
{
    // One frame unpacks to 4000 bytes and the other to 8192, while a chunk must give exactly 4096.
    // The short one is reported by its resulting size, the long one by its compressed size.
    const std::string small = compressed(CompressType::ZSTD, plainChunk(6, 4000));
    const std::string large = compressed(CompressType::ZSTD, plainChunk(7, 2 * kChunk));
    ChunkMeta meta{ChunkMapRead(0, ChunkAddress(1, 42, 10), 1, 0, false), {}, 1};
    std::string out(kChunk, '\0');

    meta.compressInfo = {{CompressType::ZSTD, static_cast<uint16_t>(small.size())}};
    expectMessage([&] { decompressByChunkMeta(meta, small.data(), small.size(), out.data(), kChunk); },
                  "failed to decompress: decompressSize[4000]");

    meta.compressInfo = {{CompressType::ZSTD, static_cast<uint16_t>(large.size())}};
    expectMessage([&] { decompressByChunkMeta(meta, large.data(), large.size(), out.data(), kChunk); },
                  "failed to decompress: compress size[" + std::to_string(large.size()) + "], ");
    // The same call again, because expectMessage checks one fragment at a time; this one covers
    // where the chunk came from.
    expectMessage([&] { decompressByChunkMeta(meta, large.data(), large.size(), out.data(), kChunk); },
                  "chunk offset[0], chunk address[" + ChunkAddress(1, 42, 10).str() + "], [0]th chunk");
}

TEST(ChunkDecompressTest, MixedRunAndSeveralRuns)
{
    const std::vector<StoredRun> runs = {
        {0,
         1,
         {stored(CompressType::None, plainChunk(1)), stored(CompressType::Lz4, plainChunk(2)),
          stored(CompressType::ZSTD, plainChunk(3))}},
        {1 << 20, 2, {stored(CompressType::ZSTD, plainChunk(4))}},
        {4096, 1, {stored(CompressType::Lz4, plainChunk(5)), stored(CompressType::None, plainChunk(6))}},
    };
    const ChunkMetaList metas = parse(metaBuffer(runs));
    const std::string data = chunkData(runs);

    std::string firstRun(3 * kChunk, '\0');
    // The source holds the bytes of all three runs, but only those of the first may be counted as
    // consumed.
    const auto [consumed, produced] =
        decompressByChunkMeta(metas.front(), data.data(), static_cast<uint32_t>(data.size()), firstRun.data(),
                              static_cast<uint32_t>(firstRun.size()));
    EXPECT_EQ(consumed, kChunk + runs[0].chunks[1].bytes.size() + runs[0].chunks[2].bytes.size());
    EXPECT_EQ(produced, 3 * kChunk);
    EXPECT_EQ(firstRun, plainChunk(1) + plainChunk(2) + plainChunk(3));

    // The output follows the list, not the file offsets: the run at 1 MiB comes before the one at
    // 4096.
    const DecompressedData out = decompressData(metas, data.data(), static_cast<uint32_t>(data.size()));
    ASSERT_EQ(out.second, 6 * kChunk);
    EXPECT_EQ(std::string(out.first.get(), out.second),
              plainChunk(1) + plainChunk(2) + plainChunk(3) + plainChunk(4) + plainChunk(5) + plainChunk(6));
}

TEST(ChunkDecompressTest, RefusesToWriteOrReadPastTheBuffers)
{
    const StoredRun run{0, 1, {stored(CompressType::Lz4, plainChunk(1)), stored(CompressType::ZSTD, plainChunk(2))}};
    const ChunkMeta meta = parse(metaBuffer({run})).front();
    const std::string data = chunkData({run});
    const uint32_t firstSize = run.chunks[0].info.size;

    // The 'x' filling makes bytes that were never written recognizable.
    std::string out(2 * kChunk, 'x');
    // The first chunk fills 4096 bytes and the second would end at 8192, one past the 8191
    // allowed, so it is refused with the first chunk already counted in both done values.
    expectMessage([&] { decompressByChunkMeta(meta, data.data(), data.size(), out.data(), 2 * kChunk - 1); },
                  "impossible that doneSrc: [" + std::to_string(firstSize) + "] > sizeSrc: [" +
                      std::to_string(data.size()) + "], doneDest[4096], sizeDest[8191]");
    // The chunk before the one that did not fit was written; nothing past it.
    EXPECT_EQ(out.substr(0, kChunk), plainChunk(1));
    EXPECT_EQ(out.substr(kChunk), std::string(kChunk, 'x'));

    // The map still counts two chunks while one info is left; this is refused although the buffers
    // are large enough.
    ChunkMeta shortInfo = meta;
    shortInfo.compressInfo.pop_back();
    EXPECT_THROW(decompressByChunkMeta(shortInfo, data.data(), data.size(), out.data(), 2 * kChunk),
                 orvik::exception::InvalidArgument);
}
