/*
 * Tracks a run of store failures under one mutex; the count and reason last until a clear, while
 * the unstored mark is also lifted by a new read.
 */
#include "state/plan_store_failures.h"

PlanStoreFailures& PlanStoreFailures::instance()
{
    static PlanStoreFailures failures;
    return failures;
}

void PlanStoreFailures::readStarts()
{
    orvik::threads::MutexLock lock(_mutex);
    _unstored = false;
}

int PlanStoreFailures::add(const std::string& reason)
{
    orvik::threads::MutexLock lock(_mutex);
    _reason = reason;
    _unstored = true;
    return ++_inARow;
}

bool PlanStoreFailures::holdsUnstoredPlan()
{
    orvik::threads::MutexLock lock(_mutex);
    return _unstored;
}

void PlanStoreFailures::clear()
{
    orvik::threads::MutexLock lock(_mutex);
    _inARow = 0;
    _unstored = false;
    _reason.clear();
}

std::optional<std::string> PlanStoreFailures::reason()
{
    orvik::threads::MutexLock lock(_mutex);
    // Goes by the count, not the mark, so the reason stays available while the plan is read again.
    if (_inARow == 0) {
        return std::nullopt;
    }
    return _reason;
}
