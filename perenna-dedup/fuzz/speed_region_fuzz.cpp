// The shared-memory region of stage speed records, which every process on the host may write:
// the readers turn whatever it holds into figures and texts.
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <list>

#include "orvik/dir_util.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/scoped_resource/scoped_shm.h"
#include "palisor/fuzz/fuzz_target.h"
#include "zelmdedup-engine/parallel/performance_records.h"

using namespace DedupAgent;
using namespace DedupAgent::Parallel;

namespace {

// Lets a PerformanceWriterAllocator create a region, overwrites it with the raw input and runs the
// readers over it. No checksum is repaired on the way, so the bytes reach the readers as they are.
// The seeds are regions in which the allocator's own writers have recorded some progress.
const std::list<ModuleType> AllStages = [] {
    std::list<ModuleType> stages;
    for (size_t m = 0; m < MODULE_RECORDS; ++m) {
        stages.push_back(static_cast<ModuleType>(m));
    }
    return stages;
}();

// The region is reached through a file path derived from the root, so it can be opened and read
// like a plain file.
orvik::Path regionPath(const orvik::Path& root)
{
    return orvik::get_shared_memory_path(get_shm_name(root));
}

void readEverything(const orvik::Path& root)
{
    getPerformanceHeader(root);
    // The seeds allocate writers for 0 and 1 only; 2 and 255 ask for streams that have none there.
    // Each id has its own runReader, so a rejected one need not stop the next.
    for (const int id : {0, 1, 2, 255}) {
        palisor::fuzz::runReader([&] {
            for (const auto& [stage, speed] : loadSpeed(root, id)) {
                strRatio(speed);
                strUnit(stage, speed.speed);
            }
        });
    }
    // Declared outside the loop so that the second sample is loaded with whatever the first left
    // in it.
    LastRecord last;
    for (int sample = 0; sample < 2; ++sample) {
        for (const StreamPerformanceRecord& stream : loadPerformanceRecord(root, last, AllStages)) {
            for (const PerformanceRecord& record : stream.records) {
                for (int column = 0; column < 6; ++column) {
                    record.getColumnVal(column);
                }
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A root of its own names a region of its own, removed with the worker's allocator.
    const palisor::fuzz::ScratchDir root;
    const PerformanceWriterAllocator worker(root.path(), BackupFileMode::Normal, orvik::AuthInfo::Local, true);
    // Without O_CREAT the open needs an existing region, so the allocator must come first.
    const orvik::ScopedFd region(regionPath(root.path()), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    // An input longer than the region is cut to its size; a shorter one leaves the rest as the
    // allocator set it up.
    region.pwrite(reinterpret_cast<const char*>(data), std::min(size, PERFORMANCE_SHM_SIZE), 0);
    return palisor::fuzz::runReader([&] { readEverything(root.path()); });
}

namespace {

std::vector<std::string> seeds()
{
    const palisor::fuzz::ScratchDir root;
    PerformanceWriterAllocator worker(root.path(), BackupFileMode::CompressedChunk, orvik::AuthInfo::S3, true);
    // Stream 0 records 1048576 chunks and 3 jobs, stream 1 records 5000 chunks in another stage.
    const auto first = worker.alloc(0);
    first->endIdle(ModuleType::CHUNKING);
    first->updateDoneChunks(ModuleType::CHUNKING, 1 << 20);
    first->updateJobCounts(ModuleType::WRITE_DATA, 3);
    const auto second = worker.alloc(1);
    second->updateDoneChunks(ModuleType::BUFFERING, 5000);
    // The region is read before the writers and the allocator are destroyed, while it still
    // exists.
    return {orvik::readFile(regionPath(root.path()))};
}

} // namespace

PALISOR_FUZZ_SEEDS(seeds);
