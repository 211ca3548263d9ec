// A file's segments found by the ranges they overlap, without a scan of them all per range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "zelmdedup-engine/util/segment_info.h"

namespace palisor::testing {

// Points into the list it was made from, which must stay unchanged while it is used.
class SegmentsByRange {
public:
    explicit SegmentsByRange(const std::list<DedupEngine::SegmentInfo>& segments);

    // The segments that overlap [from, to), in the order of the list.
    std::vector<const DedupEngine::SegmentInfo*> overlapping(uint64_t from, uint64_t to) const;

private:
    struct Entry {
        const DedupEngine::SegmentInfo* segment;
        size_t position;
    };
    std::vector<Entry> _byOffset;
    // The furthest end of the segments up to each of _byOffset.
    std::vector<uint64_t> _reach;
};

} // namespace palisor::testing
