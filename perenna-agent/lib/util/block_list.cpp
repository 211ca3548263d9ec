#include "zelmdedup-agent/util/block_list.h"

#include <algorithm>

namespace DedupAgent {

orvik::RangeList getRangesInInterval(const orvik::BlockInfoList& blockList, uint64_t offset, uint64_t length)
{
    const uint64_t end = offset + length;
    orvik::RangeList ranges;
    for (const auto& block : blockList) {
        const uint64_t blockEnd = block.endOff();
        if (block.offset < offset) {
            if (offset < blockEnd) {
                ranges.emplace_back(offset, std::min(blockEnd, end) - offset);
            }
        } else if (block.offset < end) {
            ranges.emplace_back(block.offset, std::min(end, blockEnd) - block.offset);
        }
    }
    return ranges;
}

bool isBlockListsContainHole(const orvik::BlockInfoList& blockList, uint64_t offset, uint64_t length)
{
    const orvik::RangeList ranges = getRangesInInterval(blockList, offset, length);
    if (ranges.empty()) {
        return true;
    }
    const orvik::RangeList merged = orvik::Range::Merge(ranges);
    return !(merged.size() == 1 && merged.front().offset == offset && merged.front().length == length);
}

} // namespace DedupAgent
