#pragma once

#include <atomic>
#include <cstdint>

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

// The progress of one stream, with the bytes transferred for it, which only the stream counts.
class StreamProgress : public Progress {
public:
    StreamProgress() = default;
    StreamProgress(const StreamProgress& other) : Progress(other) { transferSize_.store(other.transferSize_.load()); }
    StreamProgress& operator=(const StreamProgress& other)
    {
        Progress::operator=(other);
        transferSize_.store(other.transferSize_.load());
        return *this;
    }

    uint64_t getTransferredSize() const { return transferSize_.load(); }
    std::atomic<uint64_t>& manageTransferredSize() { return transferSize_; }

private:
    std::atomic<uint64_t> transferSize_{0};
};

} // namespace DedupAgent::Backup
