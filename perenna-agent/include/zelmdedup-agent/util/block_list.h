// Which parts of an interval a list of stored blocks covers.
#pragma once

#include <cstdint>

#include "orvik/block_info.h"
#include "orvik/struct"

namespace DedupAgent {

// The parts of the blocks inside [offset, offset + length), in block-list order, neither sorted nor merged.
orvik::RangeList getRangesInInterval(const orvik::BlockInfoList& blockList, uint64_t offset, uint64_t length);
// True unless the blocks cover [offset, offset + length) completely.
bool isBlockListsContainHole(const orvik::BlockInfoList& blockList, uint64_t offset, uint64_t length);

} // namespace DedupAgent
