// Byte ranges of a device that lie on clusters its file system marked bad.
#pragma once

#include <cstdint>
#include <vector>

struct ClusterInterval {
    uint64_t start = 0;
    uint64_t length = 0;

    bool operator==(const ClusterInterval&) const = default;
};

// The parts of the range [start, start + length) that fall on `bad` intervals, in the order of `bad`. `length` is
// at least 1.
std::vector<ClusterInterval> isIntervalIncludeBadCluster(const std::vector<ClusterInterval>& bad, uint64_t start,
                                                         uint64_t length);
