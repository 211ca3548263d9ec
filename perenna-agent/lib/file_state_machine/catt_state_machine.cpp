#include "zelmdedup-agent/file_state_machine/catt_state_machine.h"

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "zelmdedup-agent/copy/chunk_address_translation_table.h"
#include "zelmdedup-agent/copy/copy_repository_locations.h"
#include "zelmdedup-engine/file_state_machine/agent_state_machine.h"
#include "zelmdedup-engine/repository/repository_agent.h"
#include "zelmdedup-engine/repository/trash_bin.h"

namespace DedupAgent::FileStateMachine {

namespace {

using S = BasicFileState;

struct StateName {
    S state;
    const char* name;
};

constexpr StateName StateNames[] = {
    {S::Ready, "ready"}, {S::Write, "write"}, {S::WriteFlush, "write-flush"}, {S::WriteClear, "write-clear"}};

} // namespace

std::string ChunkAddressTranslationTableStateMachine::FileStateToStringImpl(FileState state)
{
    for (const StateName& entry : StateNames) {
        if (entry.state == state) {
            return entry.name;
        }
    }
    ORVIK_THROW(orvik::exception::InvalidArgument, "invalid file state [%d]", static_cast<int>(state));
}

BasicFileState ChunkAddressTranslationTableStateMachine::StringToFileStateImpl(const std::string& name)
{
    for (const StateName& entry : StateNames) {
        if (name == entry.name) {
            return entry.state;
        }
    }
    ORVIK_THROW(orvik::exception::InvalidArgument, "invalid file state string [%s]", name.c_str());
}

std::set<BasicFileState> ChunkAddressTranslationTableStateMachine::GetAllowedNextStatesImpl(FileState state)
{
    switch (state) {
    case S::Ready:
        return {S::Write};
    case S::Write:
        return {S::WriteFlush, S::WriteClear};
    case S::WriteFlush:
        return {S::Write, S::WriteClear};
    case S::WriteClear:
        return {S::Ready};
    }
    ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid currentState [%d]", static_cast<int>(state));
}

orvik::Path ChunkAddressTranslationTableStateMachine::GetFlockPathImpl(const orvik::Path& fileStatePath)
{
    return orvik::Path(fileStatePath).concat(DedupEngine::FileStateMachine::FileStateFlockPostfix);
}

BasicFileState ChunkAddressTranslationTableStateMachine::RollbackImpl(const orvik::Path& fileStatePath,
                                                                      const FileStateInfo& info)
{
    const orvik::Path root = Copy::getCopyRepoRootByCattFileState(fileStatePath);
    switch (info.fileState) {
    case S::Ready:
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid rollback state ready");
    case S::Write:
        EnterStateDuringRollback(fileStatePath, S::Write, S::WriteClear);
        clear_copy_write_repo(root);
        return S::WriteClear;
    case S::WriteFlush:
        // The interrupted commit was durable: its files reach the pool before the rest is dropped.
        Copy::ChunkAddressTranslationTable(root).rollback();
        EnterStateDuringRollback(fileStatePath, S::WriteFlush, S::WriteClear);
        clear_copy_write_repo(root);
        return S::WriteClear;
    case S::WriteClear:
        clear_copy_write_repo(root);
        return S::WriteClear;
    }
    ORVIK_THROW(orvik::exception::InvalidArgument, "invalid rollback state unknown");
}

void clear_copy_write_repo(const orvik::Path& copyRepoRoot)
{
    const DedupEngine::RepositoryAgent repository(copyRepoRoot);
    DedupEngine::moveToTrashBin(repository.getPoolWritePath(), true, 0, repository.getTrashbinPath(), "");
}

void create_catt_file_state(const orvik::Path& copyRepoRoot)
{
    DedupEngine::RepositoryAgent(copyRepoRoot).prepareDataPool();
    ChunkAddressTranslationTableStateMachine::CreateFileState(Copy::getCattFileStatePath(copyRepoRoot));
}

} // namespace DedupAgent::FileStateMachine
