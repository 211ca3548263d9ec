// The one way user-visible log entries are written: each entry is announced (to the local log callback and the
// system log) and/or queued for the management server, as its caller chooses. Lock-free: the callback is set once
// at start, before the worker threads, and only read afterwards.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>

#include "records/backup_restore_event.h"
#include "records/client_log.h"

class ClientLogService {
public:
    using LogCallback = std::function<int(const ClientLog&)>;

    static ClientLogService& getInstance();
    virtual ~ClientLogService() = default;

    void setLogCallback(LogCallback callback);
    // -1, with nothing announced or queued, unless the body is null or an object.
    int insertActivityLog(int logType, const Json::Value& body, bool queue, bool announce);
    // The body gets the event's "id", "running_task_id", "task_uuid" and "result_uuid", replacing the caller's;
    // the system log receives the parameters as given.
    int insertRunningTaskLog(int logType, const Json::Value& params, const BackupRestoreEvent& event, bool queue,
                             bool announce);
    int insertRunningTaskLog(int64_t time, int logType, const Json::Value& params, const BackupRestoreEvent& event,
                             bool queue, bool announce);

    ClientLogService(const ClientLogService&) = delete;
    ClientLogService& operator=(const ClientLogService&) = delete;

private:
    ClientLogService() = default;

    // Without a callback nothing is announced, the system log included.
    void announce(const ClientLog& entry, const Json::Value& syslogBody) const;

    LogCallback _logCallback;
};
