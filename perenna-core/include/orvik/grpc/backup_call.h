// One call of the backup server under the retry decorator.
#pragma once

#include <memory>
#include <utility>

#include "orvik/grpc/retry_decorator.h"

namespace grpc {
class ClientContext;
}

namespace orvik::Grpc {

// One backup-server call under the retry decorator: every attempt sends the same request through
// the wrapper's forwarding method and writes into `response`, which holds the successful answer.
template <typename Wrapper, typename Request, typename Response>
void callBackupServer(const AuthInfo& auth, const Header& header, std::shared_ptr<RetryPolicy> policy, Wrapper& wrapper,
                      void (Wrapper::*rpc)(grpc::ClientContext*, const Request&, Response&), const Request& request,
                      Response& response)
{
    grpcServiceRetryDecorator(
        auth,
        [&wrapper, rpc, request, &response](int, grpc::ClientContext* context) {
            (wrapper.*rpc)(context, request, response);
        },
        std::move(policy), header);
}

} // namespace orvik::Grpc
