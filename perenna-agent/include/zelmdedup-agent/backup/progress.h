// Byte counters of a stream's progress and of each file in it, added to by the stages.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "orvik/path.h"

namespace DedupAgent::Backup {

// Byte counters of a stream's or a file's progress. The stages add to them concurrently; a copy
// takes each counter's current value on its own.
class Progress {
public:
    Progress() = default;
    Progress(const Progress& other) { *this = other; }
    Progress& operator=(const Progress& other)
    {
        totalWrittenSize_.store(other.totalWrittenSize_.load());
        changedBlockSize_.store(other.changedBlockSize_.load());
        postDedupedSize_.store(other.postDedupedSize_.load());
        compressedDataSize_.store(other.compressedDataSize_.load());
        return *this;
    }
    virtual ~Progress() = default;

    uint64_t getTotalWrittenSize() const { return totalWrittenSize_.load(); }
    uint64_t getChangedBlockSize() const { return changedBlockSize_.load(); }
    uint64_t getPostDedupedSize() const { return postDedupedSize_.load(); }
    uint64_t getCompressedDataSize() const { return compressedDataSize_.load(); }

    std::atomic<uint64_t>& manageTotalWrittenSize() { return totalWrittenSize_; }
    std::atomic<uint64_t>& manageChangedBlockSize() { return changedBlockSize_; }
    std::atomic<uint64_t>& managePostDedupedSize() { return postDedupedSize_; }
    std::atomic<uint64_t>& manageCompressedDataSize() { return compressedDataSize_; }

protected:
    std::atomic<uint64_t> totalWrittenSize_{0};
    std::atomic<uint64_t> changedBlockSize_{0};
    std::atomic<uint64_t> postDedupedSize_{0};
    std::atomic<uint64_t> compressedDataSize_{0};
};

// The progress of one stream: its own counters, the bytes transferred for it (which only the
// stream counts) and a record per file. A copy takes the counters and the file records as they are.
class StreamProgress : public Progress {
public:
    StreamProgress() = default;
    StreamProgress(const StreamProgress& other) : Progress(other) { _copyOwn(other); }
    StreamProgress& operator=(const StreamProgress& other)
    {
        if (this != &other) {
            Progress::operator=(other);
            _copyOwn(other);
        }
        return *this;
    }

    uint64_t getTransferredSize() const { return transferSize_.load(); }
    std::atomic<uint64_t>& manageTransferredSize() { return transferSize_; }

    // The session adds a file when it opens it; adding it again keeps its counters.
    Progress& addFileProgress(const orvik::Path& filePath);
    // InvalidArgument when the file has no progress record.
    Progress& manageFileProgress(const orvik::Path& filePath);

private:
    void _copyOwn(const StreamProgress& other);

    std::atomic<uint64_t> transferSize_{0};
    mutable std::mutex _mutex;
    // Records stay where they are while the map grows, so callers may keep the reference.
    std::map<orvik::Path, std::unique_ptr<Progress>> _files;
};

} // namespace DedupAgent::Backup
