// One backup stream inside the worker: a session that listens on a socket of its own, accepts a
// single client there and serves the stream's commands on an event loop with a thread of its own.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <json/value.h>

#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "orvik/transfer_agent/rate_limiter.h"
#include "zelmdedup-agent/backup/progress.h"
#include "zelmdedup-agent/worker/worker_session_lib.h"
#include "zelmdedup-engine/parallel/notify.h"
#include "zelmdedup-engine/parallel/thread_pool.h"
#include "zelmdedup-engine/worker/records.h"
#include "zelmdedup-engine/worker/session.h"

namespace DedupAgent {
class EngineState;
}

namespace DedupAgent::Worker {

class WorkerSession : public Session {
public:
    using SESSION_STATE = Worker::SESSION_STATE;

    // Listens on `socketPath`, which must exist as a file, and starts the loop thread; a thread
    // that cannot be started fails the construction.
    WorkerSession(const orvik::Path& socketPath, std::shared_ptr<EngineState> pEngineState,
                  const std::vector<std::shared_ptr<Parallel::ThreadPool>>& tpools);
    ~WorkerSession() override;

    // Arms the single accept; `sessionDoneNotify` reports the end of the session, once.
    void init(std::unique_ptr<Parallel::Notify>&& sessionDoneNotify);

    // Safe from the worker's thread: the id is published once the stream state is complete.
    bool hasStreamID() const;
    uint8_t getStreamID() const;
    // From any thread.
    void notifyToEnd();
    // Drops the write buffer (its file goes with it); a second call does nothing.
    void releaseBeforeExit();
    Backup::StreamProgress getStreamProgress() const;
    void changeUploadRate(const std::vector<orvik::TimeRate>& timeRates);
    // Removes the stream's working directory, unless the session failed.
    void clearWorkingFiles();

    std::string name() const;
    SESSION_STATE getState() const;
    orvik::AuthInfo getAuth() const;

    struct impl;

private:
    void readReq(int cmd, async_cb cb, req_handlers& handlers) override;
    void registerReq(req_handlers& handlers) override;
    void endSession() override;

    void _runLoop();
    void _handleAcceptCb(const boost::system::error_code& error);
    void _checkConnectionAcceptCb(Request& req, Response& resp);

    // Opening (worker_session_open.cpp).
    static std::string GetSharedMemName(const std::string& rootPath, const WorkerSession* identifier);
    void _openStreamCb(Request& req, Response& resp);
    std::tuple<std::string, size_t, size_t> _prepareWriteStream(const RequestCmd::OpenWorkerStream& req,
                                                                orvik::AuthInfo::AuthType authType);
    void _openCb(Request& req, Response& resp);

    // Writing and closing files (worker_session_write.cpp).
    void _writeShmCb(Request& req, Response& resp);
    void _writeCloneCb(Request& req, Response& resp);
    void _closeCb(Request& req, Response& resp);
    void _readCb(Request& req, Response& resp);
    void _readDoneCb(const Json::Value& in);
    // Logs an error of a command once per session and turns any exception into a pointer.
    std::exception_ptr _commandError(bool logOnce);

    // The chain's notifications and the flush (worker_session_flow.cpp).
    void _noJobCb();
    void _detachDoneCb(int stageId);
    void _errCb(std::exception_ptr eptr);
    // A notification that cannot come in this state keeps its error and ends the session.
    void _failImpossible(const char* state);
    void _endOnImpossible(std::exception_ptr eptr);
    bool _flush();
    bool _stepFlush();
    void _doFlushDoneEvent(std::exception_ptr eptr);
    void _getStatisticCb(Request& req, Response& resp);

    // Checkpoints (worker_session_checkpoint.cpp).
    void _checkpointCb(Request& req, Response& resp);
    void _checkpointStartCb(RequestCmd::CheckPoint& req, ResponseCmd::CheckPoint& resp);
    void _checkpointFlushDoneCb(std::exception_ptr eptr);
    // Answers the checkpoint that ended and starts the next queued command.
    void _checkpointDoneCb(std::exception_ptr outcome);
    // Commits; false when the session ends and the queue stays.
    bool _checkpointEndCb(std::exception_ptr eptr);
    void _queueSequentialCommand(std::function<void()> command);
    void _popNextCommand();

    // Suspend, resume and the end of the stream (worker_session_close.cpp).
    void _suspendCb();
    void _suspendStartCb();
    void _suspendFlushDoneCb(std::exception_ptr eptr);
    void _suspendResumeEndCb(std::exception_ptr eptr);
    void _closeStreamCb(Request& req, Response& resp);
    void _doResponseCloseStream(std::exception_ptr eptr);
    void _doResponseSessionDone(Command cmd, std::exception_ptr eptr);

    void _beforeExecCommand(Command cmd);
    // Answers `cmd` with `resp`, its `err` taken from `eptr`.
    template <class T> void _doResponse(Command cmd, std::exception_ptr eptr, T& resp)
    {
        if (_prepareResponse(cmd, eptr, resp.err)) {
            _writeResponse(cmd, [&] { _mw->serialize(_outhdr, resp); });
        }
    }
    bool _prepareResponse(Command cmd, std::exception_ptr eptr, std::string& err);
    void _writeResponse(Command cmd, const std::function<void()>& write);

    bool _hasErr() const;
    void _setErr(std::exception_ptr eptr);
    std::exception_ptr _getErr() const;
    void _clearErr();
    void _throwIfSessionErr() const;

    void continueRecvCmdCB();
    void _stopSession();

    std::unique_ptr<impl> _pImpl;
};

} // namespace DedupAgent::Worker
