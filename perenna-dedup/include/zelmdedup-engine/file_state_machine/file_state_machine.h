// Restartable multi-step procedures over a directory tree. A state file beside the data records
// the step reached and the process that owns it; a lock file serialises changes of that record;
// a state is entered only from the state the caller expects and only along an allowed edge; and a
// process that starts afresh from Ready while a dead process (or itself) left an unfinished state
// first rolls that state back with the concrete machine's RollbackImpl.
//
// DerivedType supplies, as public statics: FileStateToStringImpl, StringToFileStateImpl,
// GetAllowedNextStatesImpl, GetFlockPathImpl and RollbackImpl.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/logger.h"
#include "orvik/path.h"
#include "orvik/process/process.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/file_state_machine/file_state_file.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine::FileStateMachine {

enum class BasicFileState : uint8_t { Ready = 1, Write = 2, WriteFlush = 4, WriteClear = 8 };

template <typename DerivedType, typename FileStateType> struct FileStateInfoTemplate {
    static constexpr size_t MemberCount = 3;
    static constexpr auto ReadyState = static_cast<FileStateType>(1);

    const FileStateType fileState;
    // -1 and an empty command when nobody owns the state.
    const pid_t lastAccessedPid;
    const std::string command;

    bool hasOwner() const { return lastAccessedPid > 0 || !command.empty(); }
    bool isOwnedByCaller() const { return orvik::process::isCurrentProcessMatch(lastAccessedPid, command); }

    static FileStateInfoTemplate CreateFromJson(const Json::Value& json)
    {
        if (!json.isArray() || json.size() != MemberCount) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "invalid file state [%u], should be [%zu] entries.",
                        json.isArray() ? json.size() : 0U, MemberCount);
        }
        if (!json[0].isString() || !json[1].isInt() || !json[2].isString()) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "invalid file state isString[%d], isInt[%d], isString[%d]",
                        static_cast<int>(json[0].isString()), static_cast<int>(json[1].isInt()),
                        static_cast<int>(json[2].isString()));
        }
        return {DerivedType::StringToFileStateImpl(json[0].asString()), static_cast<pid_t>(json[1].asInt()),
                json[2].asString()};
    }

    // A normal entry into Ready frees the record; every other write names the caller.
    static FileStateInfoTemplate CreateForFileState(FileStateType state, bool isRollback)
    {
        if (state != ReadyState || isRollback) {
            return {state, currentPid(), currentCommand()};
        }
        return {state, -1, std::string()};
    }

    Json::Value toJson() const
    {
        Json::Value json(Json::arrayValue);
        json.append(DerivedType::FileStateToStringImpl(fileState));
        json.append(Json::Int(lastAccessedPid));
        json.append(command);
        return json;
    }
};

template <typename DerivedType, typename HeaderType, typename FileStateType> class FileStateMachineTemplate {
public:
    using FileStateInfo = FileStateInfoTemplate<DerivedType, FileStateType>;
    static constexpr auto ReadyState = static_cast<FileStateType>(1);

    // Once, with the repository: the free Ready record, then the lock file.
    static void CreateFileState(const orvik::Path& path)
    {
        _refuseExisting(path);
        _WriteFileStateInfo(path, ReadyState, false);
        _CreateFlockFile(path);
    }

    // Recreates a lost state file in the free Ready record; a lock held elsewhere fails at once.
    static void RebuildFileState(const orvik::Path& path)
    {
        _refuseExisting(path);
        const orvik::Path flockPath = DerivedType::GetFlockPathImpl(path);
        if (!flockPath.exists()) {
            ORVIK_LOG_INFO("Flock file [%s] not exist, create it", flockPath.c_str());
            _CreateFlockFile(path);
        }
        const orvik::ScopedFlock lock(flockPath, LOCK_EX | LOCK_NB, true);
        _WriteFileStateInfo(path, ReadyState, false);
    }

    static void EnterState(const orvik::Path& path, FileStateType expectedState, FileStateType nextState)
    {
        _EnterStateImpl(path, expectedState, nextState, false);
    }

    // Rolls back, or completes, a state that no live process works on and leaves Ready named by the
    // caller, as a rollback does; a Ready record stays as it is, a state another live process owns
    // fails ServerBusy.
    static void FinishUnfinishedState(const orvik::Path& path)
    {
        std::optional<FileStateInfo> unfinished;
        {
            const orvik::ScopedFlock lock(DerivedType::GetFlockPathImpl(path), LOCK_EX, true);
            const FileStateInfo record = _LoadFileStateInfo(path, OpenAction::Control);
            _CheckFileStateInfo(record);
            if (record.fileState == ReadyState) {
                return;
            }
            _WriteFileStateInfo(path, record.fileState, false);
            unfinished.emplace(record);
        }
        _rollBack(path, *unfinished);
    }

    // Makes the caller the owner of whatever state the record shows and returns it.
    static FileStateType TakeOwnership(const orvik::Path& path) { return _TakeOwnershipImpl(path); }

    static FileStateInfo LoadFileStateInfo(const orvik::Path& path)
    {
        return _LoadFileStateInfo(path, OpenAction::Read);
    }

protected:
    // Inside RollbackImpl: names the caller even in Ready and never starts a rollback of its own.
    static void EnterStateDuringRollback(const orvik::Path& path, FileStateType expectedState, FileStateType nextState)
    {
        _EnterStateImpl(path, expectedState, nextState, true);
    }

private:
    static void _refuseExisting(const orvik::Path& path)
    {
        if (path.exists()) {
            ORVIK_THROW(orvik::exception::FileExist, "file [%s] should not exist", path.c_str());
        }
    }

    static void _CreateFlockFile(const orvik::Path& path) { createFlockFile(DerivedType::GetFlockPathImpl(path)); }

    static uint64_t _GetAllowedNextStatesFlag(FileStateType state)
    {
        uint64_t flag = 0;
        for (const FileStateType next : DerivedType::GetAllowedNextStatesImpl(state)) {
            flag |= static_cast<uint64_t>(next);
        }
        return flag;
    }

    static void _WriteFileStateInfo(const orvik::Path& path, FileStateType state, bool isRollback)
    {
        const std::string body = orvik::fmt::to_string(FileStateInfo::CreateForFileState(state, isRollback).toJson());
        HeaderType header;
        writeStateFile(path, header, body);
    }

    static FileStateInfo _LoadFileStateInfo(const orvik::Path& path, OpenAction openAction)
    {
        const orvik::ScopedFd file(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        const HeaderType header(file, openAction);
        return FileStateInfo::CreateFromJson(orvik::fmt::to_json(readStateBody(file, header)));
    }

    static int _value(FileStateType state) { return static_cast<int>(state); }

    static bool _IsFileStateTransitionValid(const FileStateInfo& record, FileStateType expected, FileStateType next)
    {
        if ((_GetAllowedNextStatesFlag(expected) & static_cast<uint64_t>(next)) == 0) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "invalid next state based on expected current state [%d]",
                        _value(expected));
        }
        if (record.fileState != expected) {
            if (expected == ReadyState) {
                return false;
            }
            ORVIK_THROW(orvik::exception::InvalidArgument, "expected state mismatch, expected[%d], actual[%d]",
                        _value(expected), _value(record.fileState));
        }
        if (record.hasOwner()) {
            if (expected == ReadyState || record.isOwnedByCaller()) {
                return true;
            }
            ORVIK_THROW(orvik::exception::InvalidArgument,
                        "invalid state change by new process but not starting from Ready, expected[%d], actual[%d]",
                        _value(expected), _value(record.fileState));
        }
        if (expected == ReadyState) {
            return true;
        }
        ORVIK_THROW(orvik::exception::Exception, "invalid pid and command for non-Ready state");
    }

    static void _CheckFileStateBusy(const FileStateInfo& record)
    {
        if (record.hasOwner() && !record.isOwnedByCaller() &&
            orvik::process::isAliveWithName(record.lastAccessedPid, record.command)) {
            ORVIK_THROW(orvik::exception::DedupEngine::ServerBusy, "pid[%d] busy doing action[%d]",
                        static_cast<int>(record.lastAccessedPid), _value(record.fileState));
        }
    }

    static void _CheckFileStateInfo(const FileStateInfo& record)
    {
        if (record.fileState != ReadyState && (record.lastAccessedPid <= 0 || record.command.empty())) {
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException,
                        "unknown condition, 0 >= pid [%d] ? command [%s]", static_cast<int>(record.lastAccessedPid),
                        record.command.c_str());
        }
        _CheckFileStateBusy(record);
    }

    static void _EnterStateImpl(const orvik::Path& path, FileStateType expected, FileStateType next, bool isRollback)
    {
        for (;;) {
            std::optional<FileStateInfo> unfinished;
            {
                const orvik::ScopedFlock lock(DerivedType::GetFlockPathImpl(path), LOCK_EX, true);
                const FileStateInfo record = _LoadFileStateInfo(path, OpenAction::Control);
                _CheckFileStateInfo(record);
                if (_IsFileStateTransitionValid(record, expected, next)) {
                    _WriteFileStateInfo(path, next, isRollback);
                    return;
                }
                if (isRollback) {
                    ORVIK_THROW(orvik::exception::DedupEngine::DedupException,
                                "Incorrect implementation for rollback from state[%d]", _value(record.fileState));
                }
                // The caller owns the unfinished state from here on, so nobody else starts on it.
                _WriteFileStateInfo(path, record.fileState, false);
                unfinished.emplace(record);
            }
            _rollBack(path, *unfinished);
        }
    }

    // The caller owns the unfinished state.
    static void _rollBack(const orvik::Path& path, const FileStateInfo& unfinished)
    {
        const FileStateType reached = DerivedType::RollbackImpl(path, unfinished);
        EnterStateDuringRollback(path, reached, ReadyState);
    }

    static FileStateType _TakeOwnershipImpl(const orvik::Path& path)
    {
        const orvik::ScopedFlock lock(DerivedType::GetFlockPathImpl(path), LOCK_EX, true);
        const FileStateInfo record = _LoadFileStateInfo(path, OpenAction::Control);
        _CheckFileStateInfo(record);
        _WriteFileStateInfo(path, record.fileState, false);
        return record.fileState;
    }
};

} // namespace DedupEngine::FileStateMachine
