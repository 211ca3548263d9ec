// The "long_poll" event: keeps one HTTP long poll open on the management server's notify route until the service
// stops, queues a pull of the server's events whenever the server answers, and keeps the agent's view of its
// connection to the server.
#pragma once

#include <json/value.h>

#include <cstdint>

#include "event-handlers/async_handler.h"
#include "event-handlers/poll_failures.h"
#include "perenna-client/protocol/http_types.h"

namespace orvik::exception {
class Exception;
}
namespace Vyre {
class ApiService;
}

class LongPollHandler : public AsyncHandler {
public:
    // Returns when the stop flag is set; throws Vyre::Agent::ServiceAbort without a private key or connection.
    void handle(const AsyncEvent& event) override;

    // The poll's pre-request callback (its arguments are ignored): once the connection is established, the
    // re-synchronisation owed since the connection was lost, or else the reads and the pull that failed since, go
    // before the request goes out, and the time it went out is kept for the poll. Always lets the request proceed.
    static int onConnected(void*, char*, char*, int, int);

private:
    // One poll: true when the server answered it, false for a quiet poll, one that ended without an event for the
    // agent; throws for a failed one.
    static bool poll(Vyre::ApiService& api, const Json::Value& subject, const Vyre::Http::SendOptions& options);
    // A poll held a while and then ended on the way, with no answer of the server's own, was quiet when a connection
    // test that logs nothing finds the server.
    static bool endedOnTheWayWhileQuiet(const orvik::exception::Exception& error);
    static void syncAfterReconnect();
    // Logs the failure while the run still logs, asks for a connection test and waits for it, then waits out the
    // back-off counted from the failure; a stop ends either wait.
    static void onPollFailure(PollFailures& failures, const orvik::exception::Exception& error);
    // The poll reached the server: one line for the run of failures it ends.
    static void onPollReached(PollFailures& failures);
    static void markDisconnected();
    // Sends the device name when the countdown has run out and starts it again at an hour.
    static void updateDeviceInfoIfDue(int64_t& countdown, uint64_t deviceId);
};

// Queues a "pull_event" and wakes one async worker; with `unlessOneWaits`, only when no pull waits already.
void createPullEvent(bool unlessOneWaits = false);
