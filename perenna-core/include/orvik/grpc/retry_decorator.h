// Runs a server call again on retryable failures, under a retry policy.
#pragma once

#include <functional>
#include <memory>

namespace grpc {
class ClientContext;
}

namespace orvik {
class AuthInfo;
class RetryPolicy;
} // namespace orvik

namespace orvik::Grpc {

class Header;

// One attempt: the attempt index (0 first) and that attempt's context, which dies with the attempt.
// Reports failure by throwing, usually through checkResponse.
using RetryBody = std::function<void(int, grpc::ClientContext*)>;

// Environment variable: the most seconds one call waits for a server pod that reports its shutdown.
inline constexpr const char* PodShutdownMaxRetrySecondsEnvKey = "SERVICE_AGENT_POD_SHUTDOWN_MAX_RETRY_SECONDS";
inline constexpr const char* PodShutdownMaxRetrySecondsDefault = "1800";

// Runs the body until one attempt succeeds. Every attempt gets a fresh context from the header with
// the destination's authentication metadata, one transaction id for the whole call and its retry
// count. Failures are retried as the policy allows (the destination's default policy when none is
// given); pod shutdowns are waited out separately up to the environment's maximum.
void grpcServiceRetryDecorator(const AuthInfo& auth, RetryBody execFunc, std::shared_ptr<RetryPolicy> retryPolicy,
                               const Header& header);

// The management-service loop: no authentication or tracing metadata, three retries by default.
void ovxServiceRetryDecorator(const Header& header, RetryBody execFunc, std::shared_ptr<RetryPolicy> retryPolicy);

// From now on every attempt of every call in the process ends in Cancel "action is aborted": the attempts under way
// are cancelled at once, whatever the server does, and no back-off of a retrying call goes on.
void enableAborted();

// Cancel "action is aborted" once enableAborted was called.
void throwIfAborted();

// A pause of `milliseconds` between two tries that the abort cuts short, through the core sleep hook while one is set:
// Cancel "action is aborted" when the abort came before the pause or during it.
void pauseUnlessAborted(unsigned int milliseconds);

// One attempt of a call on `context` that the abort ends like a decorated call's: Cancel "action is aborted" when the
// abort came before it or during it (logged as one INFO line), the attempt's own failure otherwise.
void runAbortable(grpc::ClientContext& context, const std::function<void()>& attempt);

} // namespace orvik::Grpc
