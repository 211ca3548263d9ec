/*
 * Builds fresh repository data in a separate rebuild area from the server's list of caching files,
 * then swaps it in for the live data. Progress is recorded as a file state that goes from the
 * caller's state through Rebuild, RebuildFlush and RebuildClear back to the caller's state. A
 * failed build skips the flush and only clears the area. Reference counts are rebuilt first, since
 * the data rebuilders work from the groups and tables they yield. A run that was cut short is
 * completed from the recorded state.
 */
#include "zelmdedup-agent/rebuild/agent_repository_rebuilder.h"

#include <exception>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "orvik/dir_util.h"
#include "orvik/logger.h"
#include "orvik/resource_context/dedup_resource_context.h"
#include "orvik/threads/annotated_mutex.h"
#include "rebuild/compact_data_rebuilder.h"
#include "rebuild/corruption_data_rebuilder.h"
#include "zelmdedup-agent/grpc/backup_api.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/repository/commit_bucket_id_file.h"
#include "zelmdedup-engine/repository/comp_store.h"
#include "zelmdedup-engine/repository/extent_ref.h"
#include "zelmdedup-engine/repository/repo_cached_files.h"
#include "zelmdedup-engine/util/chunk_map.h"

namespace DedupAgent {

namespace {

using DedupEngine::FileStateMachine::AgentFileState;
using DedupEngine::FileStateMachine::AgentStateMachine;

constexpr const char* RemoteCache = "remote_cache";
constexpr uint32_t RefCountWorkers = 8;
// Queued extent sets are written out once this many wait.
constexpr size_t RefCountFlushThreshold = 15;

DedupEngine::RepositoryAgent get_rebuild_repo(const DedupEngine::RepositoryAgent& repository)
{
    return DedupEngine::RepositoryAgent(repository.getDataRebuildPath());
}

DedupEngine::RepositoryAgent get_cache_repo(const DedupEngine::RepositoryAgent& rebuildRepository)
{
    return DedupEngine::RepositoryAgent(rebuildRepository.getRootPath().join(RemoteCache));
}

// The groups whose reference tables the walk's flushes wrote, from any of its workers.
class TouchedGroups {
public:
    // Setting a group twice leaves it set once, so flushes of different workers may report the
    // same group.
    void add(const std::set<DedupEngine::GroupID>& groups)
    {
        const orvik::threads::MutexLock lock(_lock);
        for (const DedupEngine::GroupID& group : groups) {
            _groups.set(group, true);
        }
    }
    // Moves the set out, so it is to be called once, after the last flush has been added.
    DedupEngine::GroupSet take()
    {
        const orvik::threads::MutexLock lock(_lock);
        return std::move(_groups);
    }

private:
    orvik::threads::Mutex _lock;
    DedupEngine::GroupSet _groups ORVIK_GUARDED_BY(_lock);
};

// Gives one address per caching file, in the server's order. The stream id is wider in the message
// than in the address: without the range check, stream 256 would silently become stream 0.
std::vector<DedupEngine::CompAddress> convert_composition_address(const AgentRepositoryRebuilder::CachingFiles& files)
{
    std::vector<DedupEngine::CompAddress> addresses;
    addresses.reserve(static_cast<size_t>(files.caching_files_size()));
    for (const auto& file : files.caching_files()) {
        if (file.stream_id() > UINT8_MAX) {
            ORVIK_THROW(orvik::exception::DataCorrupt, "caching file [%lu] names stream [%u]",
                        static_cast<unsigned long>(file.fid()), file.stream_id());
        }
        addresses.push_back({static_cast<uint8_t>(file.stream_id()), file.session_id(), file.composition_offset()});
    }
    return addresses;
}

} // namespace

// Only derives paths; the directories are made in _build. The cache repository is derived from
// _repositoryAgentRebuild, so that member has to be declared before it in the class.
AgentRepositoryRebuilder::AgentRepositoryRebuilder(const DedupEngine::RepositoryAgent& repository,
                                                   const orvik::AuthInfo& authInfo, const orvik::TargetInfo& targetInfo)
    : _repositoryAgent(repository), _repositoryAgentRebuild(get_rebuild_repo(repository)),
      _repositoryAgentRemoteCache(get_cache_repo(_repositoryAgentRebuild)), _authInfo(authInfo), _targetInfo(targetInfo)
{}

// The data directory has to exist before the pool inside it is prepared, so the order of the two
// calls matters.
DedupEngine::RepositoryAgent
AgentRepositoryRebuilder::PrepareRebuildRepo(const DedupEngine::RepositoryAgent& repository)
{
    const DedupEngine::RepositoryAgent rebuildRepository = get_rebuild_repo(repository);
    orvik::mkdirRecursive(repository.getRootPath(), rebuildRepository.getDataPath().relative(repository.getRootPath()));
    rebuildRepository.prepareDataPool();
    return rebuildRepository;
}

DedupEngine::RepositoryAgent
AgentRepositoryRebuilder::PrepareCacheRepo(const DedupEngine::RepositoryAgent& rebuildRepository)
{
    orvik::mkdirRecursive(rebuildRepository.getRootPath(), orvik::Path(RemoteCache));
    return get_cache_repo(rebuildRepository);
}

// Walks the composition of each caching file and counts the extents it uses. Returns the groups
// whose tables were written, which tells the data rebuilder what bucket metadata to restore.
DedupEngine::GroupSet
AgentRepositoryRebuilder::rebuildRefCount(const CachingFiles& cachingFiles,
                                          const std::shared_ptr<DedupEngine::IoHelper>& ioHelper) const
{
    ORVIK_LOG_INFO("Start rebuild reference count");
    const orvik::Path pool = _repositoryAgentRebuild.getPoolPath();
    DedupEngine::ExtentRefWrite refWrite(pool, pool, false);
    TouchedGroups touched;
    DedupEngine::CompositionExecuteTemplate<DedupEngine::CompAddress> walk(
        _repositoryAgentRemoteCache.getCompositionPath(), RefCountWorkers, ioHelper,
        [&](DedupEngine::CompStore& store, const DedupEngine::CompAddress& address) {
            // One set per file: an extent that the file uses in several chunk maps is marked once
            // and so counts as one reference.
            auto extents = std::make_unique<DedupEngine::ExtentSet>();
            DedupEngine::CompositionRead& reader = store.prepare(address);
            for (DedupEngine::ChunkMapRead map = reader.readMap(); !map.empty(); map = reader.readMap()) {
                extents->set(map, true);
            }
            // The comparison is strict: a result of 15 keeps queuing, 16 triggers a flush. The
            // worker that flushes also records the groups.
            if (refWrite.addRefCount(std::move(extents)) > RefCountFlushThreshold) {
                touched.add(refWrite.flushBase(false).second);
            }
        });
    try {
        for (const DedupEngine::CompAddress& address : convert_composition_address(cachingFiles)) {
            walk.exec(address);
        }
    } catch (...) {
        // An address that cannot be converted or queued ends the walk early; the reference counts
        // would be incomplete, so the caller gets the exception instead of a group set.
        walk.cancel();
        throw;
    }
    // The walk has to finish before the last flush, because its callbacks still queue extent sets.
    // That flush then writes the sets that never passed the threshold.
    walk.finish();
    touched.add(refWrite.flushBase(false).second);
    ORVIK_LOG_INFO("Rebuild reference count done");
    return touched.take();
}

// Collecting into a set drops repeated ids. After the swap these are the ids that getAgentAction
// sends to the server.
void AgentRepositoryRebuilder::rebuildRepoCachedFiles(const CachingFiles& cachingFiles) const
{
    ORVIK_LOG_INFO("Start rebuildRepoCachedFiles");
    std::set<uint64_t> fileIds;
    for (const auto& file : cachingFiles.caching_files()) {
        fileIds.insert(file.fid());
    }
    DedupEngine::RepoCachedFiles(_repositoryAgentRebuild.getDataPath()).save(fileIds);
}

// The array is indexed by stream id and holds the next free bucket id; a stream without rebuilt
// groups keeps 0.
void AgentRepositoryRebuilder::rebuildCommitBucketIdFile(const std::array<uint64_t, 256>& commitBucketIds) const
{
    ORVIK_LOG_INFO("Start rebuildCommitBucketIdFile");
    DedupEngine::CommitBucketIdFile(_repositoryAgentRebuild.getDataPath()).save(commitBucketIds);
}

// Expects RebuildFlush to be recorded already, so that a swap cut short is recognized by
// finishInterruptedRebuild.
void AgentRepositoryRebuilder::_swapIn(AgentFileState fromState) const
{
    AgentStateMachine::RebuildFlush(_repositoryAgent);
    _clear(AgentFileState::RebuildFlush, fromState);
}

// `reached` must be the state now on record: RebuildFlush after a swap, Rebuild after a failed
// build. RebuildClear is recorded before the clearing starts, so an interruption can be picked up,
// and fromState returns only after the clearing succeeded.
void AgentRepositoryRebuilder::_clear(AgentFileState reached, AgentFileState fromState) const
{
    const orvik::Path statePath = _repositoryAgent.getFileStatePath();
    AgentStateMachine::EnterState(statePath, reached, AgentFileState::RebuildClear);
    AgentStateMachine::RebuildClear(_repositoryAgent);
    AgentStateMachine::EnterState(statePath, AgentFileState::RebuildClear, fromState);
}

// The order counts: both rebuilders read the reference tables that rebuildRefCount writes, and the
// corruption variant samples fingerprints from the metadata that rebuildBucketMeta has just
// written. Everything goes to the rebuild area.
template <typename DataRebuilder>
void AgentRepositoryRebuilder::_build(const std::optional<uint64_t>& requiredFid) const
{
    PrepareRebuildRepo(_repositoryAgent);
    PrepareCacheRepo(_repositoryAgentRebuild);
    Grpc::BackupApi api(_authInfo, nullptr);
    api.setTargetInfo(_targetInfo);
    const CachingFiles cachingFiles = api.getAgentCachingFiles(requiredFid);
    // The helper caches under the same root whose compositions rebuildRefCount walks.
    const auto ioHelper = DedupEngine::IoHelper::factory(
        _authInfo, _repositoryAgentRemoteCache.getRootPath(), DedupEngine::IoHelper::Mode::OnDemand,
        orvik::DedupResourceContext(_authInfo.getAccountId(), cachingFiles.server_repository_id()));
    DataRebuilder dataRebuilder(_repositoryAgent, _repositoryAgentRebuild, ioHelper);
    const DedupEngine::GroupSet groupSet = rebuildRefCount(cachingFiles, ioHelper);
    const std::array<uint64_t, 256> commitBucketIds = dataRebuilder.rebuildBucketMeta(groupSet);
    dataRebuilder.rebuildSampleIndex(convert_composition_address(cachingFiles));
    rebuildRepoCachedFiles(cachingFiles);
    rebuildCommitBucketIdFile(commitBucketIds);
}

// Entering the state lies outside the try block, so a failure there triggers no clearing. A
// failure after the build is not rolled back either: the live data may be partly replaced by then,
// and the recorded state lets finishInterruptedRebuild complete the work.
template <typename DataRebuilder>
void AgentRepositoryRebuilder::rebuild(AgentFileState fromState, const std::optional<uint64_t>& requiredFid)
{
    DataRebuilder::EnterRebuildState(fromState, _repositoryAgent);
    try {
        _build<DataRebuilder>(requiredFid);
    } catch (const std::exception& e) {
        // Nothing of the live repository was changed yet: the rebuild area goes, the state returns.
        ORVIK_LOG_ERROR("Rebuild of agent repository [%s] failed: %s", _repositoryAgent.getRootPath().c_str(),
                        e.what());
        _clear(AgentFileState::Rebuild, fromState);
        throw;
    }
    // Entering RebuildFlush syncs the rebuild area's file system first.
    AgentStateMachine::EnterState(_repositoryAgent.getFileStatePath(), AgentFileState::Rebuild,
                                  AgentFileState::RebuildFlush);
    _swapIn(fromState);
}

// Acts only on the three rebuild states and leaves other recorded states alone. If the state file
// cannot be read, it logs a warning and returns without changing anything.
void finishInterruptedRebuild(const DedupEngine::RepositoryAgent& repository)
{
    const orvik::Path statePath = repository.getFileStatePath();
    AgentFileState recorded = AgentFileState::Ready;
    try {
        recorded = AgentStateMachine::LoadFileStateInfo(statePath).fileState;
    } catch (const orvik::exception::Exception& e) {
        ORVIK_LOG_WARNING("agent file state [%s] not read: %s", statePath.c_str(), e.what());
        return;
    }
    if (recorded == AgentFileState::Rebuild || recorded == AgentFileState::RebuildFlush ||
        recorded == AgentFileState::RebuildClear) {
        ORVIK_LOG_INFO("Finish the interrupted rebuild of [%s]", repository.getRootPath().c_str());
        AgentStateMachine::FinishUnfinishedState(statePath);
    }
}

// Checks both rebuilders against the concept here, so a missing member is reported at this line
// rather than deep inside the template.
static_assert(DataRebuilder<CorruptionDataRebuilder> && DataRebuilder<CompactDataRebuilder>);

// The template bodies live in this source file, so each rebuilder used elsewhere needs its own
// instantiation here; without it the program does not link.
template void AgentRepositoryRebuilder::rebuild<CorruptionDataRebuilder>(AgentFileState,
                                                                         const std::optional<uint64_t>&);
template void AgentRepositoryRebuilder::rebuild<CompactDataRebuilder>(AgentFileState, const std::optional<uint64_t>&);

} // namespace DedupAgent
