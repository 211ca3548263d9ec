#pragma once

#include <grpc/grpc.h>

#include <memory>

#include "orvik/authinfo.h"
#include "orvik/grpc/channel.h"

namespace DedupAgent::Grpc {

// The clients that may be the process's first gRPC user initialise the library before their
// channel; it stays initialised for the process, no client shuts it down.
inline std::shared_ptr<grpc::Channel> createChannelAfterGrpcInit(const orvik::AuthInfo& auth)
{
    grpc_init();
    return orvik::Grpc::createChannel(auth);
}

} // namespace DedupAgent::Grpc
