// A connection on the worker's control socket: creates stream sessions, reports a stream's
// progress, changes its upload rate and collects the debug statistics of every stage pool.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "orvik/path.h"
#include "orvik/transfer_agent/rate_limiter.h"
#include "zelmdedup-agent/backup/progress.h"
#include "zelmdedup-engine/parallel/notify.h"
#include "zelmdedup-engine/parallel/thread_pool.h"
#include "zelmdedup-engine/repository/repository.h"
#include "zelmdedup-engine/worker/records.h"
#include "zelmdedup-engine/worker/session.h"

namespace DedupAgent::Worker {

// How a control session reaches the worker.
struct WorkerControlHook {
    std::function<orvik::Path()> createBackupSession;
    std::function<const DedupEngine::Repository&()> getRepo;
    std::function<Backup::StreamProgress(uint8_t)> getStreamProgress;
    std::function<void(uint8_t, const std::vector<orvik::TimeRate>&)> changeUploadRate;
};

class WorkerControlSession : public Session {
public:
    // `tpools` is the worker's own list and must outlive the session.
    WorkerControlSession(const std::vector<std::shared_ptr<Parallel::ThreadPool>>& tpools, WorkerControlHook hook);
    ~WorkerControlSession() override;

    void init(std::shared_ptr<boost::asio::io_context> io, std::unique_ptr<Parallel::Notify>&& doneNotifier);
    StageStatisticMap collectStatistic() const;

    void setErr(std::exception_ptr eptr);
    bool hasErr() const;
    std::exception_ptr getErr() const;
    void clearErr();

private:
    void registerReq(req_handlers& handlers) override;
    void readReq(int cmd, async_cb cb, req_handlers& handlers) override;
    void endSession() override;

    void createWorkerSessionCB(Request& req, Response& resp);
    void getBackupProcessCB(Request& req, Response& resp);
    void changeUploadRateCB(Request& req, Response& resp);
    void getDebugStatisticCB(Request& req, Response& resp);

    // Which line an exception outside the error model is logged with.
    enum class UnknownErrLog { Server, WorkerSession };
    // Runs `work` and the success answer; a failure is logged and answered.
    template <class T>
    void handle(Command cmd, T& resp, UnknownErrLog unknownErrLog, const std::function<void()>& work);

    struct impl;
    std::unique_ptr<impl> _pImpl;
};

} // namespace DedupAgent::Worker
