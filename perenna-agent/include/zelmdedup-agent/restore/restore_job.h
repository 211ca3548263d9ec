// Cutting located blocks into jobs and reading a job's stored data.
#pragma once

#include <cstdint>
#include <memory>
#include <tuple>

#include "orvik/block_info.h"
#include "zelmdedup-agent/restore/restore_types.h"

namespace DedupAgent::Restore {

// Takes one job off the front of `blocks`: at most SplitMaxRecord blocks and SplitMaxNum data
// chunks; a longer data block is cut at the budget and its rest stays in front.
orvik::BlockInfoList split_blocks(uint32_t SplitMaxRecord, uint32_t SplitMaxNum, orvik::BlockInfoList& blocks);
// From the first block's offset to the last block's end.
FileRange get_file_range(const orvik::BlockInfoList& blocks);
// One data request for the whole job range.
BackupReader::StoredChunks read_blocks(const orvik::BlockInfoList& blocks, VyreReader& reader);
// A batch the server located for [offset, endOffset) must start at the block holding `offset`,
// hold blocks of at least one chunk in increasing, non-overlapping order and so move the offset
// forward; an empty batch before the end fails the restore.
void checkLocatedBatch(const orvik::BlockInfoList& batch, uint64_t offset, uint64_t endOffset);

} // namespace DedupAgent::Restore
