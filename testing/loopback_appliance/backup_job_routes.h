// The management routes of backup jobs, answered as a server that accepts every job.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "orvik/threads/annotated_mutex.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/loopback_management_rest.h"
#include "palisor/testing/stateful_backup_service.h"

namespace palisor::testing {

// Each backup gets a running task and a version of its own. As the appliance does, the server creates the running task
// when it answers the backup's start and lists it from then on until the finish, its stream token empty until the
// agent has asked for one; it hands that token over in two steps: the agent asks for it and puts its job back, then
// the running tasks it is told to fetch carry it; each request gets a token of its own. The server's job queue runs the
// stream at once; a finished job leaves no running task, and the agent is told to fetch its result. A finish is
// answered, and the task's result given, with the status the agent reported; a later finish of the same version (an
// agent that never saw the answer sends it again) is answered with the status it reports, which the version's result
// then gives, and changes nothing else: no new backup, the bases and the read bytes as they were.
// The closed images of the last backup reported complete are the bases of the later ones (per image the file that
// backup wrote last); the next backup's running task is ready after each backup's finish.
class BackupJobRoutes {
public:
    BackupJobRoutes(LoopbackManagementRest& management, LoopbackBackupServer& server,
                    const StatefulBackupService& repository, const LoopbackManagementRest::DeviceAccount& device,
                    std::string taskUuid);
    ~BackupJobRoutes();
    BackupJobRoutes(const BackupJobRoutes&) = delete;
    BackupJobRoutes& operator=(const BackupJobRoutes&) = delete;

    // What the finished backups read from their volumes, as their first finish reports say.
    uint64_t readBytes() const;
    // From now on the server refuses finish reports with `refusal`: with `resentOnly` those of a version it took
    // already (it ended the version's task then), else each of the current backup, whose task it drops at the first,
    // as after an administrator removed it: from then on it lists the task no more, and the next backup gets a new one.
    void refuseFinishes(LoopbackManagementRest::Answer refusal, bool resentOnly);

private:
    // The next backup's running task, for the backup request that follows.
    void startNext();
    void watch(const std::stop_token& stop);
    // The answers made from the current backup's state.
    LoopbackManagementRest::Answer startAnswer();
    LoopbackManagementRest::Answer runningTasksAnswer();
    void answerTaskResult(int status);
    // The images of a complete version, from the files it wrote in order, as the base objects of the next backups.
    void answerBaseObjects(const std::vector<std::string>& versionFiles);
    // The answer to a finish of `version` that the server refuses, none when it takes it.
    std::optional<LoopbackManagementRest::Answer> refusalOf(const std::string& version) ORVIK_REQUIRES(_mutex);
    // A server event for the agent's next pull.
    void tellAgent(const std::string& action);
    uint64_t currentBackup();

    LoopbackManagementRest& _management;
    LoopbackBackupServer& _server;
    const StatefulBackupService& _repository;
    const LoopbackManagementRest::DeviceAccount _device;
    const std::string _taskUuid;
    // Taken inside the management service's lock by its answers: never held while calling into it.
    orvik::threads::Mutex _mutex;
    // The current backup, 1 for the first; the watcher moves on to the next.
    uint64_t _backup ORVIK_GUARDED_BY(_mutex) = 0;
    // Its running task is listed: from the start's answer until the finish's.
    bool _listed ORVIK_GUARDED_BY(_mutex) = false;
    // Where each finished version's status is in `_finishStatuses`: the status of its latest finish, in the order the
    // versions finished.
    std::map<std::string, size_t> _finishedVersions ORVIK_GUARDED_BY(_mutex);
    std::vector<int> _finishStatuses ORVIK_GUARDED_BY(_mutex);
    // The token its running task carries, empty until the agent asked for one.
    std::string _streamToken ORVIK_GUARDED_BY(_mutex);
    // The stream token requests answered so far.
    uint64_t _tokensGiven ORVIK_GUARDED_BY(_mutex) = 0;
    // The answer to the finish reports refused, none while they are taken; which ones, and the backups dropped so.
    std::optional<LoopbackManagementRest::Answer> _finishRefusal ORVIK_GUARDED_BY(_mutex);
    bool _refuseResentOnly ORVIK_GUARDED_BY(_mutex) = false;
    std::string _refusedVersion ORVIK_GUARDED_BY(_mutex);
    uint64_t _droppedBackups ORVIK_GUARDED_BY(_mutex) = 0;
    std::jthread _watcher;
};

} // namespace palisor::testing
