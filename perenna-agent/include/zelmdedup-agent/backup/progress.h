// Byte counters of a stream's progress and of each file in it, added to by the stages, and the
// per-stage profiling of a stream; with the JSON forms in which they travel between processes.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "orvik/path.h"
#include "orvik/threads/annotated_mutex.h"

namespace DedupAgent::Backup {

// Byte counters of a stream's or a file's progress. The stages add to them concurrently; a copy
// takes each counter's current value on its own.
class Progress {
public:
    Progress() = default;
    // Every counter member is required.
    explicit Progress(const Json::Value& json);
    Progress(const Progress& other) { *this = other; }
    Progress& operator=(const Progress& other);
    virtual ~Progress() = default;

    uint64_t getTotalWrittenSize() const { return totalWrittenSize_.load(); }
    uint64_t getChangedBlockSize() const { return changedBlockSize_.load(); }
    uint64_t getPostDedupedSize() const { return postDedupedSize_.load(); }
    uint64_t getCompressedDataSize() const { return compressedDataSize_.load(); }

    std::atomic<uint64_t>& manageTotalWrittenSize() { return totalWrittenSize_; }
    std::atomic<uint64_t>& manageChangedBlockSize() { return changedBlockSize_; }
    std::atomic<uint64_t>& managePostDedupedSize() { return postDedupedSize_; }
    std::atomic<uint64_t>& manageCompressedDataSize() { return compressedDataSize_; }

    Json::Value toJson() const;

protected:
    std::atomic<uint64_t> totalWrittenSize_{0};
    std::atomic<uint64_t> changedBlockSize_{0};
    std::atomic<uint64_t> postDedupedSize_{0};
    std::atomic<uint64_t> compressedDataSize_{0};
};

class FileProgress : public Progress {
public:
    explicit FileProgress(const orvik::Path& filePath) : filePath_(filePath) {}
    explicit FileProgress(const Json::Value& json);
    FileProgress(const FileProgress&) = default;
    FileProgress& operator=(const FileProgress&) = default;

    const orvik::Path& getFilePath() const { return filePath_; }
    Json::Value toJson() const;

private:
    orvik::Path filePath_;
};

// The progress of one stream: its own counters, the bytes transferred for it (which only the
// stream counts) and one entry per file opened on it, in opening order. Entries are only appended,
// so a reference to one stays valid while the record lives and is not assigned over. The list's
// structure is guarded: a copy may run while the session's thread appends.
class StreamProgress : public Progress {
public:
    StreamProgress() = default;
    explicit StreamProgress(const Json::Value& json);
    StreamProgress(const StreamProgress& other);
    StreamProgress& operator=(const StreamProgress& other);

    uint64_t getTransferredSize() const { return transferSize_.load(); }
    std::atomic<uint64_t>& manageTransferredSize() { return transferSize_; }
    // A copy of the entries.
    std::list<FileProgress> getFilesProgress() const;
    // Hands each entry, in order, to `visit`, the list held still meanwhile.
    void forEachFileProgress(const std::function<void(FileProgress&)>& visit);

    // Appends a new entry even when the path has one: a file opened twice counts twice.
    void add(const orvik::Path& filePath);
    bool containFile(const orvik::Path& filePath) const;
    // The most recently added entry of the path; InvalidArgument when there is none.
    FileProgress& manageFileProgress(const orvik::Path& filePath);
    bool isDirty() const;
    Json::Value toJson() const;

private:
    std::atomic<uint64_t> transferSize_{0};
    mutable orvik::threads::Mutex mutex_;
    std::list<FileProgress> filesProgress_ ORVIK_GUARDED_BY(mutex_);
};

struct ModuleProfiling {
    ModuleProfiling(const std::string& name, double ratio, double speed)
        : moduleName(name), utilizeRatio(ratio), runSpeed(speed)
    {}
    // The numbers are read at single precision.
    explicit ModuleProfiling(const Json::Value& json);

    Json::Value toJson() const;

    std::string moduleName;
    double utilizeRatio = 0;
    double runSpeed = 0;
};

class StreamStatistic {
public:
    StreamStatistic() = default;
    StreamStatistic(const Json::Value& progress, const std::vector<Json::Value>& profilings);
    StreamStatistic(const StreamStatistic&) = default;
    virtual ~StreamStatistic() = default;

    const StreamProgress& getStreamProgress() const { return progress_; }
    const std::vector<ModuleProfiling>& getModuleProfilings() const { return profilings_; }
    StreamProgress& manageStreamProgress() { return progress_; }

private:
    StreamProgress progress_;
    std::vector<ModuleProfiling> profilings_;
};

} // namespace DedupAgent::Backup
