// Stops a backup with NoSpace before the disk of its repository fills. The file system is asked
// only after each further gibibyte of data, so the write path costs two additions.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "orvik/path.h"
#include "zelmdedup-engine/util/data_type.h"

namespace DedupAgent {

class DiskUsage {
public:
    // The threshold is "ORVIK_NO_SPACE_THRESHOLD" when set, else 1 GiB.
    explicit DiskUsage(const orvik::Path& root);
    ~DiskUsage();
    DiskUsage(const DiskUsage&) = delete;
    DiskUsage& operator=(const DiskUsage&) = delete;

    // Directories whose size is logged when the check fails.
    void setObservePaths(const std::list<orvik::Path>& paths);
    // Only data counts; throws NoSpace when a due check fails, and checks again at every later report.
    void updateAndCheckAvailableSpace(uint64_t writtenSize, DedupEngine::DataType dataType);
    void checkAvailableSpace() const;
    void logObservePathsDiskUsage() const;

private:
    class impl;
    std::unique_ptr<impl> _pImpl;
};

} // namespace DedupAgent
