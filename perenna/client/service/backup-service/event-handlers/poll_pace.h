// When the next long poll goes after one came back. A poll that comes back soon after it went out proves nothing:
// whatever stands in front of the server (a load balancer's fixed answer, a proxy's 408) may answer every request at
// once. While polls keep coming back that soon, answered or quiet, one goes out at most every 10 s. The first one
// answered that soon after a poll held longer (or after a failure, or at the start) is followed by the next at once,
// and so is one answered that soon after the server's news (ServerNews), so that an event close behind another is not
// delayed however many came before it; a quiet one is always paced.
#pragma once

#include <chrono>
#include <optional>

class PollPace {
public:
    using Clock = std::chrono::steady_clock;

    // A poll held this long by the network was held by the server (or by a gateway's read time-out in front of it).
    static constexpr std::chrono::seconds kHeldLongEnough{10};

    // The poll that went out at `sentAt` came back at `returnedAt`, and `news` came since the poll before came back:
    // the time before which the next one may not go, if there is one.
    std::optional<Clock::time_point> next(Clock::time_point sentAt, Clock::time_point returnedAt, bool answered,
                                          bool news)
    {
        const bool soon = returnedAt - sentAt < kHeldLongEnough;
        const bool paced = soon && (!answered || (_soonBefore && !news));
        _soonBefore = soon;
        if (!paced) {
            return std::nullopt;
        }
        return sentAt + kHeldLongEnough;
    }

    // A failed poll: its back-off paces the next one.
    void failed() { _soonBefore = false; }

private:
    // The poll before came back soon after it went out.
    bool _soonBefore = false;
};
