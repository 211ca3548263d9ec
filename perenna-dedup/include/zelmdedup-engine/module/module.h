// The vocabulary of the stage pipeline: stage types and modes, the job base and the stage module
// interface that the job chains run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace DedupAgent {

enum class ModuleType : uint8_t {
    WRITE_DATA = 0,
    CHUNKING = 1,
    BUFFERING = 2,
    BUFFERING_FILE_JOB = 3,
    LAST_VERSION_DEDUPING = 4,
    TRANSLATING = 5,
    DEDUPING = 6,
    CLONING = 7,
    ADDRESSING = 8,
    COMPRESSING = 9,
    BUFFERING_COMPRESS = 10,
    ENCRYPTING = 11,
    BUFFERING_ENCRYPT = 12,
    BUCKETING = 13,
    UPLOADING = 14,
    BUFFERING_UPLOAD = 15,
    VYRE_UPDATING = 16,
    SAMPLING = 17,
    MAX = 18,
};

// Short name used in logs, statistics and pool names; MAX and unknown values are refused.
std::string strModuleType(ModuleType type);

enum class BackupFileMode : uint8_t { Normal = 0, CompressedChunk = 1, Copy = 2 };

struct StreamOperationMode {
    bool isSingleStream = false;
    BackupFileMode backupMode = BackupFileMode::Normal;
};

enum class JobType : uint8_t { Data = 0, Zero = 1, Hole = 2, Clone = 3 };

// Owned by exactly one stage at a time.
class Job {
public:
    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    virtual ~Job() = default;

    // The last job of a file: the stages keep it behind every earlier job of their stream.
    virtual bool isEOF() const = 0;
    // The room the job takes in a stage queue, in sixteenths of a whole job: a queue holds as many bytes of small
    // jobs as of whole ones, not as many jobs.
    static constexpr uint32_t WholeQueueShare = 16;
    virtual uint32_t queueShare() const { return WholeQueueShare; }
};

class Module {
public:
    struct Report {
        // Asks that the stage's input queue be held full.
        bool isMemoryFull = false;
    };
    // Takes the job when it routes it on; -1 selects the stage's only successor.
    using funcPushJob = std::function<void(std::unique_ptr<Job>& job, int nextStageId)>;

    explicit Module(ModuleType type) : _type(type) {}
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    virtual ~Module() = default;

    // Returns the bytes of chunks the job completed.
    virtual uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report& report) = 0;
    // Emits what the module still holds at the end of a stream.
    virtual void flush(const funcPushJob& emit) = 0;
    virtual void prepareResume() = 0;
    virtual std::string info() = 0;

    ModuleType moduleId() const { return _type; }
    std::string name() const { return strModuleType(_type); }

private:
    const ModuleType _type;
};

} // namespace DedupAgent
