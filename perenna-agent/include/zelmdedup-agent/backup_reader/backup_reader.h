// Parses restore read answers and prints their parts for logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelmdedup-engine/restore/chunk_meta.h"
#include "zelmdedup-engine/util/cbt.h"
#include "zelmdedup-engine/util/compress_type.h"

namespace DedupAgent::BackupReader {

// The chunk data of one read answer, left inside the answer it arrived in (a megabyte is not copied again), and the
// chunk metas that describe it.
class StoredChunks {
public:
    StoredChunks() = default;
    StoredChunks(std::string answer, size_t dataOffset, uint32_t dataSize, DedupEngine::ChunkMetaList metas)
        : _answer(std::move(answer)), _dataOffset(dataOffset), _dataSize(dataSize), _metas(std::move(metas))
    {}

    const char* data() const { return _answer.data() + _dataOffset; }
    uint32_t size() const { return _dataSize; }
    std::string_view bytes() const { return {data(), _dataSize}; }
    const DedupEngine::ChunkMetaList& metas() const { return _metas; }

private:
    std::string _answer;
    size_t _dataOffset = 0;
    uint32_t _dataSize = 0;
    DedupEngine::ChunkMetaList _metas;
};

// A read answer is a big-endian 32-bit meta length M, M bytes of restore meta and the chunk data.
StoredChunks parseReadStr(std::string readStr);

// Each entry's type number followed by ", ".
std::string toStr(const std::vector<DedupEngine::CompressInfo>& compressInfos);
// Each range's text followed by ", "; nothing for no ranges.
std::string toStr(const DedupEngine::CBTList& cbts);
// One error line of the engine log per range.
void logCBTs(const DedupEngine::CBTList& cbts);

} // namespace DedupAgent::BackupReader
