#include "state/plan_store_failures.h"

PlanStoreFailures& PlanStoreFailures::instance()
{
    static PlanStoreFailures failures;
    return failures;
}

int PlanStoreFailures::add(const std::string& reason)
{
    orvik::threads::MutexLock lock(_mutex);
    _reason = reason;
    return ++_inARow;
}

void PlanStoreFailures::clear()
{
    orvik::threads::MutexLock lock(_mutex);
    _inARow = 0;
    _reason.clear();
}

std::optional<std::string> PlanStoreFailures::reason()
{
    orvik::threads::MutexLock lock(_mutex);
    if (_inARow == 0) {
        return std::nullopt;
    }
    return _reason;
}
