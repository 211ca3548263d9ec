// Turning a failed gRPC status into the exception class the server names.
#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <string>

namespace grpc {
class ClientContext;
class Status;
} // namespace grpc

namespace orvik::Grpc {

// Returns for OK; otherwise throws the class that the server's JSON error record names, or the
// server class of the status code, with the message "send [method] failed, detail[...]".
void checkResponse(const grpc::ClientContext& context, const grpc::Status& status);

// "OK", "CANCELLED", ... "UNAUTHENTICATED"; "N/A" outside 0..16.
std::string toStatusCodeString(grpc::StatusCode code);
std::string getStatusString(const grpc::Status& status);

} // namespace orvik::Grpc
