/*
 * Gives the session's wait for its client: with the variable unset, 16 attempts times 1000 ms, so
 * 16 s.
 */
#include "worker/stream_connect.h"

#include "orvik/env.h"

namespace DedupAgent::Worker {

std::chrono::milliseconds streamConnectTimeout()
{
    return orvik::process::getMillisecondsEnv(StreamConnectTimeoutMsEnvKey,
                                              StreamConnectAttempts * StreamConnectRetryInterval);
}

} // namespace DedupAgent::Worker
