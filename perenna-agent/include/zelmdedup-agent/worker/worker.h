// The core of the worker process: serves every backup stream of one repository root over Unix
// sockets, owns what the streams share (engine state, one stage pool per stage type), publishes
// itself in the root's status file and ends the process when no stream is left, on SIGTERM or
// SIGINT, or after an error.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "orvik/transfer_agent/rate_limiter.h"
#include "zelmdedup-agent/backup/progress.h"
#include "zelmdedup-agent/worker/server.h"
#include "zelmdedup-agent/worker/worker_session.h"
#include "zelmdedup-engine/module/module.h"
#include "zelmdedup-engine/parallel/thread_pool.h"

namespace DedupAgent {

inline constexpr const char* WORKER_BIN_NAME = "PalisorProxy";

namespace Worker {

// Logs what the pointer holds, whatever it is.
void log_err(std::exception_ptr eptr);

class Worker : public Server {
public:
    // Exit statuses of the process: it stopped as it should, or because of an error.
    static constexpr int ExitNormal = 0;
    static constexpr int ExitError = 1;
    // At most this many stream sessions live at once.
    static constexpr int MaxStreams = 255;

    Worker(const std::string& controlSockfile, const std::string& streamSockfilePrefix, const orvik::Path& root,
           StreamOperationMode mode, orvik::AuthInfo::AuthType authType);
    ~Worker() override;

    // The socket path on which the new stream session waits for its client.
    orvik::Path createBackupSession();
    Backup::StreamProgress getStreamProgress(uint8_t streamId);
    void changeUploadRate(uint8_t streamId, const std::vector<orvik::TimeRate>& timeRates) const;
    WorkerSession* findStream(uint8_t streamId) const;
    // The stage type of each pool, in order; creates the pools when there are none.
    std::vector<ModuleType> testThreadsType();

private:
    std::shared_ptr<Session> createControlSession(uint64_t sessionId) override;
    void doBeforeRun() override;
    void beforeSessionRemove(const std::shared_ptr<Session>& session) override;
    void afterSessionRemove() override;
    // The server's unrecoverable errors.
    void stopProcess() override;
    [[noreturn]] void stopProcess(int exitStatus);

    uint64_t addStream(const std::shared_ptr<Session>& newSession);
    void removeStreamIfAddFailed(const std::shared_ptr<Session>& newSession);
    void prepareThreadPool(std::vector<std::shared_ptr<Parallel::ThreadPool>>& tpools);
    void sigHandler(const boost::system::error_code& error, int signum);
    void threadPoolErrCB(std::exception_ptr eptr);
    void _notifyAllSessionsToStop(bool isCriticalError);
    void startStopProcessTimer();

    struct impl;
    std::unique_ptr<impl> _pImpl;
};

} // namespace Worker

} // namespace DedupAgent
