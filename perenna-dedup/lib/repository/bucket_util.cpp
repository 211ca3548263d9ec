/*
 * Fixes the magic number and version of bucket files and holds small bucket helpers. A header made
 * from a major takes its minor from getMinor, while one read from a file is handed a
 * BucketFileVersion, which answers through _codeMinor.
 */
#include "zelmdedup-engine/repository/bucket_util.h"

#include "orvik/exception/throw.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/chunk_address.h"

namespace DedupEngine {

uint16_t BucketFileVersion::getMinor(uint16_t major)
{
    switch (major) {
    case MAJOR_ADVANCE:
    case MAJOR_WITH_CHUNK_CRC:
    case MAJOR_VAULT:
        return 0;
    default:
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invald bucket major branch[%u]", unsigned{major});
    }
}

uint16_t BucketFileVersion::_codeMinor(uint16_t major) const
{
    // A newer major has no branch here; the version check refuses it as newer by its major alone.
    return major > MAJOR_VAULT ? 0 : getMinor(major);
}

BucketFileHeader::BucketFileHeader(uint16_t major)
    : IndexHeader(BUCKET_FILE_MAGIC, major, BucketFileVersion::getMinor(major))
{}

BucketFileHeader::BucketFileHeader(const orvik::ScopedIo& io)
    : IndexHeader(io, BUCKET_FILE_MAGIC, BucketFileVersion(), OpenAction::Read)
{}

uint32_t BucketFileUtility::getMode() const
{
    if (!_mode.has_value()) {
        ORVIK_THROW(orvik::exception::Exception, "_mode not initialized");
    }
    return *_mode;
}

// Writes the same 8-byte big-endian address value twice, so iv must have room for 16 bytes and
// equal addresses give equal vectors.
void getInitialVector(const ChunkAddress& address, char* iv)
{
    const uint64_t value = address.exportData();
    storeBigEndian(iv, value);
    storeBigEndian(iv + sizeof(value), value);
}

} // namespace DedupEngine
