/*
 * Turns a named request into one snapshot operation and prints the result on standard output as
 * JSON. File-scope action objects enter themselves in a shared name map as they are constructed,
 * and the dispatcher looks the name up there and calls Handle. Handle calls the matching Snapshot
 * function either directly or through runRedirected, which points descriptor 1 elsewhere during
 * the call. The answer may be written only once descriptor 1 is back in place. That descriptor
 * belongs to the whole process, so two redirected actions must not overlap.
 */
#include "action.h"

#include <Snapshot/platform/linux/snaptool.h>
#include <Snapshot/platform/snaptool.h>
#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>
#include <agent-backup-utils/utils/protobuf-json.h>
#include <agent-backup-utils/utils/utils.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

constexpr const char* kComponent = "default_component";

// Where the driver's standard output goes while it runs: a file without a name in a directory that only root can
// write, so that nobody can plant a link or a FIFO in its way or read what the driver printed.
constexpr const char* kRedirectDirectory = "/run";

int openUnnamedOutputFile()
{
    const int folder = ::open(kRedirectDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        return -1;
    }
    struct stat st {};
    int fd = -1;
    // Checks the opened directory itself, not its path, so the answer holds for the openat below.
    // Mode 0755 passes because 0755 & 0022 is 0; 0775 leaves 0020 and is refused, which returns
    // -1.
    if (::fstat(folder, &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        // EOPNOTSUPP means the file system has no O_TMPFILE, EISDIR that the kernel does not know
        // the flag. Only then is a named file made and unlinked at once; it lives on through its
        // descriptor. Other errors stay failures.
        if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
            std::string name = std::string(kRedirectDirectory) + "/snaptool-output.XXXXXX";
            fd = ::mkostemp(name.data(), O_CLOEXEC);
            if (fd >= 0) {
                ::unlink(name.c_str());
            }
        }
    }
    ::close(folder);
    return fd;
}

bool StdoutToTmpFile()
{
    // Text buffered before the switch still belongs to the real standard output, so it must leave
    // the buffer before dup2.
    std::fflush(stdout);
    const int fd = openUnnamedOutputFile();
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        AB_LOG_ERR(kComponent, "Failed to redirect stdout\n");
        return false;
    }
    ::close(fd);
    return true;
}

bool RestoreStdout(int saved_fd)
{
    // Pushes what the operation left in the stdio buffer into the unnamed file; flushed after
    // dup2, it would end up in the answer. On success saved_fd is closed and must not be used
    // again.
    std::fflush(stdout);
    if (::dup2(saved_fd, STDOUT_FILENO) < 0) {
        AB_LOG_ERR(kComponent, "Failed to restore stdout");
        return false;
    }
    ::close(saved_fd);
    return true;
}

template <typename Response> void outputResponse(const Response& response)
{
    const Json::Value json = agentbackuputils::JsonUtils::protobufToJson(response, true);
    const std::string text = json.toStyledString() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    AB_LOG_INFO(kComponent, "Response: %s", agentbackuputils::JsonUtils::ToString(json).c_str());
}

// Runs `operation` with standard output moved into an unnamed file, so that whatever the driver or the
// programs it starts print stays out of the answer; -1 without an answer when standard output cannot be
// moved aside or restored.
template <typename Response> int runRedirected(const std::function<Response()>& operation)
{
    // Fails when descriptor 1 is closed, so the unnamed file cannot be given number 1 and then be
    // closed by StdoutToTmpFile. Close-on-exec keeps the real output away from programs the
    // operation starts.
    const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved < 0) {
        AB_LOG_ERR(kComponent, "Failed to redirect stdout\n");
        return -1;
    }
    if (!StdoutToTmpFile()) {
        ::close(saved);
        return -1;
    }
    Response response;
    // Converting the request also happens inside the operation, so an exception from it passes
    // here too. Output is restored before the rethrow, and no answer is printed.
    try {
        response = operation();
    } catch (...) {
        RestoreStdout(saved);
        throw;
    }
    // The operation has already run at this point, so -1 does not mean that nothing changed. The
    // answer is held back because descriptor 1 may still lead to the unnamed file.
    if (!RestoreStdout(saved)) {
        return -1;
    }
    outputResponse(response);
    return 0;
}

template <typename Request> Request requestOf(const Json::Value& json)
{
    return agentbackuputils::JsonUtils::jsonToProtobuf<Request>(json);
}

class GetMountMap : public Action {
public:
    GetMountMap() : Action("get_mount_map") {}
    int Handle(Json::Value&, volatile sig_atomic_t*) override
    {
        // Runs without redirection, so anything getMountMap printed itself would land in front of
        // the answer.
        outputResponse(Snapshot::getMountMap());
        return 0;
    }
};

class GetSnapshotUuidFromVolumeName : public Action {
public:
    GetSnapshotUuidFromVolumeName() : Action("get_snapshot_uuid_from_volume_name") {}
    int Handle(Json::Value& request, volatile sig_atomic_t*) override
    {
        return runRedirected<snapshot::GetSnapshotUuidFromVolumeNameResponse>([&] {
            return Snapshot::getSnapshotUuidFromVolumeName(
                requestOf<snapshot::GetSnapshotUuidFromVolumeNameRequest>(request));
        });
    }
};

class RunSnapshot : public Action {
public:
    RunSnapshot() : Action("run_snapshot") {}
    int Handle(Json::Value& request, volatile sig_atomic_t* abort) override
    {
        // The abort flag is handed on only here; the other actions in this file ignore it.
        return runRedirected<snapshot::RunSnapshotResponse>(
            [&] { return Snapshot::runSnapshot(requestOf<snapshot::RunSnapshotRequest>(request), abort); });
    }
};

class UpdateDeviceSpecIsBootable : public Action {
public:
    UpdateDeviceSpecIsBootable() : Action("update_device_spec_is_bootable") {}
    int Handle(Json::Value& request, volatile sig_atomic_t*) override
    {
        outputResponse(
            Snapshot::updateDeviceSpecIsBootable(requestOf<snapshot::UpdateDeviceSpecIsBootableRequest>(request)));
        return 0;
    }
};

class NeedBackup : public Action {
public:
    NeedBackup() : Action("need_backup") {}
    int Handle(Json::Value& request, volatile sig_atomic_t*) override
    {
        outputResponse(Snapshot::needBackup(requestOf<snapshot::NeedBackupRequest>(request)));
        return 0;
    }
};

class RemapSnapshot : public Action {
public:
    RemapSnapshot() : Action("remap_snapshot") {}
    int Handle(Json::Value& request, volatile sig_atomic_t*) override
    {
        return runRedirected<snapshot::RemapSnapshotResponse>(
            [&] { return Snapshot::remapSnapshot(requestOf<snapshot::RemapSnapshotRequest>(request)); });
    }
};

class DeleteSnapshots : public Action {
public:
    DeleteSnapshots() : Action("delete_snapshots") {}
    int Handle(Json::Value& request, volatile sig_atomic_t*) override
    {
        return runRedirected<snapshot::DeleteSnapshotsResponse>([&] {
            snapshot::DeleteSnapshotsResponse response;
            // The outcome is delivered through the response argument. Handle's 0 says only that an
            // answer was printed, so callers must read the response.
            Snapshot::deleteSnapshots(requestOf<snapshot::DeleteSnapshotsRequest>(request), response);
            return response;
        });
    }
};

class TransitionSnapshot : public Action {
public:
    TransitionSnapshot() : Action("transition_snapshot") {}
    int Handle(Json::Value& request, volatile sig_atomic_t*) override
    {
        return runRedirected<snapshot::TransitionSnapshotResponse>([&] {
            snapshot::TransitionSnapshotResponse response;
            // Only the id is taken from the request. A false result still makes Handle return 0,
            // with success unset in the answer.
            response.set_success(
                Snapshot::transitionSnapshot(requestOf<snapshot::TransitionSnapshotRequest>(request).snapshot_id()));
            return response;
        });
    }
};

// Nothing refers to these objects by name, yet constructing them is what registers the actions;
// removing one makes its name unknown to the dispatcher.
const GetMountMap getMountMapAction;
const GetSnapshotUuidFromVolumeName getSnapshotUuidFromVolumeNameAction;
const RunSnapshot runSnapshotAction;
const UpdateDeviceSpecIsBootable updateDeviceSpecIsBootableAction;
const NeedBackup needBackupAction;
const RemapSnapshot remapSnapshotAction;
const DeleteSnapshots deleteSnapshotsAction;
const TransitionSnapshot transitionSnapshotAction;

} // namespace

Action::Action(std::string type) : _type(std::move(type))
{
    // Only the pointer and the already initialised _type are used here. The derived part does not
    // exist yet, so Handle must not be called during registration.
    RegisterHandler(this);
}

Action::~Action()
{
    UnregisterHandler(this);
}

std::map<std::string, Action*>& Action::GetHandlerMap()
{
    // Built on first use, inside the first Action constructor, so it exists whatever the
    // initialisation order of the files. It is also destroyed after the static actions, whose
    // destructors still erase from it.
    static std::map<std::string, Action*> handlers;
    return handlers;
}

void Action::RegisterHandler(Action* action)
{
    // Names must be unique: a second action of the same name replaces the first, and destroying
    // either one erases the entry. The map does not own the actions.
    GetHandlerMap()[action->GetType()] = action;
}

void Action::UnregisterHandler(Action* action)
{
    GetHandlerMap().erase(action->GetType());
}

int Action::dispatcher(const std::string& name, Json::Value& request, volatile sig_atomic_t* abort)
{
    const auto& handlers = GetHandlerMap();
    // Uses find because operator[] would insert a null action for an unknown name.
    const auto found = handlers.find(name);
    if (found == handlers.end()) {
        throw agentbackuputils::exception::InvalidArgument("Not defined action: [%s]", name.c_str());
    }
    return found->second->Handle(request, abort);
}

std::string Action::getActionString()
{
    std::string names;
    for (const auto& [name, action] : GetHandlerMap()) {
        // The separator is added only once names holds text: "delete_snapshots" first, then
        // "delete_snapshots, get_mount_map".
        names += (names.empty() ? "" : ", ") + name;
    }
    return names;
}
