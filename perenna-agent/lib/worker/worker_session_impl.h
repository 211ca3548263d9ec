// The whole mutable state of a stream session. Touched on the session's own loop thread only, but
// for the published stream id, which the worker reads from its thread.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvik/api_retry/retry_wait_stopper.h"
#include "orvik/path.h"
#include "orvik/scoped_resource/scoped_shm.h"
#include "zelmdedup-agent/module/engine_state.h"
#include "zelmdedup-agent/module/stream_state.h"
#include "zelmdedup-agent/worker/async_listener.h"
#include "zelmdedup-agent/worker/stage_list.h"
#include "zelmdedup-agent/worker/worker_session.h"
#include "zelmdedup-engine/module/opened_file.h"
#include "zelmdedup-engine/parallel/job_chain.h"
#include "zelmdedup-engine/parallel/notify.h"
#include "zelmdedup-engine/parallel/thread_pool.h"

namespace DedupAgent::Worker {

using DoneCb = std::function<void(std::exception_ptr)>;

struct WorkerStatus {
    // What to do when the running flush ends; a set one holds every other command back.
    struct FlushDoneEvent {
        DoneCb checkpoint;
        DoneCb suspend;
    };

    std::unique_ptr<orvik::ScopedSharedMem> pShmWriteData;
    SESSION_STATE state = NOT_OPENED;
    bool isReading = false;
    FlushDoneEvent flushDoneEvent;
    ErrorSlot err;
    std::shared_ptr<OpenedFile> curOpenFile;
};

struct WorkerSession::impl {
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    impl(const orvik::Path& socketPath, std::shared_ptr<EngineState> pEngineState,
         const std::vector<std::shared_ptr<Parallel::ThreadPool>>& tpools);

    std::string getStreamName() const;
    uint8_t getStreamID() const;
    StreamState& getStreamState() const;
    const DedupEngine::RepositoryAgent& repoConst() const;
    orvik::AuthInfo getAuth() const;
    // Makes the stream state's id visible to the worker's thread; the state must be complete.
    void publishStreamID();

    std::shared_ptr<boost::asio::io_context> pStreamIO;
    std::shared_ptr<EngineState> pEngineState;
    const std::vector<std::shared_ptr<Parallel::ThreadPool>>& tpools;
    std::unique_ptr<orvik::RetryStopper> pGrpcRetryStopper;
    std::unique_ptr<StreamState> pStream;
    std::unique_ptr<WorkGuard> pIdleEvent;
    std::shared_ptr<Parallel::Notify> pEndSessionNotifier;
    AsyncListener listener;
    std::shared_ptr<Parallel::JobChain> pChain;
    WorkerStatus st;
    bool hasPrintErr = false;
    std::future<void> streamThread;
    const orvik::Path socketPath;
    std::list<ModuleProperties> moduleProperties;
    // -1 until a stream state is complete.
    std::atomic<int> publishedStreamId{-1};
};

} // namespace DedupAgent::Worker
