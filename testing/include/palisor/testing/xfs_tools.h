// Reads XFS facts with xfs_db, to check the reader against.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace palisor::testing {

// Superblock fields by name as xfs_db prints them (dblocks, agblocks, agcount, blocksize).
std::map<std::string, uint64_t> xfsDbSuperBlock(const std::string& device);

// Used blocks of the file system by xfs_db: every block but the free extents and free-list
// blocks that "freesp -d" lists, one entry per block of the device.
std::vector<bool> xfsDbUsedBlocks(const std::string& device);

} // namespace palisor::testing
