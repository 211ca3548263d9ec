// Sharing an upload bandwidth budget among concurrent transfers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

namespace orvik {

// One slot of a day's bandwidth schedule: from minute `start` after local midnight until the next
// slot begins, `rate` bytes per second (or RateLimiter::UNLIMIT_RATE).
struct TimeRate {
    TimeRate() = default;
    TimeRate(int start, int64_t rate) : start(start), rate(rate) {}

    int start = 0;
    int64_t rate = 0;
};

// A grant: the speed a transfer may use and the limiter's estimate when it was made.
struct RateInfo {
    RateInfo() = default;
    RateInfo(int64_t acquiredRate, int64_t estimatedRate) : acquiredRate(acquiredRate), estimatedRate(estimatedRate) {}

    int64_t acquiredRate = 0;
    int64_t estimatedRate = 0;
};

struct AcquireRequest {
    explicit AcquireRequest(const std::shared_ptr<std::condition_variable>& cv) : cv(cv) {}

    std::shared_ptr<std::condition_variable> cv;
};

// Splits one upload budget (bytes per second, following a time-of-day schedule) among concurrent
// transfers, first come first served. Each grant is capped by an estimated per-transfer rate that
// adapts to the speeds the transfers report when they give their grant back.
// Shared by the transfers' threads: acquire, release and setTimeRates may run concurrently.
class RateLimiter {
public:
    static constexpr int64_t UNLIMIT_RATE = std::numeric_limits<int64_t>::min();
    static constexpr double _minAcquirableRateRatio = 0.1;

    // Fills `out` with the local time now; false when the conversion failed.
    using LocalTimeHook = bool (*)(std::tm& out);
    // Replaces the local clock of every limiter; returns the previous hook, nullptr restores the real one.
    static LocalTimeHook setLocalTimeHook(LocalTimeHook hook);

    // InvalidArgument for a bad schedule. The first slot's rate applies until the first acquire.
    RateLimiter(int64_t maxAvailableRate, double initialEstimatedRateRatio);
    RateLimiter(const std::vector<TimeRate>& timeRates, double initialEstimatedRateRatio);
    // Call only when no grant is outstanding and nobody waits.
    ~RateLimiter();
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    int64_t getMaxAvailableRate() const;
    // A bad schedule changes nothing. Waiting callers are not woken.
    void setTimeRates(const std::vector<TimeRate>& timeRates);
    // Blocks until this caller is at the front of the queue and enough of the budget is free.
    RateInfo acquire();
    // `actualUploadRate` is the speed reached, UNLIMIT_RATE when none was measured.
    void release(const RateInfo& rateInfo, int64_t actualUploadRate);

private:
    struct Analytics {
        std::vector<long> acquiredRates;

        void print() const;
    };

    static void _timeRatesSanityCheck(const std::vector<TimeRate>& timeRates);
    void _adjustCurrentMaxAvailableRate();
    void _setMaxAvailableRate(int64_t maxAvailableRate);
    void _adjustEstimatedRate(const RateInfo& rateInfo, int64_t actualUploadRate);

    int64_t _maxAvailableRate;
    int64_t _currentAvailableRate;
    int64_t _minAcquirableRate;
    int64_t _estimatedRate;
    const double _initialEstimatedRateRatio;
    std::queue<AcquireRequest> _acquireRequestQueue;
    std::vector<TimeRate> _timeRates;
    Analytics _analytics;
    // Guards the budget, the estimate, the waiting queue and the schedule.
    mutable std::mutex _mutex;
};

// One grant held for the life of the object; an empty limiter pointer runs unlimited.
class ScopedRateResource : public std::enable_shared_from_this<ScopedRateResource> {
public:
    explicit ScopedRateResource(const std::shared_ptr<RateLimiter>& rateLimiter);
    ~ScopedRateResource();
    ScopedRateResource(const ScopedRateResource&) = delete;
    ScopedRateResource& operator=(const ScopedRateResource&) = delete;

    // UNLIMIT_RATE for no cap.
    int64_t getAcquiredRate() const { return _rateInfo.acquiredRate; }
    // The speed reported to the limiter on release, bytes per second.
    void setActualUploadRate(int64_t rate) { _actualUploadRate = rate; }

private:
    std::shared_ptr<RateLimiter> _rateLimiter;
    RateInfo _rateInfo;
    int64_t _actualUploadRate;
};

} // namespace orvik
