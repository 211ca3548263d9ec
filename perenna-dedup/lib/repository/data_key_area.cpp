/*
 * Loads the stored keys of a key file in one read and hands them out only after the count and CRC
 * in the matching header file agree with them. Both lookups go through readCheckedArea:
 * get_crc_checked_datakey returns the whole area, while getEncryptedDataKey opens the two files
 * itself and copies a single slot. Because one CRC covers the stored keys together, even a single
 * key needs the full read.
 */
#include "data_key_area.h"

#include <fcntl.h>

#include <cstring>
#include <optional>

#include "data_key_path.h"
#include "orvik/crc32.h"
#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "repository/data_key_file.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

namespace engine_error = orvik::exception::DedupEngine;

// `fileId` is left out of the texts of the plain lookup, which names the key id alone.
KeyArea readCheckedArea(const orvik::ScopedFd& headerFd, const orvik::ScopedFd& keyFileFd, uint64_t keyId,
                        std::optional<uint64_t> fileId)
{
    const DataKeyHeader header(headerFd, OpenAction::Read);
    // The count is bounded before it sizes the buffer, so a damaged header cannot ask for more
    // than 128 x 512 = 65536 bytes.
    const uint32_t count = getCheckedKeyCount(header, headerFd.getPath());
    if (count == 0) {
        if (fileId) {
            ORVIK_THROW(engine_error::DedupException, "start index should not be 0, keyid %lu, fileId %lu", keyId,
                        *fileId);
        }
        ORVIK_THROW(engine_error::DedupException, "start index should not be 0, keyid %lu", keyId);
    }
    // Just the filled slots are read and summed: 3 keys give 1536 bytes. Unused slots and the
    // parity block stay outside the CRC, so a writer must compute it over the same length.
    const size_t length = static_cast<size_t>(count) * ENC_DATA_KEY_SIZE;
    auto area = std::make_unique<char[]>(length);
    const size_t got = keyFileFd.pread(area.get(), length, 0);
    // A short read must stop here, since the tail of the buffer would not hold stored keys.
    if (got != length) {
        if (fileId) {
            ORVIK_THROW(orvik::exception::DataCorrupt, "failed to read datakey data, keyid %lu, file id %lu, ret %zu",
                        keyId, *fileId, got);
        }
        ORVIK_THROW(orvik::exception::DataCorrupt, "failed to read datakey data, keyid %lu, ret %zu", keyId, got);
    }
    header.checkKeyCrc(orvik::crc32(0, area.get(), length));
    return {std::move(area), count};
}

} // namespace

KeyArea get_crc_checked_datakey(const orvik::ScopedFd& headerFd, const orvik::ScopedFd& keyFileFd, uint64_t keyId,
                                uint64_t fileId)
{
    return readCheckedArea(headerFd, keyFileFd, keyId, fileId);
}

uint32_t getCheckedKeyCount(const DataKeyHeader& header, const orvik::Path& headerPath)
{
    const uint32_t count = header.getKeyStartIndex();
    // A count equal to DATA_KEY_PER_FILE is valid and means a full file.
    if (count > DATA_KEY_PER_FILE) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "invalid key start index[%u], [%s]", count, headerPath.c_str());
    }
    return count;
}

void checkEncKeySize(const DataKeyInfo& key)
{
    // `data` is a public member and can change after the constructor checked it, so the size is
    // tested again here.
    if (key.data.size() != ENC_DATA_KEY_SIZE) {
        ORVIK_THROW(engine_error::DedupException, "Error: key[%lu] size[%zu] is not [%zu]Byte", key.id, key.data.size(),
                    ENC_DATA_KEY_SIZE);
    }
}

void getEncryptedDataKey(const orvik::Path& encryptPath, uint64_t keyId, uint8_t (&dataKey)[ENC_DATA_KEY_SIZE])
{
    const uint64_t fileId = get_key_file_id(keyId);
    const orvik::ScopedFd headerFd(get_header_path_by_file_id(encryptPath, fileId), O_RDONLY | O_CLOEXEC);
    const orvik::ScopedFd keyFileFd(get_key_path_by_file_id(encryptPath, fileId), O_RDONLY | O_CLOEXEC);
    const auto [area, count] = readCheckedArea(headerFd, keyFileFd, keyId, std::nullopt);
    const uint32_t slot = get_key_index(keyId);
    // Key id 300 lies in file 2 at slot 44, so it exists only if the count is at least 45; its
    // bytes then start at 44 x 512 = 22528. A count of 0 does not get this far, as readCheckedArea
    // throws first.
    if (slot >= count) {
        ORVIK_THROW(engine_error::DataNotExist, "Key id not found[%lu]", keyId);
    }
    std::memcpy(dataKey, area.get() + static_cast<size_t>(slot) * ENC_DATA_KEY_SIZE, ENC_DATA_KEY_SIZE);
}

} // namespace DedupEngine
