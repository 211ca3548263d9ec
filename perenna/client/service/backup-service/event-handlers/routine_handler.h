// "routine": one long-lived sub-action named by the event's "subaction", run until the service stops: the hourly
// device facts report ("agent_info") or the clock skew watch ("time_checking").
#pragma once

#include <functional>
#include <memory>

#include "event-handlers/async_handler.h"

class Runner {
public:
    explicit Runner(int workerId) : _workerId(workerId) {}
    virtual ~Runner() = default;
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Returns when the service stop flag is set.
    virtual void run() = 0;

protected:
    // Up to `seconds` one-second sleeps; returns as soon as the stop flag is seen before one.
    static void sleepSeconds(int seconds);
    // `step` at once and then after every `period` one-second sleeps, until the stop flag is set.
    static void repeatEvery(int period, const std::function<void()>& step);

    int _workerId;
};

// Reports the device facts that changed at once and then about every hour.
class AgentInfoRunner : public Runner {
public:
    using Runner::Runner;
    void run() override;
};

// Stores the server-minus-agent clock offset when it moved by more than three minutes; checks every 180 s.
class TimeCheckingRunner : public Runner {
public:
    using Runner::Runner;
    void run() override;
};

class RoutineHandler : public AsyncHandler {
public:
    void handle(const AsyncEvent& event) override;

private:
    std::unique_ptr<Runner> _runner;
};
