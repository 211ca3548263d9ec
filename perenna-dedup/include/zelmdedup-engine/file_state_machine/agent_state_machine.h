// The agent repository's write and rebuild procedures as a file state machine. A backup stages new
// files in R/@data/@data_write and lists them in the commit file; WriteFlush moves them into
// R/@data. A rebuild builds R/@data_rebuild/@data and RebuildFlush swaps it in. The state file is
// R/agent_file_state (magic "aGst", version 0.0) with the lock file R/agent_file_state.flock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "zelmdedup-engine/file_state_machine/file_state_machine.h"
#include "zelmdedup-engine/repository_file_header.h"

namespace DedupEngine {
class RepositoryAgent;
}

namespace DedupEngine::FileStateMachine {

enum class AgentFileState : uint8_t {
    Ready = 0x01,
    Write = 0x02,
    WriteFlush = 0x04,
    WriteClear = 0x08,
    Rebuild = 0x10,
    RebuildFlush = 0x20,
    RebuildClear = 0x40,
};

struct AgentFileState_traits {
    static constexpr size_t size = 7;
    static constexpr AgentFileState values[size] = {
        AgentFileState::Ready,   AgentFileState::Write,        AgentFileState::WriteFlush,  AgentFileState::WriteClear,
        AgentFileState::Rebuild, AgentFileState::RebuildFlush, AgentFileState::RebuildClear};
    static constexpr const char* names[size] = {"Ready",   "Write",        "WriteFlush",  "WriteClear",
                                                "Rebuild", "RebuildFlush", "RebuildClear"};

    // std::runtime_error for a value or a name outside the seven.
    static const char* to_string_or_throw(AgentFileState state);
    static AgentFileState from_string_view_or_throw(std::string_view name);
};

inline constexpr const char* FileStateFlockPostfix = ".flock";

class AgentStateHeader : public RepoJsonFileHeader {
public:
    static constexpr MagicType _RepoMagic = makeMagic("aGst");
    static constexpr uint16_t _Major = 0;
    static constexpr uint16_t _Minor = 0;
    using FileStateVersion = FileVersionTemplate<_Major, _Minor>;

    AgentStateHeader() : RepoJsonFileHeader(_RepoMagic, _Major, _Minor) {}
    AgentStateHeader(const orvik::ScopedFd& fd, OpenAction action)
        : RepoJsonFileHeader(fd, _RepoMagic, FileStateVersion(), action)
    {}
};

class AgentStateMachine : public FileStateMachineTemplate<AgentStateMachine, AgentStateHeader, AgentFileState> {
public:
    using FileState = AgentFileState;

    // Entering WriteFlush first syncs the repository's file system once, so that after a power cut
    // the commit file and the staged files it names are whole before any of them is moved.
    static void EnterState(const orvik::Path& path, FileState expectedState, FileState nextState);

    static std::string FileStateToStringImpl(FileState state);
    static FileState StringToFileStateImpl(const std::string& name);
    static std::set<FileState> GetAllowedNextStatesImpl(FileState state);
    static orvik::Path GetFlockPathImpl(const orvik::Path& stateFilePath);
    // R is the directory of the state file. Returns WriteClear or RebuildClear.
    static FileState RollbackImpl(const orvik::Path& stateFilePath, const FileStateInfo& record);

    // Moves every commit item from the write area into R/@data; a file it leaves there fails it. A
    // rollback moves each item whose source is still in the write area (a rename either happened or
    // did not), skips the rest and leaves other files to the write area's discard.
    static void WriteFlush(const RepositoryAgent& repository, bool isRollback);
    // Records the bucket ids the discarded work used before it goes to the trash bin.
    static void WriteClear(const RepositoryAgent& repository);
    // Swaps R/@data_rebuild/@data in; once that tree is gone the swap is complete.
    static void RebuildFlush(const RepositoryAgent& repository);
    static void RebuildClear(const RepositoryAgent& repository);
};

// Test seam: called after each rename of WriteFlush and RebuildFlush with the number done so far,
// so that a test can stop the process between two of them. Returns the previous hook; null is none.
using FlushStepHook = void (*)(size_t stepsDone);
FlushStepHook setFlushStepHook(FlushStepHook hook);

} // namespace DedupEngine::FileStateMachine
