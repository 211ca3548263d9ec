// The base of the backup server clients: destination, retry policy and call header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "orvik/api_retry/retry_policy.h"
#include "orvik/authinfo.h"
#include "orvik/grpc/header.h"

namespace orvik {
struct TargetInfo;
}

namespace orvik::Grpc {

// Base of the backup-server clients: the destination, the policy of every call (empty: the
// destination's default) and the header every call starts from.
class GrpcApiClient {
public:
    // InvalidArgument "accountId empty" for a destination without account.
    GrpcApiClient(const AuthInfo& auth, std::shared_ptr<RetryPolicy> retryPolicy);
    virtual ~GrpcApiClient() = default;
    GrpcApiClient(const GrpcApiClient&) = delete;
    GrpcApiClient& operator=(const GrpcApiClient&) = delete;

    void setTargetInfo(const TargetInfo& targetInfo);
    // Nothing for an empty optional.
    void setServerRepositoryId(const std::optional<uint64_t>& serverRepositoryId);

protected:
    AuthInfo _auth;
    std::shared_ptr<RetryPolicy> _retryPolicy;
    Header _baseHeader;
};

} // namespace orvik::Grpc
