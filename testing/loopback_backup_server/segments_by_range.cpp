/*
 * Answers range queries over a segment list without a full scan. The constructor sorts pointers to
 * the segments by offset and keeps beside them a running maximum of their ends. That maximum never
 * falls, so overlapping() can find by binary search where to start, and the sorted offsets tell it
 * where to stop.
 */
#include "segments_by_range.h"

#include <algorithm>

namespace palisor::testing {

using DedupEngine::SegmentInfo;

SegmentsByRange::SegmentsByRange(const std::list<SegmentInfo>& segments)
{
    for (const SegmentInfo& segment : segments) {
        _byOffset.push_back({&segment, _byOffset.size()});
    }
    std::stable_sort(_byOffset.begin(), _byOffset.end(),
                     [](const Entry& a, const Entry& b) { return a.segment->getOffset() < b.segment->getOffset(); });
    uint64_t reach = 0;
    for (const Entry& entry : _byOffset) {
        reach = std::max(reach, entry.segment->getEndOffset());
        _reach.push_back(reach);
    }
}

std::vector<const SegmentInfo*> SegmentsByRange::overlapping(uint64_t from, uint64_t to) const
{
    // Before `at`, every segment ends at or before `from`.
    size_t at = static_cast<size_t>(std::upper_bound(_reach.begin(), _reach.end(), from) - _reach.begin());
    std::vector<Entry> hits;
    for (; at < _byOffset.size() && _byOffset[at].segment->getOffset() < to; ++at) {
        // Past the start, a segment may still end too early: of [0, 100) and [10, 20), a query
        // from 50 starts at the first and skips the second.
        if (_byOffset[at].segment->getEndOffset() > from) {
            hits.push_back(_byOffset[at]);
        }
    }
    std::sort(hits.begin(), hits.end(), [](const Entry& a, const Entry& b) { return a.position < b.position; });
    std::vector<const SegmentInfo*> found;
    for (const Entry& hit : hits) {
        found.push_back(hit.segment);
    }
    return found;
}

} // namespace palisor::testing
