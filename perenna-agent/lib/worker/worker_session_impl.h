// The whole mutable state of a stream session. Touched on the session's own loop thread only, but
// for the published stream id, which the worker reads from its thread, and the stop flag of a
// suspension, which the suspend thread reads.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "module/engine_state.h"
#include "module/stream_state.h"
#include "orvik/api_retry/retry_wait_stopper.h"
#include "orvik/path.h"
#include "orvik/scoped_resource/scoped_shm.h"
#include "stream.pb.h"
#include "worker/async_listener.h"
#include "worker/record_buffer.h"
#include "worker/stage_list.h"
#include "zelmdedup-agent/copy/chunk_info_buffer_reader.h"
#include "zelmdedup-agent/suspend_resume/keep_alive.h"
#include "zelmdedup-agent/worker/worker_session.h"
#include "zelmdedup-engine/module/job.h"
#include "zelmdedup-engine/module/opened_file.h"
#include "zelmdedup-engine/parallel/job_chain.h"
#include "zelmdedup-engine/parallel/notify.h"
#include "zelmdedup-engine/parallel/thread_pool.h"

namespace DedupAgent::Worker {

using DoneCb = std::function<void(std::exception_ptr)>;

// An error while answering an error must not hide the answer: it is logged and dropped.
void skip_exception(const std::function<void()>& f);

// A slot holds this much of the write buffer; the buffer holds two.
constexpr size_t ShmSlotLen = 2097152;
constexpr size_t ShmSize = 2 * ShmSlotLen;
// A data job holds at most this much; a record, at most one slot, fits into a buffer of this size.
constexpr uint64_t DataJobBytes = 4194304;
static_assert(DataJobBytes >= ShmSlotLen);
// What the stream's first stage queue takes before the session stops reading commands: the client
// writes on while a stage thread is slow to wake on a busy host. Later stages queue one job more
// than they run at once, so a thread that finishes finds the next one waiting. Both count whole
// jobs: the small jobs of a scattered incremental take their share of one (Job::queueShare).
constexpr uint64_t IntakeQueueBytes = 32 * 1024 * 1024;
static_assert(IntakeQueueBytes >= DataJobBytes);
// The input queue length of a stage of the chain: the first one (`intake`) by the bytes above.
size_t stageQueueLength(bool intake, bool parallel);
// About the jobs a stream's chain holds at once: their buffers wait for reuse.
constexpr size_t KeptRecordBuffers = 16;

struct WorkerStatus {
    // What to do when the running flush ends; a set one holds every other command back.
    struct FlushDoneEvent {
        DoneCb checkpoint;
        DoneCb suspend;
    };

    std::unique_ptr<orvik::ScopedSharedMem> pShmWriteData;
    SESSION_STATE state = NOT_OPENED;
    bool isDirty = false;
    bool isAttachTpool = false;
    bool isFlushing = false;
    bool isReading = false;
    std::set<int> attachStage;
    FlushDoneEvent flushDoneEvent;
    ErrorSlot err;
    std::exception_ptr readKeepAliveErr;
    std::shared_ptr<OpenedFile> curOpenFile;
    uint64_t curOffset = 0;
    uint64_t jobSeqID = 0;
    std::unique_ptr<OrderedFileJob> pCurJob;
    orvik::ChargeInfo::Type lastChargeType = orvik::ChargeInfo::None;
};

// The outcome of a background thread handed back to the session's loop.
struct AsyncDoneEvent {
    explicit AsyncDoneEvent(boost::asio::io_context* io);
    // Joins the thread and calls the callback; the posted outcome wins over the thread's own.
    void done(std::exception_ptr eptr);

    std::shared_ptr<Parallel::Notify> notifier = std::make_shared<Parallel::Notify>();
    std::future<void> result;
    DoneCb callback;
};

struct AsyncCheckpointDoneEvent : AsyncDoneEvent {
    using AsyncDoneEvent::AsyncDoneEvent;
    std::optional<DedupEngine::Grpc::Backup::Stream::Checkpoint_Response> response_;
};

// The write side of the engine's translation-table lock while a checkpoint commits.
class CattCheckpointGuard {
public:
    explicit CattCheckpointGuard(std::shared_ptr<EngineState> es);
    ~CattCheckpointGuard();
    CattCheckpointGuard(const CattCheckpointGuard&) = delete;
    CattCheckpointGuard& operator=(const CattCheckpointGuard&) = delete;

private:
    std::shared_ptr<EngineState> _es;
};

struct WorkerSession::impl {
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    impl(const orvik::Path& socketPath, std::shared_ptr<EngineState> pEngineState,
         const std::vector<std::shared_ptr<Parallel::ThreadPool>>& tpools);
    ~impl();

    std::string getStreamName() const;
    uint8_t getStreamID() const;
    StreamState& getStreamState() const;
    const DedupEngine::RepositoryAgent& repoConst() const;
    orvik::AuthInfo getAuth() const;
    // Stops the loop and waits for its thread; a second call only stops.
    void joinLoop();
    // Makes the stream state's id visible to the worker's thread; the state must be complete.
    void publishStreamID();

    // The write path (worker_session_write.cpp): (stop reading, bytes written).
    std::pair<bool, uint64_t> doWrite(const RequestCmd::WriteShm& breq);
    bool processData(const RequestCmd::WriteShm::DataRecord& rec, uint32_t shmOffset);
    bool processCompressedChunkData(const RequestCmd::WriteShm::DataRecord& rec, uint32_t shmSlotOffset);
    bool processChunkedData(const RequestCmd::WriteShm::DataRecord& rec, uint32_t shmSlotOffset);
    std::pair<bool, uint64_t> prepareJob(DedupEngine::DataType dType, uint64_t dataOff, uint64_t leng);
    bool enqueue();
    std::pair<bool, uint64_t> doClone(const RequestCmd::WriteClone& breq);
    // The bytes of a record in the write buffer, checked against its slot.
    const char* recordBytes(const RequestCmd::WriteShm::DataRecord& rec, uint32_t shmOffset) const;

    // The chain (worker_session_flow.cpp).
    void detachFromThreadPool();
    void logBeforeStreamStop();

    // Checkpoints (worker_session_checkpoint.cpp).
    void launchServerCheckpoint(DoneCb cb);
    void commit();
    void logRuntimeStatistics();

    // Suspension and the end (worker_session_close.cpp).
    void launchServerSuspend(DoneCb cb);
    void resume();
    void tryCloseStream();

    std::deque<std::function<void()>> sequentialCommands;
    std::shared_ptr<boost::asio::io_context> pStreamIO;
    std::shared_ptr<EngineState> pEngineState;
    const std::vector<std::shared_ptr<Parallel::ThreadPool>>& tpools;
    std::unique_ptr<orvik::RetryStopper> pGrpcRetryStopper;
    std::unique_ptr<StreamState> pStream;
    std::unique_ptr<SuspendResume::KeepAlive> pKeepAlive;
    std::unique_ptr<WorkGuard> pIdleEvent;
    std::shared_ptr<Parallel::Notify> pEndSessionNotifier;
    std::shared_ptr<Parallel::Notify> pSuspendNotifier;
    AsyncListener listener;
    // Ends the session whose client has not connected within its connect time-out.
    boost::asio::steady_timer connectTimer;
    bool clientConnected = false;
    std::shared_ptr<Parallel::JobChain> pChain;
    WorkerStatus st;
    bool hasPrintErr = false;
    // Written records' bytes, whose slices the jobs carry.
    RecordBuffer recordBuffer{DedupEngine::ChunkBufferPool::create(DataJobBytes, KeptRecordBuffers)};
    // Scratch of copy streams: the chunks of one record's block.
    Copy::ChunkInfoBufferReader::ChunkInfoArray chunkInfoArrayForCopy;
    bool isSuspended = false;
    std::future<void> streamThread;
    const orvik::Path socketPath;
    std::list<ModuleProperties> moduleProperties;
    AsyncCheckpointDoneEvent asyncCheckpointDone;
    AsyncDoneEvent asyncSuspendDone;
    std::optional<CattCheckpointGuard> cattCheckpointGuard;
    // Set when the session ends: a suspension's waits give up.
    std::atomic<bool> stopping{false};
    // -1 until a stream state is complete.
    std::atomic<int> publishedStreamId{-1};
};

} // namespace DedupAgent::Worker
