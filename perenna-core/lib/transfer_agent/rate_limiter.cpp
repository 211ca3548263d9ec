#include "orvik/transfer_agent/rate_limiter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>

#include "orvik/exception/handle_exception.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"

namespace orvik {

namespace {

bool realLocalTime(std::tm& out)
{
    const std::time_t now = std::time(nullptr);
    return ::localtime_r(&now, &out) != nullptr;
}

std::atomic<RateLimiter::LocalTimeHook> localTimeHook{&realLocalTime};

int64_t scaled(int64_t rate, double ratio)
{
    return static_cast<int64_t>(static_cast<double>(rate) * ratio);
}

} // namespace

RateLimiter::LocalTimeHook RateLimiter::setLocalTimeHook(LocalTimeHook hook)
{
    return localTimeHook.exchange(hook ? hook : &realLocalTime);
}

RateLimiter::RateLimiter(int64_t maxAvailableRate, double initialEstimatedRateRatio)
    : RateLimiter(std::vector<TimeRate>{TimeRate(0, maxAvailableRate)}, initialEstimatedRateRatio)
{}

RateLimiter::RateLimiter(const std::vector<TimeRate>& timeRates, double initialEstimatedRateRatio)
    : _initialEstimatedRateRatio(initialEstimatedRateRatio), _timeRates(timeRates)
{
    _timeRatesSanityCheck(_timeRates);
    const int64_t firstRate = _timeRates.front().rate;
    _maxAvailableRate = firstRate;
    _currentAvailableRate = firstRate;
    _estimatedRate = scaled(firstRate, _initialEstimatedRateRatio);
    _minAcquirableRate = scaled(firstRate, _minAcquirableRateRatio);
}

RateLimiter::~RateLimiter()
{
    try {
        _analytics.print();
    } catch (...) {
        orvik::exception::handleException(orvik::exception::HandleType::Ignore, "RateLimiter");
    }
}

int64_t RateLimiter::getMaxAvailableRate() const
{
    std::lock_guard lock(_mutex);
    return _maxAvailableRate;
}

void RateLimiter::setTimeRates(const std::vector<TimeRate>& timeRates)
{
    _timeRatesSanityCheck(timeRates);
    std::lock_guard lock(_mutex);
    _timeRates = timeRates;
    _adjustCurrentMaxAvailableRate();
}

RateInfo RateLimiter::acquire()
{
    std::unique_lock lock(_mutex);
    _adjustCurrentMaxAvailableRate();

    const auto cv = std::make_shared<std::condition_variable>();
    _acquireRequestQueue.emplace(cv);
    cv->wait(lock, [&] {
        return _acquireRequestQueue.front().cv == cv &&
               (_currentAvailableRate > _minAcquirableRate || _maxAvailableRate == UNLIMIT_RATE);
    });

    int64_t acquiredRate = UNLIMIT_RATE;
    if (_maxAvailableRate != UNLIMIT_RATE) {
        const auto waiting = static_cast<int64_t>(_acquireRequestQueue.size());
        acquiredRate = std::min(_estimatedRate, _currentAvailableRate / waiting);
        _currentAvailableRate -= acquiredRate;
        _analytics.acquiredRates.push_back(acquiredRate);
    }
    const RateInfo granted(acquiredRate, _estimatedRate);

    _acquireRequestQueue.pop();
    const auto next = _acquireRequestQueue.empty() ? nullptr : _acquireRequestQueue.front().cv;
    lock.unlock();
    if (next) {
        next->notify_one();
    }
    return granted;
}

void RateLimiter::release(const RateInfo& rateInfo, int64_t actualUploadRate)
{
    std::unique_lock lock(_mutex);
    if (rateInfo.acquiredRate != UNLIMIT_RATE && _maxAvailableRate != UNLIMIT_RATE) {
        _currentAvailableRate += rateInfo.acquiredRate;
    }
    // Also restores UNLIMIT_RATE while unlimited, and absorbs grants of a budget since lowered.
    if (_currentAvailableRate > _maxAvailableRate) {
        _currentAvailableRate = _maxAvailableRate;
    }
    _adjustEstimatedRate(rateInfo, actualUploadRate);

    const auto front = _acquireRequestQueue.empty() ? nullptr : _acquireRequestQueue.front().cv;
    lock.unlock();
    if (front) {
        front->notify_one();
    }
}

void RateLimiter::_timeRatesSanityCheck(const std::vector<TimeRate>& timeRates)
{
    if (timeRates.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "timeRates is empty");
    }
    if (timeRates.front().start != 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "the first time slot start time is not 0");
    }
    for (size_t i = 0; i < timeRates.size(); ++i) {
        if (timeRates[i].rate <= 0 && timeRates[i].rate != UNLIMIT_RATE) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "rate is not positive or UNLIMIT_RATE");
        }
        if (i > 0 && timeRates[i].start < timeRates[i - 1].start) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "timeRates is not sorted");
        }
    }
}

void RateLimiter::_adjustCurrentMaxAvailableRate()
{
    std::tm local{};
    if (!localTimeHook.load()(local)) {
        ORVIK_THROW(orvik::exception::Exception, "_adjustCurrentMaxAvailableRate std::time get null result");
    }
    const int minute = local.tm_hour * 60 + local.tm_min;
    auto slot = std::lower_bound(_timeRates.begin(), _timeRates.end(), minute,
                                 [](const TimeRate& timeRate, int value) { return timeRate.start < value; });
    // The first slot starts at 0, so a slot before the found one always exists here.
    if (slot == _timeRates.end() || slot->start > minute) {
        --slot;
    }
    if (slot->rate != _maxAvailableRate) {
        _setMaxAvailableRate(slot->rate);
    }
}

void RateLimiter::_setMaxAvailableRate(int64_t maxAvailableRate)
{
    _analytics.print();
    _analytics.acquiredRates.clear();
    ORVIK_LOG_ERROR("[INFO - RateLimiter] Before updating: _currentAvailableRate = [%ld] maxAvailableRate = [%ld] "
                    "_maxAvailableRate = [%ld] _estimatedRate = [%ld] _minAcquirableRate = [%ld]",
                    _currentAvailableRate, maxAvailableRate, _maxAvailableRate, _estimatedRate, _minAcquirableRate);
    if (maxAvailableRate == UNLIMIT_RATE) {
        _currentAvailableRate = UNLIMIT_RATE;
    } else if (_maxAvailableRate == UNLIMIT_RATE) {
        _currentAvailableRate = maxAvailableRate;
    } else {
        // Grants made under the old budget stay accounted for.
        _currentAvailableRate += maxAvailableRate - _maxAvailableRate;
    }
    _maxAvailableRate = maxAvailableRate;
    _estimatedRate = scaled(maxAvailableRate, _initialEstimatedRateRatio);
    _minAcquirableRate = scaled(maxAvailableRate, _minAcquirableRateRatio);
    ORVIK_LOG_ERROR("[INFO - RateLimiter] After updating: _currentAvailableRate = [%ld] _maxAvailableRate = [%ld] "
                    "_estimatedRate = [%ld] _minAcquirableRate = [%ld]",
                    _currentAvailableRate, _maxAvailableRate, _estimatedRate, _minAcquirableRate);
}

void RateLimiter::_adjustEstimatedRate(const RateInfo& rateInfo, int64_t actualUploadRate)
{
    // A grant cut down to a share of the availability says nothing about the estimate.
    if (actualUploadRate == UNLIMIT_RATE || rateInfo.acquiredRate == UNLIMIT_RATE ||
        rateInfo.acquiredRate != rateInfo.estimatedRate) {
        return;
    }
    const int64_t low = scaled(rateInfo.estimatedRate, 0.9);
    const int64_t threshold = scaled(rateInfo.estimatedRate, 0.75);
    const int64_t high = scaled(rateInfo.estimatedRate, 1.1);
    if (actualUploadRate < threshold) {
        _estimatedRate = low;
    } else if (actualUploadRate > low) {
        _estimatedRate = high;
    }
    _estimatedRate = std::max(_estimatedRate, _minAcquirableRate);
}

void RateLimiter::Analytics::print() const
{
    const auto count = static_cast<double>(acquiredRates.size());
    const double mean = std::accumulate(acquiredRates.begin(), acquiredRates.end(), 0.0) / count;
    double squares = 0.0;
    for (const long rate : acquiredRates) {
        squares += (static_cast<double>(rate) - mean) * (static_cast<double>(rate) - mean);
    }
    const double variance = squares / count;
    if (variance < 0) {
        ORVIK_THROW(orvik::exception::Exception, "Invalid negative variance[%.2lf]", variance);
    }
    ORVIK_LOG_DEBUG("[RateLimiter] mean: %.2lf, standardDeviation: %.2lf", mean, std::sqrt(variance));
}

ScopedRateResource::ScopedRateResource(const std::shared_ptr<RateLimiter>& rateLimiter)
    : _rateLimiter(rateLimiter), _rateInfo(RateLimiter::UNLIMIT_RATE, RateLimiter::UNLIMIT_RATE),
      _actualUploadRate(RateLimiter::UNLIMIT_RATE)
{
    if (_rateLimiter) {
        _rateInfo = _rateLimiter->acquire();
    }
}

ScopedRateResource::~ScopedRateResource()
{
    if (_rateLimiter) {
        _rateLimiter->release(_rateInfo, _actualUploadRate);
    }
}

} // namespace orvik
