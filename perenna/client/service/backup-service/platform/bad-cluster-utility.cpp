#include "platform/bad-cluster-utility.h"

#include <algorithm>

#include "orvik/logger.h"

std::vector<ClusterInterval> isIntervalIncludeBadCluster(const std::vector<ClusterInterval>& bad, uint64_t start,
                                                         uint64_t length)
{
    std::vector<ClusterInterval> overlaps;
    const uint64_t end = start + length - 1;
    for (const ClusterInterval& interval : bad) {
        const uint64_t badEnd = interval.start + interval.length - 1;
        if (end < interval.start || badEnd < start) {
            continue;
        }
        const uint64_t overlapStart = std::max(start, interval.start);
        const uint64_t overlapLength = badEnd > end ? start + length - overlapStart : badEnd - overlapStart + 1;
        ORVIK_LOG_DEBUG("isIntervalIncludeBadCluster: start: %llu, length: %llu\n",
                        static_cast<unsigned long long>(overlapStart), static_cast<unsigned long long>(overlapLength));
        overlaps.push_back({overlapStart, overlapLength});
    }
    return overlaps;
}
