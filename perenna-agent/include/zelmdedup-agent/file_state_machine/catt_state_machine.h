// The phase of a copy repository's chunk address translation table and the process that put it
// there, in <root>/@data/catt_file_state (magic "rSta", version 0.0) with the lock file
// catt_file_state.flock. Ready, then Write while copy streams run; each commit passes WriteFlush
// between its sync and the end of its renames. A start that finds Write or WriteFlush left by a
// writer that is gone finishes the interrupted commit, if any, and discards the write pool.
#pragma once

#include <set>
#include <string>

#include "zelmdedup-engine/file_state_machine/file_state_machine.h"
#include "zelmdedup-engine/repository_file_header.h"

namespace DedupAgent::FileStateMachine {

using DedupEngine::FileStateMachine::BasicFileState;

class ChunkAddressTranslationTableStateHeader : public DedupEngine::RepoJsonFileHeader {
public:
    static constexpr DedupEngine::MagicType _CattMagic = DedupEngine::makeMagic("rSta");
    using FileStateVersion = DedupEngine::FileVersionTemplate<0, 0>;

    ChunkAddressTranslationTableStateHeader() : RepoJsonFileHeader(_CattMagic, 0, 0) {}
    ChunkAddressTranslationTableStateHeader(const orvik::ScopedFd& fd, DedupEngine::OpenAction action)
        : RepoJsonFileHeader(fd, _CattMagic, FileStateVersion(), action)
    {}
};

class ChunkAddressTranslationTableStateMachine
    : public DedupEngine::FileStateMachine::FileStateMachineTemplate<
          ChunkAddressTranslationTableStateMachine, ChunkAddressTranslationTableStateHeader, BasicFileState> {
public:
    using FileState = BasicFileState;

    static std::string FileStateToStringImpl(FileState state);
    static FileState StringToFileStateImpl(const std::string& name);
    static std::set<FileState> GetAllowedNextStatesImpl(FileState state);
    static orvik::Path GetFlockPathImpl(const orvik::Path& fileStatePath);
    // Returns WriteClear.
    static FileState RollbackImpl(const orvik::Path& fileStatePath, const FileStateInfo& info);
};

// Moves <root>/@data/@data_write/Pool into <root>/@data/trashbin; a missing write pool is fine.
void clear_copy_write_repo(const orvik::Path& copyRepoRoot);

// The part of a copy repository's creation that belongs to the table: the pool, then the state
// file in Ready with no owner and its empty lock file; an existing state file is refused.
void create_catt_file_state(const orvik::Path& copyRepoRoot);

} // namespace DedupAgent::FileStateMachine
