// Reading the key area of a key file: the stored keys back to back, checked against the key count
// and key CRC of the key header file.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

namespace orvik {
class Path;
class ScopedFd;
} // namespace orvik

namespace DedupEngine {

class DataKeyHeader;
struct DataKeyInfo;

// (the stored keys, their number); `keyId` and `fileId` only name the request in errors.
using KeyArea = std::pair<std::unique_ptr<char[]>, uint32_t>;
KeyArea get_crc_checked_datakey(const orvik::ScopedFd& headerFd, const orvik::ScopedFd& keyFileFd, uint64_t keyId,
                                uint64_t fileId);

// The header's key count; DataCorrupt when it is more than a key file holds.
uint32_t getCheckedKeyCount(const DataKeyHeader& header, const orvik::Path& headerPath);

// DedupException unless the key holds exactly one wrapped key.
void checkEncKeySize(const DataKeyInfo& key);

} // namespace DedupEngine
