// Byte counters of a stream's progress and of each file in it, added to by the stages.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "orvik/path.h"

namespace DedupAgent::Backup {

struct Progress {
    Progress() = default;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    std::atomic<uint64_t>& manageChangedBlockSize() { return changedBlockSize_; }

    std::atomic<uint64_t> totalWrittenSize_{0};
    std::atomic<uint64_t> changedBlockSize_{0};
    std::atomic<uint64_t> postDedupedSize_{0};
    std::atomic<uint64_t> compressedDataSize_{0};
};

class StreamProgress : public Progress {
public:
    std::atomic<uint64_t>& manageTransferredSize() { return transferSize_; }

    // The session adds a file when it opens it; adding it again keeps its counters.
    Progress& addFileProgress(const orvik::Path& filePath);
    // InvalidArgument when the file has no progress record.
    Progress& manageFileProgress(const orvik::Path& filePath);

    std::atomic<uint64_t> transferSize_{0};

private:
    std::mutex _mutex;
    // Records stay where they are while the map grows, so callers may keep the reference.
    std::map<orvik::Path, std::unique_ptr<Progress>> _files;
};

} // namespace DedupAgent::Backup
