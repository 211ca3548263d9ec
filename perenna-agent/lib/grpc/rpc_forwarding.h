#pragma once

#include <grpcpp/client_context.h>

#include <memory>
#include <optional>

#include "orvik/grpc/backup_call.h"
#include "orvik/grpc/status.h"
#include "zelmdedup-engine/util/connection_context.h"

// A wrapper method that makes one blocking call of `Rpc` through `stub` and throws for a status
// other than OK. `Messages` names the message group of its request and response.
#define PALISOR_FORWARD_RPC(stub, Rpc, Messages)                                                                       \
    void Rpc(grpc::ClientContext* context, const Messages::Request& request, Messages::Response& response)             \
    {                                                                                                                  \
        orvik::Grpc::checkResponse(*context, stub->Rpc(context, request, &response));                                  \
    }

namespace DedupAgent::Grpc {

// A context sets both fields as present, an empty connection id included; none sets neither.
template <typename Request>
void setConnectionContext(Request& request, const std::optional<orvik::ConnectionContext>& context)
{
    if (context) {
        request.set_connection_id(context->getConnectionId());
        request.set_version_type(context->getVersionType());
    }
}

// One call under the retry decorator whose whole answer is the result.
template <typename Wrapper, typename Request, typename Response>
Response answerOf(const orvik::AuthInfo& auth, const orvik::Grpc::Header& header,
                  const std::shared_ptr<orvik::RetryPolicy>& policy, Wrapper& wrapper,
                  void (Wrapper::*rpc)(grpc::ClientContext*, const Request&, Response&), const Request& request)
{
    Response response;
    orvik::Grpc::callBackupServer(auth, header, policy, wrapper, rpc, request, response);
    return response;
}

} // namespace DedupAgent::Grpc
