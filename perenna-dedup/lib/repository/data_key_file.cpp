/*
 * Maps key ids to key files and gives typed access to the key count and key CRC in a .drf header.
 * The two fields sit behind the common record header and describe the same bytes of the key file,
 * so they have to change together.
 */
#include "repository/data_key_file.h"

#include "orvik/exception/throw.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

uint64_t get_key_file_id(uint64_t keyId)
{
    // Ids 0 to 127 fall in file 0, and id 128 starts file 1.
    return keyId / DATA_KEY_PER_FILE;
}

uint64_t getEncryptKeyFileId(uint64_t keyId)
{
    return get_key_file_id(keyId);
}

DataKeyInfo::DataKeyInfo(uint64_t keyId, const std::string& keyData) : id(keyId), data(keyData)
{
    if (data.size() != ENC_DATA_KEY_SIZE) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Error: data key info size[%zu] is not 512B",
                    data.size());
    }
}

DataKeyHeader::DataKeyHeader() : RecordN64Header(DATAKEY_MAGIC, 0, 0) {}

DataKeyHeader::DataKeyHeader(const orvik::ScopedFd& fd, OpenAction action)
    : RecordN64Header(fd, DATAKEY_MAGIC, DefaultVersion(), action)
{}

uint32_t DataKeyHeader::getKeyStartIndex() const
{
    return _getField<uint32_t>(OFF_KEY_START_IDX);
}

void DataKeyHeader::setKeyStartIndex(uint32_t index)
{
    // Sets the count alone; unless setKeyCrc follows with the CRC over the new number of keys,
    // readers will reject the file.
    _setField(OFF_KEY_START_IDX, index);
}

uint32_t DataKeyHeader::getKeyCrc() const
{
    return _getField<uint32_t>(OFF_KEY_CRC);
}

void DataKeyHeader::setKeyCrc(uint32_t crc)
{
    _setField(OFF_KEY_CRC, crc);
}

void DataKeyHeader::checkKeyCrc(uint32_t computed) const
{
    if (computed != getKeyCrc()) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "invalid datakey CRC[%u], original CRC[%u]", computed, getKeyCrc());
    }
}

} // namespace DedupEngine
