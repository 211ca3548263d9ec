/*
 * Turns restore metadata and the matching compressed data back into plain chunks. getChunkmetaList
 * cuts a buffer of adjoining blocks into ChunkMeta entries and gathers the data key ids they use.
 * decompressData then goes through the entries in order: compressed chunks lie back to back in the
 * input, while each plain chunk fills a slot of ChunkLength bytes. decompressByChunkMeta reports
 * what it consumed and produced, and that moves both positions on to the next entry, so the list
 * must follow the order of the data.
 */
#include "zelmdedup-engine/restore/chunk_decompress.h"

#include <zstd.h>

#include <cstring>
#include <string>

#include "orvik/encoding.h"
#include "orvik/exception/throw.h"
#include "util/compression_codec.h"
#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/chunk_map_record.h"

namespace DedupEngine {

namespace {

constexpr uint32_t ChunkLength = FIXED_CHUNK_LENGTH;
// Chunk map record and data key id; the compression words follow.
constexpr int64_t MetaHeadLength = ChunkMapRecord::LENGTH + sizeof(uint64_t);

// Lets unique_ptr release the context with zstd's own function when the thread ends.
struct ZstdDCtxFree {
    void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

// One decompression context per thread, kept across chunks: a restore decompresses many.
ZSTD_DCtx* threadZstdContext()
{
    // Created on a thread's first call. If that fails the pointer stays null, and later calls on
    // the same thread throw too.
    thread_local const std::unique_ptr<ZSTD_DCtx, ZstdDCtxFree> context(ZSTD_createDCtx());
    if (!context) {
        ORVIK_THROW(orvik::exception::Exception, "failed to create zstd decompression context");
    }
    return context.get();
}

// Expects offset not to exceed length. Subtracting avoids the overflow that offset + need could
// run into: at offset 90 of 100, a need of 16 meets 10 bytes left and throws.
void checkBlockFits(int64_t offset, int64_t need, int64_t length)
{
    if (length - offset < need) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "restore meta block at offset[%ld] needs [%ld] bytes, left[%ld]",
                    offset, need, length - offset);
    }
}

[[noreturn]] void throwBadSize(size_t size)
{
    ORVIK_THROW(orvik::exception::Exception, "failed to decompress: decompressSize[%zd]", static_cast<ssize_t>(size));
}

void decompressZstd(const ChunkMeta& ckMeta, uint32_t idx, const char* in, uint16_t inSize, char* out)
{
    // For a frame without a stored size, or a damaged one, zstd returns values near the top of the
    // 64-bit range. They cannot equal a result of at most ChunkLength, so such frames are refused
    // below.
    const unsigned long long declared = ZSTD_getFrameContentSize(in, inSize);
    // ChunkLength is the capacity of out; a frame that would expand further makes zstd return an
    // error instead of writing past the slot.
    const size_t ret = ZSTD_decompressDCtx(threadZstdContext(), out, ChunkLength, in, inSize);
    if (ZSTD_isError(ret) != 0) {
        ORVIK_THROW(orvik::exception::Exception,
                    "failed to decompress: compress size[%d], [%s] chunk offset[%ld], chunk address[%s], [%d]th "
                    "chunk: decompressSize[%zu], err[%s]",
                    static_cast<int>(inSize), orvik::blobToHex(std::string(in, inSize)).c_str(),
                    static_cast<long>(ckMeta.chunkmap.getOffset()), ckMeta.chunkmap.getAddress().str().c_str(),
                    static_cast<int>(idx), ret, ZSTD_getErrorName(ret));
    }
    if (ret != declared) {
        ORVIK_THROW(orvik::exception::Exception, "failed to decompress: estimateSize[%ld], decompressSize[%zu]",
                    static_cast<long>(declared), ret);
    }
    // A frame that is sound but shorter than a chunk is refused, since it would leave part of its
    // slot unfilled.
    if (ret != ChunkLength) {
        throwBadSize(ret);
    }
}

void decompressChunk(const ChunkMeta& ckMeta, uint32_t idx, const char* in, char* out)
{
    const CompressInfo& info = ckMeta.compressInfo[idx];
    switch (info.type) {
    case CompressType::None:
        // An uncompressed chunk is copied with a fixed length, so its recorded size has to be
        // exactly that length.
        if (info.size != ChunkLength) {
            throwBadSize(info.size);
        }
        std::memcpy(out, in, ChunkLength);
        return;
    case CompressType::Lz4:
        Lz4Codec().decompress(in, info.size, ChunkLength, out);
        return;
    case CompressType::ZSTD:
        decompressZstd(ckMeta, idx, in, info.size, out);
        return;
    case CompressType::Compacted:
        ORVIK_THROW(orvik::exception::Exception, "failed to decompress: Compacted. chunkmap offset: [%ld]",
                    static_cast<long>(ckMeta.chunkmap.getOffset()));
    }
    // Reached when the type matches none of the cases; the 0 only fills the message.
    throwBadSize(0);
}

} // namespace

// Keeps chunk order: entry i describes chunk i of the map, which decompressByChunkMeta relies on.
std::vector<CompressInfo> getCompressInfo(const RestoreMetaWrapper& meta)
{
    const uint16_t count = meta.getChunkMap().getMapNum();
    std::vector<CompressInfo> infos;
    infos.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
        infos.push_back(meta.getCompressInfo(i));
    }
    return infos;
}

// Parses blocks until length is used up; an empty buffer gives an empty result. Key ids shared by
// several blocks appear once in the set, while each ChunkMeta keeps its own.
std::pair<ChunkMetaList, std::set<uint64_t>> getChunkmetaList(char* buf, int64_t length)
{
    std::pair<ChunkMetaList, std::set<uint64_t>> result;
    for (int64_t offset = 0; offset < length;) {
        // The fixed head must be present before the block is asked for its length; only then can
        // the second check cover the whole block, before its compression words are read.
        checkBlockFits(offset, MetaHeadLength, length);
        const RestoreMetaWrapper meta(buf + offset);
        const auto blockLength = static_cast<int64_t>(meta.getLength());
        checkBlockFits(offset, blockLength, length);
        const uint64_t dataKeyId = meta.getDataKeyID();
        result.first.push_back(ChunkMeta{meta.getChunkMap(), getCompressInfo(meta), dataKeyId});
        result.second.insert(dataKeyId);
        offset += blockLength;
    }
    return result;
}

// Counts slots, not compressed bytes: entries of 3 and 5 chunks give 8 * ChunkLength.
uint32_t sumOriginalDataSize(const ChunkMetaList& chunkMetaList)
{
    uint32_t size = 0;
    for (const ChunkMeta& ckMeta : chunkMetaList) {
        size += uint32_t{ckMeta.chunkmap.getMapNum()} * ChunkLength;
    }
    return size;
}

// Decompresses the chunks of one entry from the start of src to the start of dst. Returns the
// bytes consumed and produced; on a throw, earlier chunks may already be in dst.
std::pair<uint32_t, uint32_t> decompressByChunkMeta(const ChunkMeta& ckMeta, const char* src, uint32_t srcSize,
                                                    char* dst, uint32_t dstSize)
{
    const uint32_t count = ckMeta.chunkmap.getMapNum();
    // A meta built by hand may carry fewer compression words than chunks.
    if (ckMeta.compressInfo.size() < count) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "compress info count[%zu] below map count[%u]. chunkmap: [%s]",
                    ckMeta.compressInfo.size(), count, ckMeta.chunkmap.str().c_str());
    }
    uint32_t consumed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t slot = uint64_t{i} * ChunkLength;
        const uint16_t inSize = ckMeta.compressInfo[i].size;
        // Both sums are done in 64 bits so that they cannot wrap. With 900 of 1000 input bytes
        // used, a 200-byte chunk gives 1100 and throws before anything is read.
        if (uint64_t{consumed} + inSize > srcSize || slot + ChunkLength > dstSize) {
            ORVIK_THROW(orvik::exception::Exception,
                        "impossible that doneSrc: [%d] > sizeSrc: [%d], doneDest[%d], sizeDest[%d]",
                        static_cast<int>(consumed), static_cast<int>(srcSize), static_cast<int>(slot),
                        static_cast<int>(dstSize));
        }
        decompressChunk(ckMeta, i, src + consumed, dst + slot);
        consumed += inSize;
    }
    return {consumed, count * ChunkLength};
}

DecompressedData decompressData(const ChunkMetaList& chunkMetaList, const char* data, uint32_t dataSize)
{
    const uint32_t plainSize = sumOriginalDataSize(chunkMetaList);
    DecompressedData result{std::make_unique<char[]>(plainSize), plainSize};
    uint32_t srcDone = 0;
    uint32_t dstDone = 0;
    for (const ChunkMeta& ckMeta : chunkMetaList) {
        // Passes only what is left of both buffers. The differences cannot go below zero, because
        // a call does not report more than it was given.
        const auto [consumed, produced] = decompressByChunkMeta(ckMeta, data + srcDone, dataSize - srcDone,
                                                                result.first.get() + dstDone, plainSize - dstDone);
        srcDone += consumed;
        dstDone += produced;
    }
    return result;
}

} // namespace DedupEngine
