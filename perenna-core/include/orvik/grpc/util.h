// The gRPC kit every server client is built on: channels, status checks, message conversions,
// call headers and the retry decorators.
#pragma once

#include <optional>
#include <string>

#include "orvik/grpc/channel.h"
#include "orvik/grpc/header.h"
#include "orvik/grpc/message.h"
#include "orvik/grpc/retry_decorator.h"
#include "orvik/grpc/status.h"

namespace orvik {

// The optional's value, or nulloptStr when it holds none.
std::string strOptional(const std::optional<std::string>& value, const std::string& nulloptStr);

} // namespace orvik

namespace orvik::Grpc {

// A retry sleep-time function: 20 seconds for retries 0 and 1, 600 from retry 2 on.
unsigned int getSleepTime(unsigned int retry);

// The "trace_id" of the server's initial metadata for the call made with the context; none when
// that metadata has not arrived or lacks the entry.
std::optional<std::string> getTraceId(const grpc::ClientContext& context);

} // namespace orvik::Grpc
