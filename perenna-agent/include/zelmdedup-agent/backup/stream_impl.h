// The state of one backup stream and its start-up: find the root's running worker or launch one,
// wait until it serves, and connect the stream's control and stream connections to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "orvik/process/subprocess.h"
#include "orvik/repo_type/repo_type.h"
#include "orvik/scoped_resource/scoped_shm.h"
#include "orvik/struct"
#include "zelmdedup-agent/backup/stream.h"
#include "zelmdedup-agent/backup/stream_slots.h"
#include "zelmdedup-agent/grpc/backup_api.h"
#include "zelmdedup-engine/module/module.h"
#include "zelmdedup-engine/parallel/performance_records.h"
#include "zelmdedup-engine/util/data_type.h"
#include "zelmdedup-engine/worker/client.h"

namespace DedupAgent {
class CryptoKeyStore;
}

namespace DedupAgent::Backup {

inline constexpr const char* SZ_WORKER_CONTROL_SOCKET_FILE = "vyre_bkp_worker-control";
inline constexpr const char* SZ_WORKER_SOCKET_FILE = "vyre_bkp_worker";

// (stream connection, control connection) to the worker serving the control socket; every wait on it within `limit`.
// A worker that the start found running (`foundWorker`, its pid; -1 for one it launched) fails it with a Timeout naming
// the pid when its whole start-up, every answer until the stream connection is up, has not come within 30 s. Once the
// process stops, the stream connection is not tried again (Cancel).
std::pair<std::unique_ptr<Worker::Client>, std::unique_ptr<Worker::Client>>
init_client(const orvik::Path& ctrlSocket, const Worker::WaitLimit& limit, pid_t foundWorker);

struct Stream::impl {
    // Throws when no worker could be found or started and connected; no half-built stream remains.
    impl(const std::string& name, const orvik::Path& rootPath, const orvik::AuthInfo& auth,
         std::shared_ptr<CryptoKeyStore> cryptoKeyStore, StreamOperationMode mode);
    // Closes the worker stream when it is open, drops both connections, then waits up to a minute
    // for an owned worker to end; once the process stops, both share the stop's bound (see limitCloseWaits).
    ~impl();
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    std::unique_ptr<Worker::Client> _client;
    std::unique_ptr<Worker::Client> _controlClient;
    // The launched worker, owned only in single-stream mode.
    std::unique_ptr<orvik::process::SubProcess> _workerProc;
    pid_t _workerPid = -1;
    std::string name;
    orvik::Path _rootPath;
    bool _isOpen = false;
    bool _isWorkerConnected = false;
    bool _isCanceled = false;
    bool _isSuspended = false;
    std::unique_ptr<orvik::ScopedSharedMem> shmWrite;
    std::unique_ptr<Parallel::PerformanceWriterAllocator> _speedAllocator;
    std::shared_ptr<Parallel::PerformanceWriter> _speedWriter;
    std::unique_ptr<AsyncWriteInfo> _asyncWriteInfo;
    std::unique_ptr<BatchInfo> _batchInfo;
    WaitCmds _waitingCmds;
    orvik::AuthInfo _auth;
    uint8_t _streamId = 0;
    std::shared_ptr<CryptoKeyStore> _cryptoKeyStore;
    orvik::Path _repoStreamPath;
    Grpc::BackupApi _ca;
    const StreamOperationMode _mode;
    std::optional<uint64_t> _connectionConfigId;
    // The stop's bound ended a wait on the worker: it is ended, and that was logged.
    bool _givenUpAtStop = false;

    // Copies a piece into the batch's slot (Data) or describes it (Zero, Hole); false while every
    // slot is busy, and the caller offers the piece again once an answer came.
    bool write(uint64_t srcFileOffset, const void* data, uint64_t dataLen, DedupEngine::DataType dataType,
               orvik::ChargeInfo::Type chargeType);
    // Sends the batch into its slot when it holds records.
    void flushBatchWrite();
    // Reading back is not offered: the worker maps no read buffer.
    void read(int64_t offset, int64_t len);
    // Receives at most one awaited answer within `timeoutMilli` (Client::NoLimit: no limit) and
    // leaves the unspent time there.
    void recv_response(int64_t& timeoutMilli);
    // Asks the worker to close its side and waits for its answer within the stop's bound (see _waitLimit); returns
    // (notification error, answer error) unchecked.
    std::pair<std::string, std::string> close_worker_stream();
    // The process is stopping, for the rest of its life: every wait on the worker (a write's for room, an answer's)
    // ends 8 s after the stop, and a stream's close, and then an owned worker's own end, 8 s after the later of the
    // stop and the close's start; then the worker is ended. Async-signal-safe: the stop signal's handler calls it.
    static void limitCloseWaits() noexcept;
    // Whether the process has begun to stop: what a stream leaves unfinished from then on is the stop's doing.
    static bool stopping();
    void _checkBeforeWrite(uint64_t offset, uint64_t len, orvik::ChargeInfo::Type chargeType) const;
    // Points the empty batch at the next free slot and the next sequence id.
    void _assignBatch();
    // Tells the speed record how many write requests are in flight.
    void _setWriteJobCount();

private:
    void _applyOpenAnswer(int64_t& timeoutMilli);
    void _initCbtLogger(orvik::AgentRepoType kind) const;
    // Once the process stops, 8 s after the later of the stop and `since`; nullopt while it runs.
    static std::optional<std::chrono::steady_clock::time_point>
    stopDeadline(std::chrono::steady_clock::time_point since);
    // Waits a minute at most for the owned worker to end; once the process stops, until its stop deadline from
    // `since` instead, also where that comes after the minute, and then ends it (SIGTERM, SIGKILL a few seconds
    // later).
    void _awaitWorkerEnd(std::chrono::steady_clock::time_point since);
    // At the stop's bound: the stream is given up and an owned worker ended with it; logs that once and throws Cancel.
    [[noreturn]] void _giveUpAtStop();
    // One WARNING that the stop's bound passed, and `worker`, when this process owns it, ended.
    void _endWorkerAtStop(orvik::process::SubProcess* worker);
    // At the stop's bound, a worker that is not ready, or not gone, is given up: `child`, when this process owns it,
    // is ended; logs that once and throws Cancel. Before the bound, nothing.
    void _endStartUpAtStop(orvik::process::SubProcess* child);
    // How long a wait on the worker may still last: no limit while the process runs; once it stops, until the stop's
    // deadline from _waitsSince, where the stream is given up (_giveUpAtStop).
    int64_t _waitLimit();

    // From when a wait's stop bound counts: the close's start once the stream closes.
    std::chrono::steady_clock::time_point _waitsSince{};

    // One try to reach a worker: false when the worker went away and a new one should be tried.
    bool _tryStartUp();
    // The launched worker's published identity, and the child when it is this process's own.
    std::pair<Worker::WorkerLock::Info, std::unique_ptr<orvik::process::SubProcess>> _launchWorker();
};

} // namespace DedupAgent::Backup
