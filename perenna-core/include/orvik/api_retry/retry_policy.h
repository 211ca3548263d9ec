// How often a failed server call is retried, and how long each retry waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "orvik/authinfo.h"

namespace orvik::exception {
class Exception;
}

namespace orvik {

// Seconds to wait before the retry with this index (0 for the first retry).
using GetSleepTimeFunc = std::function<unsigned int(unsigned int)>;

// How often a failure of a class may be retried and how long to wait before each retry; the
// group names the waits a RetryStopper can cancel. Immutable, so one policy serves any number of
// concurrent calls.
class RetryPolicy {
public:
    virtual ~RetryPolicy() = default;

    // Dynamic-type tests: subclasses of a listed class count as that class. Never throws.
    virtual uint64_t getExceptionMaxRetry(const orvik::exception::Exception& e) const = 0;

    unsigned int getSleepTime(unsigned int retry) const { return _getSleepTimeFunc(retry); }
    std::optional<uint64_t> getGroupId() const { return _groupId; }

    // Retries per class of the destination kind.
    static std::shared_ptr<RetryPolicy> GetGrpcDefaultRetryPolicy(const AuthInfo::AuthType& authType,
                                                                  GetSleepTimeFunc getSleepTimeFunc,
                                                                  const std::optional<uint64_t>& groupId);
    // maxRetry retries of the four retryable classes, none of any other.
    static std::shared_ptr<RetryPolicy> GetGrpcFixedTimesRetryPolicy(uint64_t maxRetry,
                                                                     GetSleepTimeFunc getSleepTimeFunc,
                                                                     const std::optional<uint64_t>& groupId);
    static std::shared_ptr<RetryPolicy> GetGrpcNoRetryPolicy(const std::optional<uint64_t>& groupId);
    static std::shared_ptr<RetryPolicy> GetGrpcRelayRetryPolicy();
    static std::shared_ptr<RetryPolicy> GetTransferRetryPolicy(GetSleepTimeFunc getSleepTimeFunc);

protected:
    // Exception "GetSleepTimeFunc is nullptr" for an empty function.
    RetryPolicy(GetSleepTimeFunc getSleepTimeFunc, const std::optional<uint64_t>& groupId);

    // GrpcDataLoss, GrpcResourceExhausted, GrpcUnavailable and GrpcDeadlineExceeded.
    static bool retryable(const orvik::exception::Exception& e);

private:
    const GetSleepTimeFunc _getSleepTimeFunc;
    const std::optional<uint64_t> _groupId;
};

class GrpcDefaultRetryPolicy : public RetryPolicy {
public:
    GrpcDefaultRetryPolicy(AuthInfo::AuthType authType, GetSleepTimeFunc getSleepTimeFunc,
                           const std::optional<uint64_t>& groupId);
    ~GrpcDefaultRetryPolicy() override = default;

    uint64_t getExceptionMaxRetry(const orvik::exception::Exception& e) const override;

private:
    uint64_t _GetDeviceAgentMaxRetry(const orvik::exception::Exception& e) const;
    uint64_t _GetCopyAgentMaxRetry(const orvik::exception::Exception& e) const;
    static uint64_t _GetDefaultMaxRetry(const orvik::exception::Exception& e);
    static uint64_t _GetCopyAgentCustomMaxRetry(const orvik::exception::Exception& e);
    static uint64_t _GetDpCopyAgentCustomMaxRetry(const orvik::exception::Exception& e);

    const AuthInfo::AuthType _authType;
};

class GrpcFixedTimesRetryPolicy : public RetryPolicy {
public:
    GrpcFixedTimesRetryPolicy(uint64_t fixedRetry, GetSleepTimeFunc getSleepTimeFunc,
                              const std::optional<uint64_t>& groupId);
    ~GrpcFixedTimesRetryPolicy() override = default;

    uint64_t getExceptionMaxRetry(const orvik::exception::Exception& e) const override;

protected:
    const uint64_t _fixedRetry;
};

// Six retries of whatever would reach the wire as a retryable server failure.
class TransferRetryPolicy : public GrpcFixedTimesRetryPolicy {
public:
    static constexpr uint64_t MaxRetry = 6;

    explicit TransferRetryPolicy(GetSleepTimeFunc getSleepTimeFunc);
    ~TransferRetryPolicy() override = default;

    uint64_t getExceptionMaxRetry(const orvik::exception::Exception& e) const override;
};

} // namespace orvik
