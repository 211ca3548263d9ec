// The bad clusters of one volume, read once from its file system's bad-block list and kept as byte ranges of the
// device. Filled by one thread, then only read.
#pragma once

#include <string>
#include <vector>

#include "platform/bad-cluster-utility.h"

class BadClusterContext {
public:
    // 0, or -1 when the volume's file system cannot be read (the context is then to be discarded).
    int init(const std::string& volumePath);
    std::vector<ClusterInterval> getBadIntervals(uint64_t start, uint64_t length) const;
    std::vector<ClusterInterval> getAllBadIntervals() const { return m_bad_intervals; }

private:
    std::string m_volume_path;
    std::vector<ClusterInterval> m_bad_intervals;
};
