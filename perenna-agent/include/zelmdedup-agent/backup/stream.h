// A backup stream on the root's worker, and the waits for the worker to start and end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "orvik/process/subprocess.h"
#include "orvik/struct"
#include "orvik/transfer_agent/rate_limiter.h"
#include "zelmdedup-agent/backup/dedup_file.h"
#include "zelmdedup-agent/backup/progress.h"
#include "zelmdedup-agent/backup/read_helper.h"
#include "zelmdedup-agent/worker/worker_locker.h"
#include "zelmdedup-engine/module/module.h"
#include "zelmdedup-engine/util/data_type.h"

namespace DedupAgent {
class CryptoKeyStore;
} // namespace DedupAgent

namespace DedupAgent::Backup {

// Calls `probe` until it answers true, `WaitInterval` ms apart: at most `MaxWait` + 2 calls, then
// "exceed max retry". An empty `probe` throws std::bad_function_call. `wait`, when given, waits between calls
// (at most its milliseconds) instead of the core's sleep.
void retryDecorator(std::function<bool()> probe, int MaxWait, int WaitInterval,
                    const std::function<void(int)>& wait = nullptr);

// Waits until the worker started for `rootPath` has published its status file, about 20 minutes at
// most, and returns the worker it names; a start-up failure recorded there is raised.
Worker::WorkerLock::Info wait_worker_ready(const orvik::Path& rootPath);
// The same, ending at once with an error when `child`, the launched worker, exits before that. `checkStop`, when
// given, is called at each look and may end the wait by throwing.
Worker::WorkerLock::Info wait_worker_ready(const orvik::Path& rootPath, orvik::process::SubProcess& child,
                                           const std::function<void()>& checkStop = nullptr);
// The same for a worker launched as the daemon `daemon`, which is no child of this process.
Worker::WorkerLock::Info wait_worker_ready(const orvik::Path& rootPath, pid_t daemon,
                                           const std::function<void()>& checkStop = nullptr);

// Waits, about 20 minutes at most, until the worker `info` names no longer runs; `reason` names
// what made the client give it up. `checkStop` as for wait_worker_ready.
void wait_worker_exit(const Worker::WorkerLock::Info& info, const std::string& reason,
                      const std::function<void()>& checkStop = nullptr);

// What a wait leaves outstanding, and whether a write slot is free.
struct WaitStatus {
    enum Action { NONE = 0, INIT = 1, WRITE = 2, CLOSE = 4, CHECK_POINT = 8, READ = 16 };
    int action = NONE;
    bool canWrite = false;
};

// The agent-side handle of one backup stream of the root's worker. Writes, closes and checkpoints
// are sent without reading their answers; `wait` collects them in sending order. One thread at a
// time; no lock is taken.
class Stream {
public:
    struct impl;

    // Finds or launches the root's worker and connects to it.
    Stream(const std::string& name, const orvik::Path& rootPath, const orvik::AuthInfo& auth,
           std::shared_ptr<CryptoKeyStore> cryptoKeyStore, StreamOperationMode mode);
    // Closes the worker stream (as suspended after `suspend`); a single-stream worker is awaited.
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Sends the opening of the worker stream; `wait` receives the answer.
    void init();
    uint64_t open(const DedupFile::BeginParams& params, const std::optional<StreamProgress>& progress);
    // False when every slot is busy: nothing was taken; `wait`, then offer the piece again.
    bool write(uint64_t srcFileOffset, const char* data, uint64_t dataLen, DedupEngine::DataType dataType,
               orvik::ChargeInfo::Type chargeType);
    bool write(uint64_t srcFileOffset, const std::string& cloneFilePath, const std::vector<CloneInfo>& cloneInfos,
               orvik::ChargeInfo::Type chargeType);
    // Reading back is not offered: the worker maps no read buffer, so both refuse.
    void read(uint64_t offset, uint64_t len);
    std::unique_ptr<ReadHelper> getReadHelper();
    void close(uint64_t fileSize, bool blSuspend, const std::string& packedNtfsPreloadOffset);
    void checkpoint();
    // `timeoutMilli` INT64_MIN waits without limit, 0 takes only what has arrived.
    WaitStatus wait(int64_t timeoutMilli);
    StreamProgress progress();
    StreamStatistic getStatistic();
    void changeUploadRate(const std::vector<orvik::TimeRate>& timeRates);
    void cancel();
    void suspend();

    std::string name() const;
    uint8_t id() const;
    BackupFileMode mode() const;
    orvik::Path getRootPath() const;
    orvik::Path getRepoStreamPath() const;
    orvik::AuthInfo getAuthInfo() const;
    // The worker hands out no read token.
    std::string getVyreReadToken() const { return {}; }
    std::optional<uint64_t> getConnectionConfigId() const;
    // The stop's bound ended a wait on the worker: the stream was given up and the worker ended, which was logged.
    bool givenUpAtStop() const;
    pid_t getChildPid() const;

private:
    std::unique_ptr<impl> _pImpl;
};

} // namespace DedupAgent::Backup
