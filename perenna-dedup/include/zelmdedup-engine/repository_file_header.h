// Headers of the engine's small whole files whose body follows the 64-byte header: the data CRC at
// 8 and, for JSON bodies, the data size at 12. Readers check the body against both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zelmdedup-engine/repository/index_header.h"

namespace DedupEngine {

class RepoFileHeader : public IndexHeader {
public:
    static constexpr size_t OFF_CRC = 8;
    static constexpr size_t OFF_AVAILABLE = 12;

    using IndexHeader::IndexHeader;

    uint32_t getDataCrc() const { return _getField<uint32_t>(OFF_CRC); }
    void setDataCrc(uint32_t crc) { _setField(OFF_CRC, crc); }
    // Throws DataCorrupt when the CRC-32 of the body differs from the stored one.
    void checkDataCrc(const char* data, size_t length) const;
};

class RepoJsonFileHeader : public RepoFileHeader {
public:
    static constexpr size_t OFF_DATA_SIZE = 12;
    static constexpr size_t OFF_AVAILABLE = 20;

    using RepoFileHeader::RepoFileHeader;

    uint64_t getDataSize() const { return _getField<uint64_t>(OFF_DATA_SIZE); }
    void setDataSize(uint64_t size) { _setField(OFF_DATA_SIZE, size); }
    // Records the CRC and the size of the body about to be written behind the header.
    void setData(const std::string& data);
};

} // namespace DedupEngine
