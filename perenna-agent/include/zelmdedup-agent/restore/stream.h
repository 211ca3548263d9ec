// A restore stream on the backup server's restore service, shared by every reader and restorer
// built on it. The server stream is made when the first file is opened on it and closed when the
// last holder lets go; callers send the keep-alives while they work.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "orvik/authinfo.h"
#include "orvik/target_info.h"
#include "orvik/threads/annotated_mutex.h"
#include "storage_connection.pb.h"

namespace orvik {
class Path;
}

namespace DedupEngine {
class DecryptKey;
}

namespace DedupAgent::Restore {

// Carried with the stream; never logged.
struct DecryptParams {
    std::string password;
    std::string topLevelKey;
};

// Shared by many threads: concurrent lazyInitialize calls make one server stream, the others wait
// for it; auth and decryptParams may then run concurrently.
class Stream {
public:
    Stream(const orvik::AuthInfo& auth, const DecryptParams& params, const std::optional<orvik::TargetInfo>& targetInfo,
           const std::optional<std::string>& connectionId, const std::optional<api::GetCredResponse>& credential);
    // Closes the server stream, if one was made; never throws.
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Makes the server stream on first use; a failed creation is retried by the next caller.
    void lazyInitialize(const orvik::Path& filePath);

    // For use once a reader or restorer was built on the stream: then the auth carries its token.
    orvik::AuthInfo auth() const;
    DecryptParams decryptParams() const { return _options; }

private:
    // Guards the creation of the server stream: the auth's token, the future and the flag.
    mutable orvik::threads::Mutex _initLock;
    orvik::AuthInfo _auth ORVIK_GUARDED_BY(_initLock);
    const DecryptParams _options;
    const std::optional<orvik::TargetInfo> _targetInfo;
    const std::optional<std::string> _connectionId;
    const std::optional<api::GetCredResponse> _credential;
    std::future<std::string> _future ORVIK_GUARDED_BY(_initLock);
    std::atomic<bool> _isCanceled{false};
    bool _isInited ORVIK_GUARDED_BY(_initLock) = false;
};

using StreamPtr = std::shared_ptr<Stream>;

void lazy_initialize(const StreamPtr& stream, const orvik::Path& filePath);

namespace StreamAction {

// Sends nothing to the server.
StreamPtr create(const orvik::AuthInfo& auth, const DecryptParams& params,
                 const std::optional<orvik::TargetInfo>& targetInfo, const std::optional<std::string>& connectionId,
                 const std::optional<api::GetCredResponse>& credential);
void init(const StreamPtr& stream);
bool waitInit(const StreamPtr& stream, int64_t timeout);
orvik::AuthInfo getAuthInfo(const StreamPtr& stream);
// Fails with "dedupToken empty" before the server stream exists.
void keepAlive(const StreamPtr& stream);
// From now on every gRPC call of this process fails with Cancel; never reset.
void enableTransferAborted();

} // namespace StreamAction

StreamPtr createAndInitStream(const orvik::AuthInfo& auth, const DecryptParams& params,
                              const std::optional<orvik::TargetInfo>& targetInfo,
                              const std::optional<std::string>& connectionId,
                              const std::optional<api::GetCredResponse>& credential);

// No top-level key comes from the parameters: a caller that restores encrypted data supplies the
// private key itself.
std::unique_ptr<DedupEngine::DecryptKey> getTopLevelKey(const orvik::AuthInfo& auth, const DecryptParams& params);

} // namespace DedupAgent::Restore
