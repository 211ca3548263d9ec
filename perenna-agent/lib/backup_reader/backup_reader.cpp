#include "zelmdedup-agent/backup_reader/backup_reader.h"

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "zelmdedup-engine/restore/chunk_decompress.h"

namespace DedupAgent::BackupReader {

StoredChunks parseReadStr(std::string readStr)
{
    constexpr uint64_t PrefixBytes = 4;
    const auto* bytes = reinterpret_cast<const unsigned char*>(readStr.data());
    uint64_t metaLength = 0;
    if (readStr.size() >= PrefixBytes) {
        metaLength = (uint64_t{bytes[0]} << 24) | (uint64_t{bytes[1]} << 16) | (uint64_t{bytes[2]} << 8) | bytes[3];
    }
    // The sum stays in 64 bits, so a length near 2^32 cannot wrap past the check.
    if (readStr.size() < PrefixBytes || readStr.size() < metaLength + PrefixBytes) {
        ORVIK_THROW(orvik::exception::Exception,
                    "impossible, dataSize [%zu] should not be less then meta size [%ld] + 4", readStr.size(),
                    static_cast<long>(metaLength));
    }
    const uint64_t dataSize = readStr.size() - metaLength - PrefixBytes;
    if (dataSize > std::numeric_limits<uint32_t>::max()) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "read answer data of [%lu] bytes exceeds 32 bits",
                    static_cast<unsigned long>(dataSize));
    }
    // The engine's parser works on a writable buffer.
    std::vector<char> meta(readStr.begin() + PrefixBytes,
                           readStr.begin() + static_cast<long>(PrefixBytes + metaLength));
    auto metas = DedupEngine::getChunkmetaList(meta.data(), static_cast<int64_t>(metaLength)).first;
    return {std::move(readStr), PrefixBytes + metaLength, static_cast<uint32_t>(dataSize), std::move(metas)};
}

std::string toStr(const std::vector<DedupEngine::CompressInfo>& compressInfos)
{
    std::string text;
    for (const auto& info : compressInfos) {
        text += std::to_string(static_cast<int>(info.type)) + ", ";
    }
    return text;
}

std::string toStr(const DedupEngine::CBTList& cbts)
{
    std::string text;
    for (const auto& cbt : cbts) {
        text += cbt.str() + ", ";
    }
    return text;
}

void logCBTs(const DedupEngine::CBTList& cbts)
{
    for (const auto& cbt : cbts) {
        ORVIK_LOG_ERROR("CBT: [%s]", cbt.str().c_str());
    }
}

} // namespace DedupAgent::BackupReader
