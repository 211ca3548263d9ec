#include "orvik/grpc/grpc_api_client.h"

#include <utility>

#include "orvik/exception/throw.h"
#include "orvik/target_info.h"

namespace orvik::Grpc {

GrpcApiClient::GrpcApiClient(const AuthInfo& auth, std::shared_ptr<RetryPolicy> retryPolicy)
    : _auth(auth), _retryPolicy(std::move(retryPolicy))
{
    if (_auth.getAccountId().empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "accountId empty");
    }
}

void GrpcApiClient::setTargetInfo(const TargetInfo& targetInfo)
{
    _baseHeader.setTargetInfo(targetInfo);
}

void GrpcApiClient::setServerRepositoryId(const std::optional<uint64_t>& serverRepositoryId)
{
    if (serverRepositoryId) {
        _baseHeader.setServerRepositoryId(*serverRepositoryId);
    }
}

} // namespace orvik::Grpc
