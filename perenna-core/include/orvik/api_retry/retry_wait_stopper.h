// The back-off waits of retrying calls, which a stop of their retry group cuts short.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace orvik {

// The wait of one retrying call: stopped once, never restarted.
// One thread waits; stop may come from any other.
class WaitCondition {
public:
    void stop();
    bool isStopped();
    // Waits up to `milliseconds` or until stopped; true when stopped.
    bool waitFor(unsigned int milliseconds);

private:
    bool _isStopRetry = false;
    // Guards the stop flag; the condition variable waits on it.
    std::mutex _mutex;
    std::condition_variable _cv;
};

// The back-off of one call, registered under its retry group for as long as it lives so that a
// RetryStopper of the group can cut it short.
class RetryWaiter {
public:
    // Stands for the default group; no caller may name it.
    static constexpr uint64_t DefaultGroupId = std::numeric_limits<uint64_t>::max();

    // Exception "UINT64_MAX is reserved for default value" for the reserved id. A waiter created
    // while its group is stopped starts stopped.
    explicit RetryWaiter(const std::optional<uint64_t>& groupId);
    ~RetryWaiter();
    RetryWaiter(const RetryWaiter&) = delete;
    RetryWaiter& operator=(const RetryWaiter&) = delete;

    // True when the wait was cancelled, at once when the waiter was stopped before. While the core
    // sleep hook is replaced, the time goes to the hook instead of a clock.
    bool waitFor(unsigned int milliseconds);
    // Stops this waiter alone, from any thread: the wait under way and every later one end at once.
    void stop() { _waitCondition->stop(); }

private:
    const uint64_t _groupId;
    std::shared_ptr<WaitCondition> _waitCondition;
};

// While alive, cancels the waits of one group, or of every group without an id, and makes the
// waiters created meanwhile start stopped. Stoppers of one group are counted: the group stays
// stopped until the last of them is gone.
class RetryStopper {
public:
    explicit RetryStopper(const std::optional<uint64_t>& groupId);
    ~RetryStopper();
    RetryStopper(const RetryStopper&) = delete;
    RetryStopper& operator=(const RetryStopper&) = delete;

    // The groups that have waiters, ascending; the default group as an empty optional.
    static std::vector<std::optional<uint64_t>> getGroupIds();
    // Exception "groupId not found: [%lu]" for a group without waiters.
    static std::set<std::shared_ptr<WaitCondition>> getWaitCondition(uint64_t groupId);

private:
    const std::optional<uint64_t> _groupId;
};

} // namespace orvik
