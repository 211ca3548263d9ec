/*
 * Derives the lasting status error anew on each call from the data folder checks and the plan
 * store's failure record; a full folder hides a plan failure.
 */
#include "utility/standing_status_error.h"

#include "state/backup_data_manager.h"
#include "state/plan_store_failures.h"
#include "utility/data_folder_space.h"

namespace StandingStatusError {

Json::Value current()
{
    // Starts as null and becomes an object with the first member set.
    Json::Value error;
    if (DataFolderSpace::isFull() || DataFolderSpace::lastRunFoundItFull()) {
        error["code"] = kServiceErrorDataFolderFull;
    } else if (const auto reason = PlanStoreFailures::instance().reason()) {
        error["code"] = kServiceErrorPlanNotStored;
        error["reason"] = *reason;
    }
    return error;
}

Json::Value idleStatusDetail()
{
    const Json::Value error = current();
    Json::Value detail;
    if (!error.isNull()) {
        detail["error"] = error;
    }
    return detail;
}

} // namespace StandingStatusError
