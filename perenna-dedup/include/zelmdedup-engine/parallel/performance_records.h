// Live speed records of every stage of every stream, in one shared-memory region per repository
// that any process of the host can read. The layout is fixed: an 8-byte head, then 256 stream
// slots of 616 bytes, each a 40-byte head and 18 stage records of 32 bytes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "zelmdedup-engine/module/module.h"

namespace DedupAgent::Parallel {

using TimePoint = std::chrono::steady_clock::time_point;

constexpr size_t SIZE_STREAM_NAME = 32;
constexpr size_t MAX_STREAM_SLOTS = 256;
constexpr size_t MODULE_RECORDS = static_cast<size_t>(ModuleType::MAX);

// Microseconds from startT to endT, truncated toward zero.
int64_t countDuration(TimePoint endT, TimePoint startT);

struct PerformanceHead {
    uint8_t backupMode;
    uint8_t padding[3];
    uint32_t authType;
};

struct ShmRecord {
    uint64_t jobCounts;
    uint64_t doneChunkBytes;
    uint64_t idleDuration;
    // 0 when the stage is not idle.
    uint64_t idleBegin;
};

struct StreamRecordHead {
    // Zero-filled; a slot whose name is all zero is free.
    char name[SIZE_STREAM_NAME];
    uint64_t startTime;

    void setStartTime(TimePoint tp);
    TimePoint getStartTime() const;
    bool inUse() const;
};

struct StreamSlot {
    StreamRecordHead head;
    ShmRecord records[MODULE_RECORDS];
};

constexpr size_t SLOT_SIZE = sizeof(StreamSlot);
constexpr size_t PERFORMANCE_SHM_SIZE = sizeof(PerformanceHead) + MAX_STREAM_SLOTS * SLOT_SIZE;
static_assert(sizeof(PerformanceHead) == 8 && SLOT_SIZE == 616 && PERFORMANCE_SHM_SIZE == 157704);

// Writes one slot. Several threads of two processes update it at once: every field is a whole
// 64-bit atomic value.
class PerformanceWriter {
public:
    PerformanceWriter(void* pmem, size_t sizeShm, const std::string& streamName);
    PerformanceWriter(const PerformanceWriter&) = delete;
    PerformanceWriter& operator=(const PerformanceWriter&) = delete;
    ~PerformanceWriter();

    void updateJobCounts(ModuleType moduleId, uint64_t jobCounts);
    void updateDoneChunks(ModuleType moduleId, uint64_t addChunkBytes);
    // Starting an idle period of an idle stage changes nothing.
    void beginIdle(ModuleType moduleId);
    void endIdle(ModuleType moduleId);
    static uint64_t endTime(TimePoint startT);

private:
    struct impl;
    std::unique_ptr<impl> _impl;
};

using PerformanceWriterPtr = std::shared_ptr<PerformanceWriter>;

// Maps the region of a repository; writers must not outlive it.
class PerformanceWriterAllocator {
public:
    // With `isCreateShm` the region is made anew, zeroed; otherwise the worker's region is opened.
    PerformanceWriterAllocator(const orvik::Path& repoRoot, BackupFileMode backupMode,
                               orvik::AuthInfo::AuthType authType, bool isCreateShm);
    PerformanceWriterAllocator(const PerformanceWriterAllocator&) = delete;
    PerformanceWriterAllocator& operator=(const PerformanceWriterAllocator&) = delete;
    ~PerformanceWriterAllocator();

    // Resets the slot and names it "Agent_<id>".
    PerformanceWriterPtr alloc(uint8_t streamId);
    void unlinkShmFile();

private:
    struct impl;
    std::unique_ptr<impl> _impl;
};

// Figures of NaN: the record's times, as found in the region, give no speed (shown as unknown).
struct ModuleSpeedInfo {
    double speed = 0;
    double runTime = 0;
    double totalTime = 0;
    uint64_t jobCounts = 0;
};

struct PerformanceRecord {
    static const char* const COLUMNS[];
    static const char* const DETAIL_COLUMNS[];

    std::string getColumnVal(int i) const;

    uint64_t jobWaiting = 0;
    uint64_t bytes = 0;
    double speed = 0;
    double throughput = 0;
    uint64_t idle = 0;
    ModuleType modType = ModuleType::WRITE_DATA;
};

using ModulePerformanceRecord = std::vector<PerformanceRecord>;

struct StreamPerformanceRecord {
    StreamRecordHead streamInfo{};
    ModulePerformanceRecord records;
};

// What a reader keeps between two samples.
struct LastRecord {
    TimePoint startTime{};
    std::array<StreamPerformanceRecord, MAX_STREAM_SLOTS> streams;
};

std::string get_shm_name(const orvik::Path& rootPath);
std::map<ModuleType, ModuleSpeedInfo> loadSpeed(const orvik::Path& repoRoot, int streamId);
std::pair<BackupFileMode, orvik::AuthInfo::AuthType> getPerformanceHeader(const orvik::Path& repoRoot);
std::vector<StreamPerformanceRecord> loadPerformanceRecord(const orvik::Path& repoRoot, LastRecord& lastRec,
                                                           const std::list<ModuleType>& moduleTypes);
ModuleSpeedInfo calculate_speed(TimePoint startTime, TimePoint endTime, uint64_t bytes, const ShmRecord* prec,
                                int modId);

std::string shortenPrecision(double num, int precision);
std::string toChunkUnit(double counts);
std::string toByteUnit(double bytes);
std::string strUnit(ModuleType modId, double val);
std::string strRatio(const ModuleSpeedInfo& val);

} // namespace DedupAgent::Parallel
