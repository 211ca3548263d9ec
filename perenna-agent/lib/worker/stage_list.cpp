/*
 * Builds the ordered list of stages for a backup stream and attaches to each its thread settings.
 * The backup mode picks the head of the chain, the repository's compression and encryption add
 * stages, and a common tail ends it, with sampling added in one case. The settings come from a
 * table made once per process that covers the types of all modes.
 */
#include "worker/stage_list.h"

#include <map>

#include "orvik/exception/throw.h"

namespace DedupAgent::Worker {

namespace {

using Parallel::MODE_MULTI_THREAD;
using Parallel::MODE_PER_QUEUE_PER_THREAD;

using PropertiesByType = std::map<ModuleType, ModuleProperties>;

// With two upload threads per attached stream, three streams get 6 threads and eight reach this
// cap of 16; a ninth adds none.
constexpr uint32_t UploadThreadsAtMost = 16;

PropertiesByType makeProperties(uint32_t moduleThreads)
{
    PropertiesByType properties;
    // Leaving out maxThreads stores 0, which means no growth per stream. A second entry for the
    // same type would be ignored, since emplace keeps the first.
    const auto add = [&](ModuleType type, Parallel::ThreadPoolMode mode, uint32_t threads, uint32_t maxThreads = 0) {
        properties.emplace(type, ModuleProperties{type, mode, threads, maxThreads});
    };
    add(ModuleType::CHUNKING, MODE_MULTI_THREAD, 4);
    add(ModuleType::BUFFERING, MODE_PER_QUEUE_PER_THREAD, 1);
    add(ModuleType::BUFFERING_FILE_JOB, MODE_PER_QUEUE_PER_THREAD, 1);
    add(ModuleType::LAST_VERSION_DEDUPING, MODE_PER_QUEUE_PER_THREAD, moduleThreads);
    add(ModuleType::TRANSLATING, MODE_PER_QUEUE_PER_THREAD, moduleThreads);
    add(ModuleType::DEDUPING, MODE_PER_QUEUE_PER_THREAD, moduleThreads);
    add(ModuleType::CLONING, MODE_PER_QUEUE_PER_THREAD, moduleThreads);
    add(ModuleType::ADDRESSING, MODE_PER_QUEUE_PER_THREAD, moduleThreads);
    add(ModuleType::COMPRESSING, MODE_MULTI_THREAD, 2);
    add(ModuleType::BUFFERING_COMPRESS, MODE_PER_QUEUE_PER_THREAD, 1);
    add(ModuleType::ENCRYPTING, MODE_MULTI_THREAD, 2);
    add(ModuleType::BUFFERING_ENCRYPT, MODE_PER_QUEUE_PER_THREAD, 1);
    add(ModuleType::BUCKETING, MODE_PER_QUEUE_PER_THREAD, moduleThreads);
    // An upload mostly waits on the server: two threads shared by every stream leave each stream
    // waiting for a thread.
    add(ModuleType::UPLOADING, MODE_MULTI_THREAD, 2, UploadThreadsAtMost);
    add(ModuleType::BUFFERING_UPLOAD, MODE_PER_QUEUE_PER_THREAD, 1);
    add(ModuleType::VYRE_UPDATING, MODE_PER_QUEUE_PER_THREAD, moduleThreads);
    add(ModuleType::SAMPLING, MODE_PER_QUEUE_PER_THREAD, moduleThreads);
    return properties;
}

// The worker's pools are made from the first list; later lists must agree with them.
const PropertiesByType& propertiesFixedOnFirstCall(bool isSingleStream)
{
    // A static local is initialized once, so later arguments have no effect: if the first call is
    // single-stream, the per-stream stages stay at 1 thread even when a later call passes false.
    static const PropertiesByType properties = makeProperties(isSingleStream ? 1 : 2);
    return properties;
}

} // namespace

std::list<ModuleProperties> getModulesProperties(StreamOperationMode mode,
                                                 const DedupEngine::RepoInfo<orvik::AgentRepoType>& repoInfo,
                                                 orvik::AuthInfo::AuthType)
{
    const PropertiesByType& properties = propertiesFixedOnFirstCall(mode.isSingleStream);
    std::list<ModuleType> types;
    switch (mode.backupMode) {
    case BackupFileMode::Normal:
        // Order matters, as the list is the order in which data passes the stages. A plain
        // repository gets these 7 and the tail of 4, so 11 stages, or 12 with sampling.
        types = {ModuleType::CHUNKING,           ModuleType::BUFFERING,
                 ModuleType::BUFFERING_FILE_JOB, ModuleType::LAST_VERSION_DEDUPING,
                 ModuleType::DEDUPING,           ModuleType::CLONING,
                 ModuleType::ADDRESSING};
        if (repoInfo.isRepoCompressed()) {
            types.insert(types.end(), {ModuleType::COMPRESSING, ModuleType::BUFFERING_COMPRESS});
        }
        break;
    case BackupFileMode::CompressedChunk:
        types = {ModuleType::BUFFERING_FILE_JOB, ModuleType::LAST_VERSION_DEDUPING, ModuleType::DEDUPING,
                 ModuleType::ADDRESSING};
        break;
    case BackupFileMode::Copy:
        types = {ModuleType::TRANSLATING, ModuleType::DEDUPING, ModuleType::ADDRESSING};
        break;
    default:
        ORVIK_THROW(orvik::exception::InvalidArgument, "unknown worker mode [%d]", static_cast<int>(mode.backupMode));
    }
    // Comes after the compression stages because encrypted data hardly compresses.
    if (repoInfo.isRepoEncrypted()) {
        types.insert(types.end(), {ModuleType::ENCRYPTING, ModuleType::BUFFERING_ENCRYPT});
    }
    types.insert(types.end(), {ModuleType::BUCKETING, ModuleType::UPLOADING, ModuleType::BUFFERING_UPLOAD,
                               ModuleType::VYRE_UPDATING});
    if (mode.backupMode == BackupFileMode::Normal && repoInfo.getDedupSource() == DedupEngine::DedupSource::Agent) {
        types.push_back(ModuleType::SAMPLING);
    }
    std::list<ModuleProperties> list;
    for (const ModuleType type : types) {
        // at() throws std::out_of_range for a type without an entry in makeProperties(), so a new
        // stage needs its settings there as well.
        list.push_back(properties.at(type));
    }
    return list;
}

} // namespace DedupAgent::Worker
