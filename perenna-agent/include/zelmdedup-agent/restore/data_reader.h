// From a job's stored data to the caller's results: decryption with the restore's data keys,
// decompression, and the mapping of file offsets onto the decompressed buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "orvik/block_info.h"
#include "zelmdedup-agent/restore/restore_types.h"
#include "zelmdedup-engine/restore/chunk_meta.h"

namespace DedupAgent::Restore {

class DecryptInfo;

// Sequential cursor over one job's decompressed data. Reads follow the chunk metas in order, each
// starting inside the first repeat of the current map; every repeat of a map is handed out as its
// own run pointing at the same bytes.
class DataReader {
public:
    using ReadCB = std::function<void(uint64_t offset, const char* data, uint64_t len)>;

    DataReader(const DedupEngine::ChunkMetaList& chunkMetaList, const char* data, uint32_t dataSize);

    void read(uint64_t startOffset, uint64_t endOffset, const ReadCB& cb);

private:
    const DedupEngine::ChunkMeta& _get_chunkmeta(uint64_t offset) const;
    uint64_t _get_chunkmap_shift(const DedupEngine::ChunkMapRead& map, uint64_t offset, uint64_t repeatUnit) const;

    const DedupEngine::ChunkMetaList& _chunkMetaList;
    DedupEngine::ChunkMetaList::const_iterator _meta;
    const char* _dataBuf;
    const uint32_t _dataSize;
    uint64_t _dataShift = 0;
};

// Delivers the part of each block inside [startOffset, endOffset) in block order, then releases
// the job's range from the window.
void write_file(const orvik::BlockInfoList& blocks, uint64_t startOffset, uint64_t endOffset, DataReader& dataWrapper,
                const std::shared_ptr<SlideWindow>& window, const WriteCB& writeCB);

std::pair<std::unique_ptr<char[]>, uint32_t> decrypt_data(const DedupEngine::ChunkMetaList& chunkMetaList,
                                                          DecryptInfo& decryptInfo, const char* data,
                                                          uint32_t dataSize);

// The job's stored data made plain: decrypted when the restore has a key, then decompressed. Data
// whose metas name a data key is refused without a key rather than decompressed as ciphertext.
std::pair<std::unique_ptr<char[]>, uint32_t> unpack_data(const DedupEngine::ChunkMetaList& chunkMetaList,
                                                         DecryptInfo* decryptInfo, const char* data, uint32_t dataSize);

} // namespace DedupAgent::Restore
