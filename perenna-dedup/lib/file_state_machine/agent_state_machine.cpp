#include "zelmdedup-engine/file_state_machine/agent_state_machine.h"

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "orvik/dir_util.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/os/fs_util.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "repository/bucket_id_high_water.h"
#include "zelmdedup-engine/commit_info/commit_item.h"
#include "zelmdedup-engine/repository/bucket_meta.h"
#include "zelmdedup-engine/repository/commit_bucket_id_file.h"
#include "zelmdedup-engine/repository/repository_agent.h"
#include "zelmdedup-engine/repository/trash_bin.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/file_util.h"

namespace DedupEngine::FileStateMachine {

namespace {

std::atomic<FlushStepHook> flushStepHook{nullptr};

void stepDone(size_t stepsDone)
{
    if (const FlushStepHook hook = flushStepHook.load()) {
        hook(stepsDone);
    }
}

// One flush of the file system that holds `dir`.
void syncFileSystemOf(const orvik::Path& dir)
{
    orvik::os::syncfsByDir(orvik::ScopedDir(dir));
}

orvik::Path joined(orvik::Path base, const char* name)
{
    base.join(name);
    return base;
}

orvik::Path dataTrashbin(const RepositoryAgent& repository)
{
    return repository.getTrashbinPath();
}

orvik::Path rootTrashbin(const RepositoryAgent& repository)
{
    return joined(repository.getRootPath(), Repository::Trashbin);
}

orvik::Path rebuiltData(const RepositoryAgent& repository)
{
    return joined(repository.getDataRebuildPath(), Repository::Data);
}

// The ids a discarded backup used are never handed out again: a bucket's initial vector is its
// chunk address.
void recordUsedBucketIds(const RepositoryAgent& repository, const CommitIDArray& commitIds)
{
    BucketIdHighWaterFile(repository.getRootPath()).raise(findWrittenBucketIdEnds(repository, commitIds));
}

// A discard must reach Ready even when the committed ids cannot be read: counting nothing as
// committed still raises the mark over every id the write area holds, and only raises it.
CommitIDArray committedIdsOrNone(const RepositoryAgent& repository)
{
    try {
        return CommitBucketIdFile(repository.getDataPath()).load();
    } catch (const orvik::exception::Exception& e) {
        ORVIK_LOG_WARNING("unreadable committed bucket ids, counting none as committed: %s", e.what());
        return CommitIDArray{};
    }
}

void checkNoFileLeft(const orvik::Path& writePath)
{
    const orvik::Path commitFile = getCommitFilePath(writePath);
    orvik::os::traverseDirectory(writePath, false, [&](const std::filesystem::directory_entry& entry) {
        const orvik::Path path(entry.path().string());
        if (!entry.is_directory() && path != commitFile) {
            ORVIK_THROW(orvik::exception::Exception, "Error: [%s] in @data_write not moved", path.c_str());
        }
    });
}

} // namespace

const char* AgentFileState_traits::to_string_or_throw(AgentFileState state)
{
    for (size_t i = 0; i < size; ++i) {
        if (values[i] == state) {
            return names[i];
        }
    }
    throw std::runtime_error("AgentFileState_traits::to_string_or_throw(): invalid argument");
}

AgentFileState AgentFileState_traits::from_string_view_or_throw(std::string_view name)
{
    for (size_t i = 0; i < size; ++i) {
        if (name == names[i]) {
            return values[i];
        }
    }
    throw std::runtime_error("AgentFileState_traits::from_string_view_or_throw(): invalid argument");
}

FlushStepHook setFlushStepHook(FlushStepHook hook)
{
    return flushStepHook.exchange(hook);
}

std::string AgentStateMachine::FileStateToStringImpl(FileState state)
{
    return AgentFileState_traits::to_string_or_throw(state);
}

AgentFileState AgentStateMachine::StringToFileStateImpl(const std::string& name)
{
    return AgentFileState_traits::from_string_view_or_throw(name);
}

std::set<AgentFileState> AgentStateMachine::GetAllowedNextStatesImpl(FileState state)
{
    using S = AgentFileState;
    switch (state) {
    case S::Ready:
        return {S::Write, S::Rebuild};
    case S::Write:
        return {S::WriteFlush, S::WriteClear, S::Rebuild};
    case S::WriteFlush:
        return {S::Write, S::WriteClear};
    case S::WriteClear:
        return {S::Ready};
    case S::Rebuild:
        return {S::RebuildFlush, S::RebuildClear};
    case S::RebuildFlush:
        return {S::RebuildClear};
    case S::RebuildClear:
        return {S::Ready, S::Write};
    }
    ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid currentState [%d]", static_cast<int>(state));
}

void AgentStateMachine::EnterState(const orvik::Path& path, FileState expectedState, FileState nextState)
{
    // What the commit step installs is on disk before the state file makes it the way forward.
    if (nextState == FileState::WriteFlush) {
        syncFileSystemOf(RepositoryAgent(path.dirname()).getDataPath());
    } else if (nextState == FileState::RebuildFlush) {
        syncFileSystemOf(RepositoryAgent(path.dirname()).getRootPath());
    }
    FileStateMachineTemplate::EnterState(path, expectedState, nextState);
}

orvik::Path AgentStateMachine::GetFlockPathImpl(const orvik::Path& stateFilePath)
{
    return orvik::Path(stateFilePath).concat(FileStateFlockPostfix);
}

void AgentStateMachine::WriteFlush(const RepositoryAgent& repository, bool isRollback)
{
    const orvik::Path writePath = repository.getDataWritePath();
    const orvik::Path dataPath = repository.getDataPath();
    const CommitSet items = LoadCommitInfo(repository);
    for (const CommitItem& item : items) {
        if (item.type != CommitType::Move) {
            ORVIK_THROW(orvik::exception::NoImplement, "commit type other than Move is not supported");
        }
        if (!item.path.contain(writePath)) {
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "commit path [%s] is not in write path [%s]",
                        item.path.c_str(), writePath.c_str());
        }
    }
    size_t moved = 0;
    for (const CommitItem& item : items) {
        ORVIK_LOG_INFO("write-flush commit item [%s]", item.path.c_str());
        const orvik::Path rel = item.path.relative(writePath);
        const orvik::Path destination = orvik::prepareDir(dataPath, rel);
        // A rename is atomic: a source still in place was not moved, whatever the destination holds.
        if (isRollback && !item.path.exists()) {
            ORVIK_LOG_WARNING("File[%s] was moved by last write-flush", destination.c_str());
            continue;
        }
        forceRename(item.path, destination);
        stepDone(++moved);
    }
    // A rollback goes on to discard the write area, whatever the commit left out: refusing it here
    // would leave a state that every later start fails on.
    if (!isRollback) {
        checkNoFileLeft(writePath);
    }
    // The moved names are on disk before the caller discards the commit file.
    syncFileSystemOf(dataPath);
}

void AgentStateMachine::WriteClear(const RepositoryAgent& repository)
{
    recordUsedBucketIds(repository, committedIdsOrNone(repository));
    moveToTrashBin(repository.getDataWritePath(), true, 0, dataTrashbin(repository), "");
}

void AgentStateMachine::RebuildFlush(const RepositoryAgent& repository)
{
    const orvik::Path rebuilt = rebuiltData(repository);
    if (!rebuilt.exists()) {
        // The swap completed before: R/@data is the rebuilt tree and must stay.
        ORVIK_LOG_WARNING("Rebuilt data [%s] was swapped in by last rebuild-flush", rebuilt.c_str());
        return;
    }
    moveToTrashBin(repository.getDataPath(), true, 0, rootTrashbin(repository), "");
    stepDone(1);
    forceRename(rebuilt, repository.getDataPath());
    // The swapped names are on disk before the caller discards the rebuild root.
    syncFileSystemOf(repository.getDataPath());
    stepDone(2);
}

void AgentStateMachine::RebuildClear(const RepositoryAgent& repository)
{
    moveToTrashBin(repository.getDataRebuildPath(), true, 0, rootTrashbin(repository), "");
}

AgentFileState AgentStateMachine::RollbackImpl(const orvik::Path& stateFilePath, const FileStateInfo& record)
{
    using S = AgentFileState;
    const RepositoryAgent repository(stateFilePath.dirname());
    switch (record.fileState) {
    case S::Ready:
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid rollback state ready");
    case S::Write: {
        const CommitIDArray commitIds = CommitBucketIdFile(repository.getDataPath()).load();
        // Before the meta forgets them.
        recordUsedBucketIds(repository, commitIds);
        for (size_t stream = 0; stream < commitIds.size(); ++stream) {
            rollbackBucketMeta(repository.getPoolPath(), static_cast<uint8_t>(stream), commitIds[stream]);
        }
        EnterStateDuringRollback(stateFilePath, S::Write, S::WriteClear);
        WriteClear(repository);
        return S::WriteClear;
    }
    case S::WriteFlush:
        WriteFlush(repository, true);
        EnterStateDuringRollback(stateFilePath, S::WriteFlush, S::WriteClear);
        WriteClear(repository);
        return S::WriteClear;
    case S::WriteClear:
        WriteClear(repository);
        return S::WriteClear;
    case S::Rebuild:
        EnterStateDuringRollback(stateFilePath, S::Rebuild, S::RebuildClear);
        RebuildClear(repository);
        return S::RebuildClear;
    case S::RebuildFlush:
        RebuildFlush(repository);
        EnterStateDuringRollback(stateFilePath, S::RebuildFlush, S::RebuildClear);
        RebuildClear(repository);
        return S::RebuildClear;
    case S::RebuildClear:
        RebuildClear(repository);
        return S::RebuildClear;
    }
    ORVIK_THROW(orvik::exception::InvalidArgument, "invalid rollback state unknown");
}

} // namespace DedupEngine::FileStateMachine
