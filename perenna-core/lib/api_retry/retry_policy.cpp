/*
 * Decides how many retries a failure is worth and carries the back-off function and wait group
 * that go with that decision. Static factories build the policies; the retry loop then asks
 * getExceptionMaxRetry, where 0 means that the failure is not retried. Allowances depend on the
 * authentication type, or are one fixed number, which the transfer policy extends to other
 * exceptions by mapping them to server ones. The policies count no attempts; RetryManager does
 * that.
 */
#include "orvik/api_retry/retry_policy.h"

#include <utility>

#include "exception/exception_mapper.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/exception/throw.h"
#include "orvik/utility"

namespace orvik {

namespace server = orvik::exception::server;

namespace {

// Matches classes derived from T as well, so the order of tests matters where one exception could
// satisfy two of them.
template <typename T> bool is(const orvik::exception::Exception& e)
{
    return dynamic_cast<const T*>(&e) != nullptr;
}

} // namespace

RetryPolicy::RetryPolicy(GetSleepTimeFunc getSleepTimeFunc, const std::optional<uint64_t>& groupId)
    : _getSleepTimeFunc(std::move(getSleepTimeFunc)), _groupId(groupId)
{
    // The member is tested because the parameter has already been moved from.
    if (!_getSleepTimeFunc) {
        ORVIK_THROW(orvik::exception::Exception, "GetSleepTimeFunc is nullptr");
    }
}

bool RetryPolicy::retryable(const orvik::exception::Exception& e)
{
    return is<server::GrpcDataLoss>(e) || is<server::GrpcResourceExhausted>(e) || is<server::GrpcUnavailable>(e) ||
           is<server::GrpcDeadlineExceeded>(e);
}

std::shared_ptr<RetryPolicy> RetryPolicy::GetGrpcDefaultRetryPolicy(const AuthInfo::AuthType& authType,
                                                                    GetSleepTimeFunc getSleepTimeFunc,
                                                                    const std::optional<uint64_t>& groupId)
{
    return std::make_shared<GrpcDefaultRetryPolicy>(authType, std::move(getSleepTimeFunc), groupId);
}

std::shared_ptr<RetryPolicy> RetryPolicy::GetGrpcFixedTimesRetryPolicy(uint64_t maxRetry,
                                                                       GetSleepTimeFunc getSleepTimeFunc,
                                                                       const std::optional<uint64_t>& groupId)
{
    return std::make_shared<GrpcFixedTimesRetryPolicy>(maxRetry, std::move(getSleepTimeFunc), groupId);
}

std::shared_ptr<RetryPolicy> RetryPolicy::GetGrpcNoRetryPolicy(const std::optional<uint64_t>& groupId)
{
    // With an allowance of 0 RetryManager rethrows before it asks for a sleep time, yet the
    // constructor refuses an empty function, so one is passed.
    return GetGrpcFixedTimesRetryPolicy(0, orvik::exponential_retry_seconds, groupId);
}

std::shared_ptr<RetryPolicy> RetryPolicy::GetGrpcRelayRetryPolicy()
{
    return GetGrpcFixedTimesRetryPolicy(1, orvik::exponential_retry_seconds, std::nullopt);
}

std::shared_ptr<RetryPolicy> RetryPolicy::GetTransferRetryPolicy(GetSleepTimeFunc getSleepTimeFunc)
{
    return std::make_shared<TransferRetryPolicy>(std::move(getSleepTimeFunc));
}

GrpcDefaultRetryPolicy::GrpcDefaultRetryPolicy(AuthInfo::AuthType authType, GetSleepTimeFunc getSleepTimeFunc,
                                               const std::optional<uint64_t>& groupId)
    : RetryPolicy(std::move(getSleepTimeFunc), groupId), _authType(authType)
{}

uint64_t GrpcDefaultRetryPolicy::getExceptionMaxRetry(const orvik::exception::Exception& e) const
{
    return _authType == AuthInfo::Krt ? _GetDeviceAgentMaxRetry(e) : _GetCopyAgentMaxRetry(e);
}

uint64_t GrpcDefaultRetryPolicy::_GetDeviceAgentMaxRetry(const orvik::exception::Exception& e) const
{
    return _GetDefaultMaxRetry(e);
}

uint64_t GrpcDefaultRetryPolicy::_GetCopyAgentMaxRetry(const orvik::exception::Exception& e) const
{
    const uint64_t custom =
        _authType == AuthInfo::PeerKrt ? _GetDpCopyAgentCustomMaxRetry(e) : _GetCopyAgentCustomMaxRetry(e);
    // 0 from a custom table means that it has no entry, not that retries are forbidden. For
    // PeerKrt, GrpcDataLoss gets 15 instead of the default 2300, while GrpcUnavailable finds 0 and
    // falls through to the default 15.
    return custom != 0 ? custom : _GetDefaultMaxRetry(e);
}

uint64_t GrpcDefaultRetryPolicy::_GetDefaultMaxRetry(const orvik::exception::Exception& e)
{
    // Tested ahead of retryable, which also accepts this class and would reduce it to 15.
    if (is<server::GrpcDataLoss>(e)) {
        return 2300;
    }
    return retryable(e) ? 15 : 0;
}

uint64_t GrpcDefaultRetryPolicy::_GetCopyAgentCustomMaxRetry(const orvik::exception::Exception& e)
{
    return is<server::GrpcDataLoss>(e) ? 15 : 0;
}

uint64_t GrpcDefaultRetryPolicy::_GetDpCopyAgentCustomMaxRetry(const orvik::exception::Exception& e)
{
    if (is<server::GrpcDataLoss>(e)) {
        return 15;
    }
    // retryable does not name this class, so this entry is what grants its 3 retries.
    return is<server::ReAuthenticationNeeded>(e) ? 3 : 0;
}

GrpcFixedTimesRetryPolicy::GrpcFixedTimesRetryPolicy(uint64_t fixedRetry, GetSleepTimeFunc getSleepTimeFunc,
                                                     const std::optional<uint64_t>& groupId)
    : RetryPolicy(std::move(getSleepTimeFunc), groupId), _fixedRetry(fixedRetry)
{}

uint64_t GrpcFixedTimesRetryPolicy::getExceptionMaxRetry(const orvik::exception::Exception& e) const
{
    return retryable(e) ? _fixedRetry : 0;
}

TransferRetryPolicy::TransferRetryPolicy(GetSleepTimeFunc getSleepTimeFunc)
    : GrpcFixedTimesRetryPolicy(MaxRetry, std::move(getSleepTimeFunc), std::nullopt)
{}

uint64_t TransferRetryPolicy::getExceptionMaxRetry(const orvik::exception::Exception& e) const
{
    // Needs a test of its own, since retryable does not name this class either.
    if (is<orvik::exception::ServerInternalError>(e)) {
        return _fixedRetry;
    }
    if (is<server::ServerException>(e)) {
        return retryable(e) ? _fixedRetry : 0;
    }
    // What is left is judged by its server counterpart; when the mapper yields none, the failure
    // gets no retry.
    const auto mapped = orvik::exception::ExceptionMapper::GetMappedServerException(e);
    return mapped && retryable(*mapped) ? _fixedRetry : 0;
}

} // namespace orvik
