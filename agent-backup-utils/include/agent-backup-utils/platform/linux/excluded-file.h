// Files whose blocks a backup leaves out: snapshot driver data and swap files.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace agentbackuputils {

// Edits the list of a file's data blocks (numbered from the start of the device) before they are
// excluded from a backup; the block size is in bytes.
using BlockFilter = void (*)(std::vector<uint64_t>& blocks, uint64_t block_size);

// Path relative to the volume's root (beginning with "/") and the filter for its blocks, if any.
using ExcludedFile = std::pair<std::string, BlockFilter>;

// The snapshot driver's data files and the swap files on the device, in that order. A step that
// fails is logged and the files gathered before it are returned.
std::vector<ExcludedFile> getExcludedFileFromSnapshot(const std::string& bdev);

} // namespace agentbackuputils
