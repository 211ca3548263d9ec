// How long a client tries to connect to the stream session it had the worker create, and how long
// the session waits for it: a client that has not connected by then never will.
#pragma once

#include <chrono>

namespace DedupAgent::Worker {

// The client connects at most this many times, this far apart.
inline constexpr int StreamConnectAttempts = 16;
inline constexpr std::chrono::milliseconds StreamConnectRetryInterval{1000};

// Sets the session's wait for its client, in milliseconds.
inline constexpr const char* StreamConnectTimeoutMsEnvKey = "WORKER_STREAM_CONNECT_TIMEOUT_MS";

// The client's whole budget of attempts unless the environment sets another wait; InvalidArgument
// for a setting that is not a positive number of milliseconds.
std::chrono::milliseconds streamConnectTimeout();

} // namespace DedupAgent::Worker
