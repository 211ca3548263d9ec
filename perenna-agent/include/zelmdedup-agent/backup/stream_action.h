// The entry points through which the agent service drives one backup stream. A null stream is
// refused with "stream is empty" everywhere.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "orvik/transfer_agent/rate_limiter.h"
#include "zelmdedup-agent/backup/crypto_key_store.h"
#include "zelmdedup-agent/backup/progress.h"
#include "zelmdedup-agent/backup/stream.h"

namespace DedupAgent::Backup {

class StreamAction {
public:
    // Finds or starts the root's worker and connects to it; a null key store writes unencrypted.
    static StreamPtr create(const orvik::Path& rootPath, const orvik::AuthInfo& auth, CryptoKeyStorePtr cryptoKeyStore,
                            StreamOperationMode mode);
    static void init(const StreamPtr& stream);
    // True once the worker stream is open, false while it is being opened.
    static bool waitInit(const StreamPtr& stream, int64_t timeoutMilli);
    static void checkpoint(const StreamPtr& stream);
    // (true, statistic) once no close and no checkpoint is outstanding.
    static std::pair<bool, std::optional<StreamStatistic>> waitCheckpoint(const StreamPtr& stream,
                                                                          int64_t timeoutMilli);
    static void suspend(const StreamPtr& stream);
    static StreamProgress getProgress(const StreamPtr& stream);
    static void changeUploadRate(const StreamPtr& stream, const std::vector<orvik::TimeRate>& timeRates);
    static pid_t getProcessId(const StreamPtr& stream);
    static uint8_t getStreamId(const StreamPtr& stream);
    static orvik::Path getRepoStreamPath(const StreamPtr& stream);
    // The stop's bound ended a wait on the stream's worker, which has been ended and logged so.
    static bool givenUpAtStop(const StreamPtr& stream);
    // The process stops: every later attempt of a retried server call in this process fails, and a stream's close
    // no longer waits without limit for its worker; never cleared.
    static void enableTransferAborted();
    // The process stops: from this moment on no wait on a worker lasts past the stop's bound (8 s after it; a close's
    // 8 s after the later of it and the close's start), and the worker is ended there; never cleared.
    // Async-signal-safe, for the stop signal's handler.
    static void boundWorkerWaits() noexcept;
};

// `create`, `init` and a wait without limit.
StreamPtr createAndInitStream(const orvik::Path& rootPath, const orvik::AuthInfo& auth,
                              CryptoKeyStorePtr cryptoKeyStore, StreamOperationMode mode);

} // namespace DedupAgent::Backup
