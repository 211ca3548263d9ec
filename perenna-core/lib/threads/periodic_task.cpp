#include "orvik/threads/periodic_task.h"

#include <algorithm>
#include <cstdint>

#include "orvik/exception/handle_exception.h"
#include "orvik/exception/throw.h"
#include "orvik/util/sprintf.h"
#include "orvik/utility"

namespace orvik::threads {

namespace {

// How long a stop request may wait for a pause to notice it.
constexpr int64_t kStopCheckMs = 100;

} // namespace

PeriodicTask::PeriodicTask(time_t interval) : interval_(interval) {}

PeriodicTask::~PeriodicTask()
{
    join();
}

void PeriodicTask::join()
{
    stop();
    if (!keeper_.valid()) {
        return;
    }
    try {
        keeper_.get();
    } catch (...) {
        orvik::exception::handleException(orvik::exception::HandleType::Ignore, "~KeepAlive");
    }
}

void PeriodicTask::start(std::function<void()> task)
{
    if (keeper_.valid()) {
        ORVIK_THROW(orvik::exception::InvalidRequest, "already started");
    }
    keeper_ = std::async(std::launch::async, [this, task = std::move(task)] { _run(task); });
}

void PeriodicTask::stop()
{
    end_.store(true);
}

void PeriodicTask::_run(const std::function<void()>& task)
{
    if (!task) {
        throw std::bad_function_call(); // kept in keeper_ and logged when the task is destroyed
    }
    unsigned long failCount = 0;
    do {
        if (!end_.load()) {
            try {
                task();
                failCount = 0;
            } catch (...) {
                ++failCount;
                orvik::exception::handleException(orvik::exception::HandleType::Ignore,
                                                  orvik::util::sprintf("fail count[%lu].", failCount));
            }
        }
        _waitFor();
    } while (!end_.load());
}

// Steps through the core sleep function so that tests can replace the clock, and so that a stop
// is seen within one step.
void PeriodicTask::_waitFor()
{
    for (int64_t left = static_cast<int64_t>(interval_) * 1000; left > 0 && !end_.load(); left -= kStopCheckMs) {
        orvik::msleep(static_cast<int>(std::min(left, kStopCheckMs)));
    }
}

} // namespace orvik::threads
