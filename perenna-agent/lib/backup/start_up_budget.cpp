#include "backup/start_up_budget.h"

#include <algorithm>
#include <utility>

#include "orvik/utility"

namespace DedupAgent::Backup {

namespace {

// While the hook takes the time: each step it is handed, and each real look at the peer between two steps.
constexpr int64_t HookedStepMilliseconds = 500;
constexpr int64_t HookedLookMilliseconds = 10;

} // namespace

StartUpBudget::StartUpBudget(std::chrono::milliseconds total, std::function<void()> spent)
    : _hooked(orvik::isSleepHooked()), _deadline(std::chrono::steady_clock::now() + total), _spent(std::move(spent)),
      _hookedLeft(total.count())
{}

Worker::WaitLimit StartUpBudget::bound(Worker::WaitLimit limit)
{
    return [this, limit = std::move(limit)] {
        const int64_t outer = limit ? limit() : Worker::WaitLimitNone;
        const int64_t own = left();
        return outer == Worker::WaitLimitNone ? own : std::min(outer, own);
    };
}

void StartUpBudget::pause(std::chrono::milliseconds pause)
{
    const int64_t step = std::min<int64_t>(pause.count(), remaining());
    orvik::msleep(static_cast<int>(step));
    if (_hooked) {
        _hookedLeft -= step;
    }
}

int64_t StartUpBudget::left()
{
    if (!_hooked) {
        return remaining();
    }
    // A look first; before each further one, a step of the hook's time.
    if (_looked) {
        const int64_t step = std::min(remaining(), HookedStepMilliseconds);
        if (step == 0) {
            return 0;
        }
        orvik::msleep(static_cast<int>(step));
        _hookedLeft -= step;
    }
    _looked = true;
    return HookedLookMilliseconds;
}

int64_t StartUpBudget::remaining()
{
    const int64_t left =
        _hooked ? _hookedLeft
                : std::chrono::duration_cast<std::chrono::milliseconds>(_deadline - std::chrono::steady_clock::now())
                      .count();
    if (left <= 0) {
        _spent();
        return 0;
    }
    return left;
}

} // namespace DedupAgent::Backup
