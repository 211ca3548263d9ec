/*
 * Turns the bytes fetched for a run of blocks into pieces for the write callback. unpack_data
 * decrypts where there is a key and decompresses; write_file then clips each block to the
 * requested range and lets DataReader walk the chunk metas over the plain buffer. DataReader moves
 * forward only: its meta position and buffer shift persist between read calls, so ranges have to
 * arrive in the order of the metas.
 */
#include "zelmdedup-agent/restore/data_reader.h"

#include <algorithm>

#include "orvik/exception/throw.h"
#include "zelmdedup-agent/restore/decrypt_info.h"
#include "zelmdedup-agent/restore/restore_job.h"
#include "zelmdedup-engine/restore/chunk_decompress.h"
#include "zelmdedup-engine/util/chunk_decrypt.h"
#include "zelmdedup-engine/util/crypto_key.h"

namespace DedupAgent::Restore {

namespace {

constexpr uint64_t ChunkBytes = orvik::BlockInfo::ChunkBytes;

} // namespace

DataReader::DataReader(const DedupEngine::ChunkMetaList& chunkMetaList, const char* data, uint32_t dataSize)
    : _chunkMetaList(chunkMetaList), _meta(chunkMetaList.begin()), _dataBuf(data), _dataSize(dataSize)
{}

const DedupEngine::ChunkMeta& DataReader::_get_chunkmeta(uint64_t offset) const
{
    if (_meta == _chunkMetaList.end()) {
        ORVIK_THROW(orvik::exception::Exception, "Impossible, no chunkmap for offset[%lu]", offset);
    }
    const DedupEngine::ChunkMapRead& map = _meta->chunkmap;
    // Compared in chunks, so that a server's length near 2^64 cannot wrap the extent's end.
    const uint64_t length = map.getLength();
    // The first test keeps the subtraction from going below zero. A map at offset 0 with length 3
    // still holds the byte at 3 * ChunkBytes - 1, since the division gives 2, but not the one at 3
    // * ChunkBytes, which gives 3.
    const bool inside = offset >= map.getOffset() && (offset - map.getOffset()) / ChunkBytes < length;
    if (!inside) {
        ORVIK_THROW(orvik::exception::Exception, "Impossible, offset[%lu] is not include in chunk map[%lu]", offset,
                    map.getOffset());
    }
    return *_meta;
}

// The buffer holds a map's chunks once however often they repeat, so a read has to enter the map
// within its first repeat; the result is then both the distance into the map and the distance into
// its buffered bytes.
uint64_t DataReader::_get_chunkmap_shift(const DedupEngine::ChunkMapRead& map, uint64_t offset,
                                         uint64_t repeatUnit) const
{
    if (offset - map.getOffset() >= repeatUnit) {
        ORVIK_THROW(orvik::exception::Exception,
                    "Impossible, offset[%lu] is not include in first repeat of chunk map[%lu], repeat unit[%ld]",
                    offset, map.getOffset(), static_cast<long>(repeatUnit));
    }
    return offset - map.getOffset();
}

// Emits each map repeat + 1 times from the same buffered bytes. For a map of 2 chunks at offset 0
// with repeat 2, a read of chunks 0 to 6 makes three callbacks at chunks 0, 2 and 4, all with the
// same data pointer. Starting at chunk 1 instead, the first callback carries 1 chunk and the other
// two carry 2 each.
void DataReader::read(uint64_t startOffset, uint64_t endOffset, const ReadCB& cb)
{
    while (startOffset < endOffset) {
        const DedupEngine::ChunkMapRead& map = _get_chunkmeta(startOffset).chunkmap;
        const uint64_t repeatUnit = uint64_t{map.getMapNum()} * ChunkBytes;
        uint64_t shiftMapInternal = _get_chunkmap_shift(map, startOffset, repeatUnit);
        const uint16_t repeat = map.getRepeat();
        for (uint32_t repeatIdx = 0; repeatIdx <= repeat; ++repeatIdx) {
            // The range may end partway through the last repeat, but not leave a whole repeat
            // over. The first pass needs no test, because the outer loop has just made it.
            if (repeatIdx > 0 && startOffset >= endOffset) {
                ORVIK_THROW(orvik::exception::Exception,
                            "Impossible, chunkmap range exceed block info: startOffset[%lu], endOffset[%lu], current "
                            "chumkMap offset[%lu], repeatIdx[%u]",
                            startOffset, endOffset, map.getOffset(), repeatIdx);
            }
            const uint64_t len = std::min(repeatUnit - shiftMapInternal, endOffset - startOffset);
            const uint64_t shift = _dataShift + shiftMapInternal;
            // Sums in 64 bits: server-sized values must not wrap past the buffer's end.
            if (shift > _dataSize || len > _dataSize - shift) {
                ORVIK_THROW(orvik::exception::Exception,
                            "Impossible, size exceed data buffer's size: _dataShift[%lu], shiftMapInternal[%lu], "
                            "len[%lu], _dataSize[%u], noneRepeatLen[%lu], repeatIdx[%u], current offset[%lu]",
                            _dataShift, shiftMapInternal, len, _dataSize, repeatUnit, repeatIdx, startOffset);
            }
            cb(startOffset, _dataBuf + shift, len);
            startOffset += len;
            // Only the first pass can begin inside the map; later repeats start at its first
            // chunk.
            shiftMapInternal = 0;
        }
        // Advances by the map's full unit even when only part of it was emitted, because the next
        // map's bytes begin after the whole unit. A later read therefore starts at the next map
        // and cannot resume this one.
        _dataShift += repeatUnit;
        ++_meta;
    }
}

// Clips each block to the request: a block covering 0 to 100 with a request for 30 to 80 is
// written as 30 to 80. A block with no overlap is an error, not something to skip.
void write_file(const orvik::BlockInfoList& blocks, uint64_t startOffset, uint64_t endOffset, DataReader& dataWrapper,
                const std::shared_ptr<SlideWindow>& window, const WriteCB& writeCB)
{
    for (const orvik::BlockInfo& block : blocks) {
        const uint64_t s = std::max(startOffset, block.offset);
        const uint64_t e = std::min(block.endOff(), endOffset);
        if (e <= s) {
            ORVIK_THROW(orvik::exception::Exception,
                        "impossible, start offset[%lu], end offset[%lu], block offset[%lu], chunkCount[%lu]",
                        startOffset, endOffset, block.offset, block.chunkCount);
        }
        if (block.isZero) {
            // A zero block is reported with a null pointer and its length, and the reader is not
            // advanced, so the metas and the buffer must cover only the other blocks.
            writeCB(ReadResult{nullptr, s, e - s, ReadResult::Type::Zero});
            continue;
        }
        dataWrapper.read(s, e, [&writeCB](uint64_t offset, const char* data, uint64_t len) {
            writeCB(ReadResult{data, offset, len, ReadResult::Type::Data});
        });
    }
    // Popped only after every block was delivered, with the range computed as it was for the push;
    // if a callback throws, the range stays in the window.
    window->pop(get_file_range(blocks));
}

std::pair<std::unique_ptr<char[]>, uint32_t> decrypt_data(const DedupEngine::ChunkMetaList& chunkMetaList,
                                                          DecryptInfo& decryptInfo, const char* data, uint32_t dataSize)
{
    // Has to come first: the decrypt callback below looks keys up with getDataKey, which throws
    // for an id that was not stored.
    decryptInfo.storeDataKey(chunkMetaList);
    // The engine walks the source by the metas' sizes alone; they must lie inside what was read.
    uint64_t stored = 0;
    for (const DedupEngine::ChunkMeta& meta : chunkMetaList) {
        stored += DedupEngine::getSizeAfterDecrypt(meta);
    }
    if (stored > dataSize) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "chunk metas describe [%lu] stored bytes, data holds [%u]", stored,
                    dataSize);
    }
    DedupEngine::OwnedBuffer plain = DedupEngine::decryptChunkWrapper(
        chunkMetaList, data,
        [&decryptInfo](const DedupEngine::ChunkMeta& meta, const char* src, char* dst, uint32_t left) {
            return DedupEngine::decryptByChunkMeta(meta, decryptInfo.getDataKey(meta.dataKeyId), src, dst, left);
        });
    return {std::move(plain.first), static_cast<uint32_t>(plain.second)};
}

std::pair<std::unique_ptr<char[]>, uint32_t> unpack_data(const DedupEngine::ChunkMetaList& chunkMetaList,
                                                         DecryptInfo* decryptInfo, const char* data, uint32_t dataSize)
{
    if (decryptInfo != nullptr) {
        const auto [plain, plainSize] = decrypt_data(chunkMetaList, *decryptInfo, data, dataSize);
        return DedupEngine::decompressData(chunkMetaList, plain.get(), plainSize);
    }
    // A key id of 0 marks a chunk that is not encrypted. One chunk with another id is enough to
    // refuse the whole job, before ciphertext reaches the decompressor.
    if (std::any_of(chunkMetaList.begin(), chunkMetaList.end(),
                    [](const DedupEngine::ChunkMeta& meta) { return meta.dataKeyId != 0; })) {
        ORVIK_THROW(orvik::exception::Exception, "encrypted data and no private key");
    }
    return DedupEngine::decompressData(chunkMetaList, data, dataSize);
}

} // namespace DedupAgent::Restore
