// Client of the backup server's table streaming service.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "orvik/api_retry/retry_policy.h"
#include "orvik/authinfo.h"
#include "saas.pb.h"

namespace DedupAgent::Grpc {

// A source of stream messages, produced one at a time so that no more than one is held.
template <typename Request> class GrpcRequestGenerator {
public:
    virtual ~GrpcRequestGenerator() = default;
    // The next message; empty when there is none left.
    virtual std::optional<Request> next() = 0;
    // Starts the sequence again from its first message; called before every attempt.
    virtual void reset() = 0;
};

// Client of the backup server's saas-table streaming service. Every attempt opens its own channel
// and stream and replays every generator from its start.
class StreamingApi {
public:
    using SyncSaasTables_Request = DedupEngine::Grpc::Backup::Saas::SyncSaasTables_Request;
    using SyncSaasTablesGenerators = std::vector<std::unique_ptr<GrpcRequestGenerator<SyncSaasTables_Request>>>;

    // An empty policy means the destination's default policy. InvalidArgument "accountId empty"
    // without an account.
    StreamingApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy);

    // Every message of every generator, in order, through one stream; nothing at all for an empty
    // list. A failed write ends the writing; the server's final status decides the outcome.
    void syncSaasTables(SyncSaasTablesGenerators& reqGenerators);

private:
    const orvik::AuthInfo _auth;
    const std::shared_ptr<orvik::RetryPolicy> _retryPolicy;
};

} // namespace DedupAgent::Grpc
