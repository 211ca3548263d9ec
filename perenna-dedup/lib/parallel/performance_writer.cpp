/*
 * Keeps speed figures for backup streams in shared memory, where other processes can read and
 * update them. The allocator maps one region, fills in its head and divides the rest into slots of
 * SLOT_SIZE; a writer clears one slot, names it and then updates its per-module records. Counters
 * go through the atomic field helpers because the region has no lock. A writer holds a raw pointer
 * into the mapping, which must stay in place while it is used.
 */
#include <fcntl.h>
#include <sys/mman.h>

#include <cstring>

#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_shm.h"
#include "parallel/shm_access.h"
#include "zelmdedup-engine/parallel/performance_records.h"

namespace DedupAgent::Parallel {

int64_t countDuration(TimePoint endT, TimePoint startT)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(endT - startT).count();
}

void StreamRecordHead::setStartTime(TimePoint tp)
{
    storeField(&startTime, toMicroseconds(tp));
}

TimePoint StreamRecordHead::getStartTime() const
{
    // Past what a TimePoint holds: after any real end time, so no speed is computed from it.
    return fromMicroseconds(loadField(&startTime)).value_or(TimePoint::max());
}

bool StreamRecordHead::inUse() const
{
    // A writer clears its slot before it stores the name, so one non-zero byte is enough to mark
    // the slot as taken.
    for (char c : name) {
        if (c != 0) {
            return true;
        }
    }
    return false;
}

struct PerformanceWriter::impl {
    StreamSlot* pmem;
    size_t shmSize;

    ShmRecord& record(ModuleType moduleId) { return pmem->records[static_cast<size_t>(moduleId)]; }
};

PerformanceWriter::PerformanceWriter(void* pmem, size_t sizeShm, const std::string& streamName)
{
    if (pmem == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "bad parameter");
    }
    _impl = std::make_unique<impl>(impl{static_cast<StreamSlot*>(pmem), sizeShm});
    std::memset(pmem, 0, sizeShm);
    const uint64_t now = toMicroseconds(std::chrono::steady_clock::now());
    // A longer name is cut, and one that fills the field has no terminating zero; a shorter one is
    // followed by zeros from the memset.
    std::memcpy(_impl->pmem->head.name, streamName.data(), std::min(streamName.size(), SIZE_STREAM_NAME));
    storeField(&_impl->pmem->head.startTime, now);
    for (ShmRecord& record : _impl->pmem->records) {
        storeField(&record.idleBegin, now);
    }
}

PerformanceWriter::~PerformanceWriter() = default;

void PerformanceWriter::updateJobCounts(ModuleType moduleId, uint64_t jobCounts)
{
    storeField(&_impl->record(moduleId).jobCounts, jobCounts);
}

void PerformanceWriter::updateDoneChunks(ModuleType moduleId, uint64_t addChunkBytes)
{
    addField(&_impl->record(moduleId).doneChunkBytes, addChunkBytes);
}

void PerformanceWriter::beginIdle(ModuleType moduleId)
{
    // Zero means not idle, so a repeated call fails the exchange and the original start of the
    // wait is kept.
    uint64_t notIdle = 0;
    __atomic_compare_exchange_n(&_impl->record(moduleId).idleBegin, &notIdle,
                                toMicroseconds(std::chrono::steady_clock::now()), false, __ATOMIC_RELAXED,
                                __ATOMIC_RELAXED);
}

void PerformanceWriter::endIdle(ModuleType moduleId)
{
    ShmRecord& record = _impl->record(moduleId);
    // Taking the mark and clearing it in one step keeps two threads from counting the same wait.
    // With a mark of 1000 and a clock of 1500, 500 microseconds are added; without a mark nothing
    // is.
    const uint64_t began = __atomic_exchange_n(&record.idleBegin, uint64_t{0}, __ATOMIC_RELAXED);
    if (began != 0) {
        const uint64_t now = toMicroseconds(std::chrono::steady_clock::now());
        addField(&record.idleDuration, now > began ? now - began : 0);
    }
}

uint64_t PerformanceWriter::endTime(TimePoint startT)
{
    return static_cast<uint64_t>(countDuration(std::chrono::steady_clock::now(), startT));
}

struct PerformanceWriterAllocator::impl {
    std::unique_ptr<orvik::ScopedSharedMem> shm;
};

PerformanceWriterAllocator::PerformanceWriterAllocator(const orvik::Path& repoRoot, BackupFileMode backupMode,
                                                       orvik::AuthInfo::AuthType authType, bool isCreateShm)
{
    const int oflag = isCreateShm ? O_RDWR | O_CREAT : O_RDWR;
    _impl = std::make_unique<impl>();
    _impl->shm = std::make_unique<orvik::ScopedSharedMem>(get_shm_name(repoRoot), oflag, 0600, PERFORMANCE_SHM_SIZE,
                                                          PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    // An existing region keeps its slots. The head is written after the clearing, which would
    // otherwise erase it.
    if (isCreateShm) {
        _impl->shm->bzero();
    }
    auto* head = static_cast<PerformanceHead*>(_impl->shm->get());
    head->backupMode = static_cast<uint8_t>(backupMode);
    head->authType = static_cast<uint32_t>(authType);
}

PerformanceWriterAllocator::~PerformanceWriterAllocator() = default;

PerformanceWriterPtr PerformanceWriterAllocator::alloc(uint8_t streamId)
{
    // Slots follow the head back to back: stream 2 begins sizeof(PerformanceHead) + 2 * SLOT_SIZE
    // bytes in. Allocating a stream again wipes its figures.
    char* slot = static_cast<char*>(_impl->shm->get()) + sizeof(PerformanceHead) + SLOT_SIZE * streamId;
    return std::make_shared<PerformanceWriter>(slot, SLOT_SIZE, "Agent_" + std::to_string(streamId));
}

void PerformanceWriterAllocator::unlinkShmFile()
{
    _impl->shm->unlinkShmFile();
}

} // namespace DedupAgent::Parallel
