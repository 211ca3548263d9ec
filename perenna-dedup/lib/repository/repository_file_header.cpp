#include "zelmdedup-engine/repository_file_header.h"

#include "orvik/crc32.h"
#include "orvik/exception/throw.h"

namespace DedupEngine {

void RepoFileHeader::checkDataCrc(const char* data, size_t length) const
{
    const uint32_t crc = orvik::crc32(0, data, length);
    if (crc != getDataCrc()) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "invalid repo file data CRC[%u]", crc);
    }
}

void RepoJsonFileHeader::setData(const std::string& data)
{
    setDataCrc(orvik::crc32(0, data.data(), data.size()));
    setDataSize(data.size());
}

} // namespace DedupEngine
