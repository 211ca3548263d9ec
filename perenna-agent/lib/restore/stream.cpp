#include "zelmdedup-agent/restore/stream.h"

#include <exception>
#include <limits>
#include <utility>

#include "orvik/api_retry/retry_policy.h"
#include "orvik/exception/exception"
#include "orvik/grpc/retry_decorator.h"
#include "orvik/logger.h"
#include "orvik/path.h"
#include "orvik/utility"
#include "zelmdedup-agent/grpc/restore_api.h"
#include "zelmdedup-agent/util/log_exception.h"
#include "zelmdedup-engine/util/crypto_key.h"

namespace DedupAgent::Restore {

Stream::Stream(const orvik::AuthInfo& auth, const DecryptParams& params,
               const std::optional<orvik::TargetInfo>& targetInfo, const std::optional<std::string>& connectionId,
               const std::optional<api::GetCredResponse>& credential)
    : _auth(auth), _options(params), _targetInfo(targetInfo), _connectionId(connectionId), _credential(credential)
{}

Stream::~Stream()
{
    _isCanceled.store(true);
    if (!_isInited) {
        return;
    }
    try {
        Grpc::RestoreApi::deleteRestoreStream(_auth);
    } catch (const orvik::exception::NotFound& e) {
        ORVIK_LOG_ERROR("Attempt to remove restore stream but not found [%s]", e.what());
    } catch (const orvik::exception::Exception& e) {
        logException(e);
    } catch (const std::exception& e) {
        ORVIK_LOG_ERROR("failed to delete restore stream [%s]", e.what());
    } catch (...) {
        ORVIK_LOG_ERROR("failed to delete restore stream.");
    }
    _isInited = false;
}

void Stream::lazyInitialize(const orvik::Path& filePath)
{
    orvik::threads::MutexLock guard(_initLock);
    if (_isInited) {
        return;
    }
    const auto policy =
        orvik::RetryPolicy::GetGrpcFixedTimesRetryPolicy(3, orvik::exponential_retry_seconds, std::nullopt);
    _future = std::async(std::launch::async, [this, auth = _auth, connectionId = _connectionId,
                                              credential = _credential, policy, path = filePath.str()] {
        try {
            return Grpc::RestoreApi::createRestoreStream(
                auth, _targetInfo, false, "", connectionId, [this] { return _isCanceled.load(); }, policy, path,
                credential);
        } catch (const orvik::exception::Exception& e) {
            logException(e);
            throw;
        } catch (const std::exception& e) {
            ORVIK_LOG_ERROR("failed to create restore stream [%s]", e.what());
            throw;
        }
    });
    const std::string token = _future.get();
    _auth.setToken(token);
    _isInited = true;
}

orvik::AuthInfo Stream::auth() const
{
    orvik::threads::MutexLock guard(_initLock);
    return _auth;
}

void lazy_initialize(const StreamPtr& stream, const orvik::Path& filePath)
{
    stream->lazyInitialize(filePath);
}

namespace StreamAction {

StreamPtr create(const orvik::AuthInfo& auth, const DecryptParams& params,
                 const std::optional<orvik::TargetInfo>& targetInfo, const std::optional<std::string>& connectionId,
                 const std::optional<api::GetCredResponse>& credential)
{
    return std::make_shared<Stream>(auth, params, targetInfo, connectionId, credential);
}

void init(const StreamPtr&) {}

bool waitInit(const StreamPtr&, int64_t)
{
    return true;
}

orvik::AuthInfo getAuthInfo(const StreamPtr& stream)
{
    return stream->auth();
}

void keepAlive(const StreamPtr& stream)
{
    Grpc::RestoreApi(stream->auth(), nullptr).keepAliveStream();
}

void enableTransferAborted()
{
    orvik::Grpc::enableAborted();
}

} // namespace StreamAction

StreamPtr createAndInitStream(const orvik::AuthInfo& auth, const DecryptParams& params,
                              const std::optional<orvik::TargetInfo>& targetInfo,
                              const std::optional<std::string>& connectionId,
                              const std::optional<api::GetCredResponse>& credential)
{
    const std::string target =
        targetInfo ? "targetType[" + targetInfo->targetType + "], targetId[" + targetInfo->targetId + "]" : "";
    ORVIK_LOG_INFO("createAndInitStream for targetInfo [%s] connId [%s]", target.c_str(),
                   connectionId.value_or("").c_str());
    StreamPtr stream = StreamAction::create(auth, params, targetInfo, connectionId, credential);
    StreamAction::init(stream);
    StreamAction::waitInit(stream, std::numeric_limits<int64_t>::min());
    return stream;
}

std::unique_ptr<DedupEngine::DecryptKey> getTopLevelKey(const orvik::AuthInfo&, const DecryptParams&)
{
    return nullptr;
}

} // namespace DedupAgent::Restore
