// Retry loops of the JSON calls to the cloud services: each attempt carries the call's transaction
// id and its own index.
#pragma once

#include <functional>

#include "orvik/transfer_agent/restclient/restclient.h"

namespace orvik {

inline constexpr const char* TransactionIdHeader = "Perennial-Transaction-Id";
inline constexpr const char* RetryCountHeader = "Perennial-Retry-Count";
inline constexpr const char* PodShutdownMaxRetrySecondsEnvKey = "SERVICE_AGENT_POD_SHUTDOWN_MAX_RETRY_SECONDS";
// The longest pause a server may ask for with "retry_sleep_time".
inline constexpr unsigned MaxServerRetrySleepSeconds = 300;

using VyreServiceExecFunc = std::function<void(int, const RestClient::Request&)>;

// Runs execFunc until it returns: at most retryCount retries of ordinary retryable failures with
// the exponential back-off, and pod-shutdown answers until their pauses reach the budget of
// SERVICE_AGENT_POD_SHUTDOWN_MAX_RETRY_SECONDS (1800 by default).
void vyreServiceRetryDecorator(RestClient::Request& req, VyreServiceExecFunc execFunc, int retryCount);
// At most retryCount retries, each after the failure's "retry_sleep_time" (capped) when it has one.
void vyreServiceRetryByErrorParamsDecorator(RestClient::Request& req, VyreServiceExecFunc execFunc, int retryCount);

// Calls pollingFunc until it returns true, at most retryCount times, pausing after each false;
// then Timeout.
void pollingRetryDecorator(std::function<bool(int)> pollingFunc, int retryCount);

} // namespace orvik
